"""The minimum eigenvalue of a real symmetric matrix by a variational solver, and the
hardware-efficient ansatz (module ``ostrel``; its engine is ``_ostrel``)."""
