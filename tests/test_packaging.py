"""The installed distribution says what it is: its version on both packages, its licence and
the least versions of what it needs."""
from importlib import metadata

import pytest

import talvek
import talvek_alg

DISTRIBUTION = metadata.metadata("talvek_alg")


@pytest.mark.parametrize("package", [talvek, talvek_alg])
def test_version_is_the_installed_distributions(package):
    assert package.__version__ == metadata.version("talvek_alg") != "unknown"


def test_licence_is_declared():
    assert DISTRIBUTION["License"] == "Apache-2.0"
    assert "License :: OSI Approved :: Apache Software License" in DISTRIBUTION.get_all("Classifier")


@pytest.mark.parametrize("dependency", ["numpy", "scipy", "sympy"])
def test_every_dependency_has_a_lower_bound(dependency):
    requirements = [r for r in metadata.requires("talvek_alg") if r.split(">")[0].strip() == dependency]
    assert len(requirements) == 1 and ">=" in requirements[0]
