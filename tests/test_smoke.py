import talvek
import talvek.Talvek


def test_package_reexports_the_core_objects():
    for name in talvek.Talvek.__all__:
        assert getattr(talvek, name) is getattr(talvek.Talvek, name)
    assert "testing" not in talvek.__all__ and "unitary" not in talvek.__all__
