"""The library's extension modules as installed: found in the package tree, so a new module needs
no entry in the tests that walk them."""
import importlib.machinery
import pathlib

import talvek_alg


def library_modules():
    root = pathlib.Path(talvek_alg.__file__).parent
    for path in sorted(root.rglob("*")):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                parts = path.relative_to(root).parts[:-1] + (path.name[: -len(suffix)],)
                yield ".".join(("talvek_alg",) + parts)
                break


MODULES = list(library_modules())
