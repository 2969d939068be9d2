"""Linear systems A x = b solved in small Krylov subspaces (module ``pindle``; its engine is
``_pindle``)."""
