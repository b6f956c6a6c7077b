"""The package's C prototypes against the library's export list: a wrong
argument count would unbalance the stack under 32-bit stdcall."""

from __future__ import annotations

import ctypes

from conftest import ROOT
from tolvex import _lib


def export_list(path):
    """name: stack bytes, from an exports list."""
    exports = {}
    for line in (ROOT / path).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, size = line.split()
            exports[name] = int(size)
    return exports


def test_every_export_has_a_prototype_of_its_stack_size():
    exports = export_list("api/exports.txt")
    prototypes = {**_lib.PROTOTYPES, **_lib.OPTIONAL_PROTOTYPES}
    assert set(exports) <= set(prototypes)
    assert set(prototypes) - set(exports) <= set(_lib.OPTIONAL_PROTOTYPES)
    assert len(_lib.PROTOTYPES) == 32
    for name, size in exports.items():
        _, args = prototypes[name]
        # Every argument is an int, a pointer or a function pointer: 4 bytes on 32-bit Windows.
        assert all(ctypes.sizeof(a) in (4, 8) for a in args), name
        assert 4 * len(args) == size, name


def test_every_card_library_export_has_a_prototype_of_its_stack_size():
    exports = export_list("card/exports.txt")
    assert set(exports) == set(_lib.CARD_PROTOTYPES)
    for name, size in exports.items():
        _, args = _lib.CARD_PROTOTYPES[name]
        assert 4 * len(args) == size, name
