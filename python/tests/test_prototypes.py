"""The package's C prototypes against the library's export list: a wrong
argument count would unbalance the stack under 32-bit stdcall. Its structs
against the C compiler's layout of the headers, its constants against the
headers' macros."""

from __future__ import annotations

import ctypes
import json
import re
import subprocess

from conftest import BUILD, ROOT
from tolvex import _lib

#: The structs of tolvex.h and tolvex_card.h, as the package declares them.
STRUCTS = {
    "tolvex_device_info": _lib.DeviceInfo,
    "tolvex_device_entry": _lib.DeviceEntry,
    "tolvex_probe_info": _lib.ProbeInfo,
    "tolvex_card_format": _lib.CardFormat,
    "tolvex_card_iso": _lib.CardIso,
    "tolvex_card_track": _lib.CardTrack,
    "tolvex_card_image": _lib.CardImage,
    "tolvex_card_aamva_field": _lib.CardAamvaField,
    "tolvex_card_aamva": _lib.CardAamva,
    "tolvex_card_reading": _lib.CardReading,
}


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


def layout(struct):
    """A ctypes Structure's layout, in the form of the build's struct_layouts."""
    members = {name: [getattr(struct, name).offset, getattr(struct, name).size]
               for name, *_ in struct._fields_}
    return {"size": ctypes.sizeof(struct), "members": members}


def test_every_struct_is_declared_as_the_c_compiler_lays_it_out():
    declared = {v for v in vars(_lib).values() if isinstance(v, type)
                and issubclass(v, ctypes.Structure) and v is not ctypes.Structure}
    assert declared == set(STRUCTS.values())
    compiled = json.loads(subprocess.run([str(BUILD / "bin" / "struct_layouts")], check=True,
                                         capture_output=True, text=True).stdout)
    assert {name: layout(struct) for name, struct in STRUCTS.items()} == compiled


def header_macros():
    """NAME: value of each number macro of tolvex.h and tolvex_card.h (an alias resolved)."""
    defined = {}
    for header in ("tolvex.h", "tolvex_card.h"):
        text = (ROOT / "include" / header).read_text()
        defined.update(re.findall(r"^#define ((?:MSR|TOLVEX)_\w+)[ \t]+(\(?-?\w+\)?)", text, re.M))
    values = {}
    for name, value in defined.items():
        while value in defined:
            value = defined[value]
        try:
            values[name] = int(value.strip("()"), 0)
        except ValueError:
            pass  # not a number: TOLVEX_API and the like
    return values


def test_every_constant_is_the_headers():
    macros = header_macros()
    constants = {name: value for name, value in vars(_lib).items()
                 if name.isupper() and type(value) is int}
    assert "MSR_FIRMWARE_BUFFER_SIZE" in macros and "NAME_SIZE" in constants
    named = {name: [macros[m] for m in ("MSR_" + name, "TOLVEX_" + name) if m in macros]
             for name in constants}
    assert {name: [value] for name, value in constants.items()} == named
