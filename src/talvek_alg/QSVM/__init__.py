"""A quantum kernel for support-vector classification (module ``ferrow``)."""
