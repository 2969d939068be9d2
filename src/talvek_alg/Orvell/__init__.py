"""Association-rule mining with an amplitude-amplification search (module ``orvell``)."""
