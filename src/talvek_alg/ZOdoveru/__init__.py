"""Search and estimation: comparator circuits (``comparator``), amplitude amplification and the
adaptive minimum search (``tamsel``), quadratic binary optimisation (``Glimmet``) and amplitude
estimation (``Tivane``)."""
