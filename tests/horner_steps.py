"""Stand-ins for the modular addition (Jaspel) and doubling (Neppel) that the Horner-scheme
circuits call: each records its arguments and returns a one-gate marker circuit, an X on the
accumulator's qubit 0 for an addition and on its qubit 1 for a doubling, so that the built
circuit shows which steps came in which order and under which controls."""
from talvek import QCircuit, X


def substitute_horner_steps(monkeypatch, module):
    """Replaces module.Jaspel and module.Neppel; returns the list their calls are recorded in."""
    calls = []

    def jaspel(acc, addend, work, sign, N):
        calls.append(("Jaspel", list(acc), list(addend), work, list(sign), N))
        return QCircuit() << X(acc[0])

    def neppel(acc, sign, N):
        calls.append(("Neppel", list(acc), list(sign), N))
        return QCircuit() << X(acc[1])

    monkeypatch.setattr(module, "Jaspel", jaspel)
    monkeypatch.setattr(module, "Neppel", neppel)
    return calls
