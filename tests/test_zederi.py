import numpy as np
import pytest

import talvek
from talvek import (CNOT, H, QProg, RY, Toffoli, U3, Zederi, convert_qprog_to_corvaneir, draw_qprog,
                    measure_all)
from talvek.testing import seed

KEY = "sk-live-0123456789abcdef"
URL = "https://compute.example.invalid/api"


@pytest.fixture
def cloud():
    m = Zederi()
    m.init_qvm(KEY)
    m.set_zederi_api(URL)
    yield m
    m.finalize()


def program(q):
    prog = QProg()
    prog << H(q[0]) << RY(q[1], 0.7) << CNOT(q[0], q[2]) << U3(q[3], 1.1, 0.3, -0.4).control(q[1])
    prog << Toffoli(q[0], q[3], q[1])
    return prog


def test_zederi_is_a_framework_name():
    assert "Zederi" in talvek.__all__ and talvek.Zederi is talvek.Talvek.Zederi


@pytest.mark.parametrize("addresses", [[0, 1, 2, 3], [0, 2, 3], [3, 0], [1], []])
def test_full_amplitude_pmeasure_equals_prob_run_dict(cloud, machine, addresses):
    qc, qz = machine.qAlloc_many(4), cloud.qAlloc_many(4)
    expected = machine.prob_run_dict(program(qc), [qc[a] for a in addresses])
    result = cloud.full_amplitude_pmeasure(program(qz), addresses, "QML_orvell")
    assert list(result) == list(expected) and result == expected


def test_full_amplitude_measure_gives_the_same_frequencies_on_both_machines(cloud, machine):
    results = []
    for m in (machine, cloud):
        q, c = m.qAlloc_many(4), m.cAlloc_many(3)
        prog = program(q) << measure_all([q[0], q[3]], [c[2], c[0]])
        seed(11)
        results.append(m.full_amplitude_measure(prog, 4000))
    assert results[0] == results[1]
    assert list(results[0]) == sorted(results[0]) and abs(sum(results[0].values()) - 1) < 1e-12


def test_frequencies_are_over_the_measured_bits_in_address_order(machine):
    q, c = machine.qAlloc_many(4), machine.cAlloc_many(3)
    # bits c[0] (from q[3]) and c[2] (from q[0]): c[0] is the rightmost character
    exact = machine.prob_run_dict(program(q), [q[3], q[0]])
    seed(5)
    shots = 20000
    frequencies = machine.full_amplitude_measure(program(q) << measure_all([q[0], q[3]], [c[2], c[0]]), shots)
    assert set(frequencies) <= set(exact)
    for key, p in exact.items():
        assert abs(frequencies.get(key, 0.0) - p) <= 5 * np.sqrt(p * (1 - p) / shots) + 1e-12


def test_the_key_appears_in_no_text(capfd, tmp_path):
    m = Zederi()
    m.init_qvm(api_key=KEY)
    m.set_zederi_api(URL)
    q, c = m.qAlloc_many(2), m.cAlloc_many(2)
    prog = QProg() << H(q[0]) << measure_all(q, c)
    assert URL in repr(m)
    texts = [repr(m), str(m), draw_qprog(prog), convert_qprog_to_corvaneir(prog, m),
             str(m.full_amplitude_measure(prog, 10)), str(m.full_amplitude_pmeasure(prog, [0, 1], "t"))]
    for bad_call in (lambda: m.init_qvm(KEY, "extra"), lambda: m.init_qvm(KEY, api_key=KEY),
                     lambda: m.init_qvm(key=KEY), lambda: m.full_amplitude_pmeasure(prog, [7], "t")):
        with pytest.raises((TypeError, ValueError)) as raised:
            bad_call()
        texts.append(str(raised.value))
    m.finalize()
    texts.append(repr(m))
    out, err = capfd.readouterr()
    assert all(KEY not in text for text in texts + [out, err])


class UnsizedAddresses:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        return 0

    def __iter__(self):
        raise RuntimeError("no iteration")


def measure_at(m, addresses):
    m.init_qvm(KEY)
    m.qAlloc_many(30)
    return m.full_amplitude_pmeasure(QProg(), addresses, "task")


@pytest.mark.parametrize("call, error", [
    (lambda m: m.init_qvm(), TypeError),
    (lambda m: m.init_qvm(None), TypeError),
    (lambda m: m.init_qvm(1234), TypeError),
    (lambda m: m.init_qvm(""), ValueError),
    (lambda m: m.qAlloc_many(2), RuntimeError),
    (lambda m: m.set_zederi_api(5), TypeError),
    (lambda m: measure_at(m, UnsizedAddresses()), RuntimeError),
    (lambda m: measure_at(m, range(30)), MemoryError),
])
def test_zederi_errors(call, error):
    with pytest.raises(error):
        call(Zederi())


def test_zederi_lifecycle(cloud):
    q = cloud.qAlloc_many(2)
    assert [x.address for x in q] == [0, 1]
    with pytest.raises(ValueError):
        cloud.full_amplitude_pmeasure(QProg() << H(q[0]), [2], "task")
    with pytest.raises(TypeError):
        cloud.full_amplitude_pmeasure(QProg(), [0.0], "task")
    cloud.finalize()
    with pytest.raises(RuntimeError):
        cloud.full_amplitude_pmeasure(QProg() << H(q[0]), [0], "task")
    cloud.init_qvm(KEY)
    assert [x.address for x in cloud.qAlloc_many(1)] == [0]
    assert cloud.full_amplitude_pmeasure(QProg(), [0], "task") == {"0": 1.0, "1": 0.0}
