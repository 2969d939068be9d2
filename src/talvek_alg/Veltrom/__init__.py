"""Principal component analysis of two-feature data by phase estimation (module ``Veltrom``)."""
