"""Finding and loading the Tolvex shared library, and the C prototypes.

The library is looked for, in this order:

1. the file named by the environment variable ``TOLVEX_LIBRARY`` (when it is
   set, nothing else is tried: a host that names a library means that one);
2. the library inside this package (``libtolvex.so`` or ``tolvex.dll`` in
   the ``tolvex`` package folder), where the wheels carry theirs,
   ``pip install ./python`` puts the one it builds and the Windows install
   tree a copy of its DLL;
3. the library of the tree this package was installed into by
   ``cmake --install`` or the ``.deb`` (Linux: the package folder's
   ``installed-libdir`` file names the way to ``PREFIX/LIBDIR``), whatever the
   prefix;
4. the system's search path (``ld.so``'s cache and ``LD_LIBRARY_PATH`` on
   Linux, ``PATH`` on Windows).

The 32-bit Windows DLL uses the stdcall convention and is loaded with
``ctypes.WinDLL``; everywhere else the platform's one C convention applies
and ``ctypes.CDLL`` is used.

The library is loaded once, on first use, and every call into it is made
under one process-wide lock: the C interface holds a single link and a
single codec cursor and is not reentrant.

The card library (ISO fields, masking, card images: ``libtolvex_card``) is
loaded from where the driver library was found, under the same name with
``tolvex_card`` for ``tolvex`` (``libtolvex.so.2`` -> ``libtolvex_card.so.2``,
``bin/tolvex.dll`` -> ``bin/tolvex_card.dll``). It keeps no state, so its
calls take no lock.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from ctypes import POINTER, Structure, c_char, c_char_p, c_int, c_ubyte, c_uint, c_void_p
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import errors
from .errors import LibraryNotFound, TolvexError

ENV_VARIABLE = "TOLVEX_LIBRARY"

WINDOWS = sys.platform == "win32"
STDCALL = WINDOWS and struct.calcsize("P") == 4

#: One lock for every call into the library (the link and the codec cursor
#: are process-wide state in the C library).
lock = threading.RLock()

# Buffer sizes from tolvex.h.
VERSION_BUFFER_SIZE = 33
FIRMWARE_BUFFER_SIZE = 9
TRACK_TEXT_SIZE = 122
RAW_TRACK_SIZE = 256
DECODED_TEXT_SIZE = 256
ENCODED_TRACK_SIZE = 129
WRITE_TEXT_MAX = 500
RAW_WRITE_MAX = 497
NAME_SIZE = 256

DEVICE_SERIAL = 1
DEVICE_HID = 2
TRACE_DATA = 1

FUNCTYPE = ctypes.WINFUNCTYPE if STDCALL else ctypes.CFUNCTYPE  # type: ignore[attr-defined]


class DeviceInfo(Structure):
    """``tolvex_device_info``: one entry of ``tolvex_list_devices``."""

    _fields_ = [
        ("kind", c_int),
        ("vendor_id", c_int),
        ("product_id", c_int),
        ("name", c_char * NAME_SIZE),
        ("path", c_char * NAME_SIZE),
        ("description", c_char * NAME_SIZE),
        ("hardware_id", c_char * NAME_SIZE),
        ("serial_number", c_char * NAME_SIZE),
    ]


class DeviceEntry(Structure):
    """``tolvex_device_entry``: ``tolvex_device_info`` and the stable id."""

    _fields_ = [("info", DeviceInfo), ("id", c_char * NAME_SIZE)]


class ProbeInfo(Structure):
    """``tolvex_probe_info``: what ``tolvex_probe`` learned of a device."""

    _fields_ = [
        ("answers", c_int),
        ("result", c_int),
        ("model", c_char * 2),
        ("firmware", c_char * FIRMWARE_BUFFER_SIZE),
        ("problem", c_char * NAME_SIZE),
    ]


TraceFn = FUNCTYPE(None, c_void_p, c_char_p)
#: ``tolvex_watch_fn``: (context, event, info).
WatchFn = FUNCTYPE(None, c_void_p, c_int, POINTER(DeviceInfo))

_U8P = POINTER(c_ubyte)
_IP = POINTER(c_int)

# name: (result type, argument types). The 32 original exports.
PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "MSR_GetDLL_Ver": (c_int, [c_char_p]),
    "MSR_InitComm": (c_int, [c_char_p, c_uint]),
    "MSR_ExitComm": (None, []),
    "MSR_Reset": (c_int, []),
    "MSR_Read": (c_int, []),
    "MSR_Raw_Read": (c_int, []),
    "MSR_Erase": (c_int, [c_int]),
    "MSR_All_LED_Off": (c_int, []),
    "MSR_All_LED_On": (c_int, []),
    "MSR_Green_LED_On": (c_int, []),
    "MSR_Yellow_LED_On": (c_int, []),
    "MSR_Red_LED_On": (c_int, []),
    "MSR_Sensor_Test": (c_int, []),
    "MSR_CommTest": (c_int, []),
    "MSR_Ram_Test": (c_int, []),
    "MSR_Set_Leading_Zero": (c_int, [c_int, c_int]),
    "MSR_Check_Leading_Zero": (c_int, [_IP, _IP]),
    "MSR_Select_BPI": (c_int, [c_int]),
    "MSR_Set_BPC": (c_int, [c_int, c_int, c_int]),
    "MSR_Set_HiCo": (c_int, []),
    "MSR_Set_LoCo": (c_int, []),
    "MSR_Get_CoStatus": (c_int, [_U8P]),
    "MSR_Get_Device_Model": (c_int, [_U8P]),
    "MSR_Get_Firmware_Version": (c_int, [_U8P]),
    "MSR_Write": (c_int, [c_char_p, c_char_p, c_char_p]),
    "MSR_Raw_Write": (c_int, [_U8P, _U8P, _U8P]),
    "MSR_Get_Read_Data": (c_int, [c_char_p, c_char_p, c_char_p]),
    "MSR_Get_RawRead_Data": (c_int, [_U8P, _U8P, _U8P]),
    "MSR_Get_Write_Erase_Status": (c_int, []),
    "MSR_DecodeTrack": (c_int, [c_char_p, _U8P, c_int, c_int, c_int, c_int]),
    "get_trackbyte": (c_int, [c_int, c_int]),
    "MSR_EncodeTrack": (c_int, [c_char_p, _U8P, c_int, c_int, c_int, c_int]),
}

# The tolvex_ additions of library 2.0; a library without them still serves
# everything else, and the functions that need one say which is missing.
OPTIONAL_PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "tolvex_version": (c_uint, []),
    "tolvex_list_devices": (c_int, [POINTER(DeviceInfo), c_int]),
    "tolvex_last_open_error": (c_int, [c_char_p, c_int]),
    "tolvex_open_hid": (c_int, [c_char_p]),
    "tolvex_trace_file": (c_int, [c_char_p, c_int]),
    "tolvex_trace_callback": (c_int, [TraceFn, c_void_p, c_int]),
    "tolvex_result_name": (c_char_p, [c_int]),
    "tolvex_result_text": (c_char_p, [c_int]),
    # Links (2.1): a tolvex_link* is a c_void_p.
    "tolvex_list_device_entries": (c_int, [POINTER(DeviceEntry), c_int]),
    "tolvex_open": (c_int, [c_char_p, c_uint, POINTER(c_void_p), c_char_p, c_int]),
    "tolvex_open_unchecked": (c_int, [c_char_p, c_uint, POINTER(c_void_p), c_char_p, c_int]),
    "tolvex_open_ex": (c_int, [c_char_p, c_uint, c_int, POINTER(c_void_p), c_char_p, c_int, _IP]),
    "tolvex_close": (None, [c_void_p]),
    "tolvex_link_device": (c_int, [c_void_p, c_char_p, c_int]),
    "tolvex_probe": (c_int, [c_char_p, c_uint, POINTER(ProbeInfo)]),
    "tolvex_read": (c_int, [c_void_p, c_int, c_char_p, c_char_p, c_char_p]),
    "tolvex_read_raw": (c_int, [c_void_p, c_int, _U8P, _U8P, _U8P]),
    "tolvex_write": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p, c_int, c_int]),
    "tolvex_write_raw": (c_int, [c_void_p, _U8P, _U8P, _U8P, c_int, c_int]),
    "tolvex_erase": (c_int, [c_void_p, c_int, c_int, c_int]),
    "tolvex_last_mismatch": (c_int, [c_void_p]),
    "tolvex_cancel": (None, [c_void_p]),
    "tolvex_reset": (c_int, [c_void_p]),
    "tolvex_all_led_off": (c_int, [c_void_p]),
    "tolvex_all_led_on": (c_int, [c_void_p]),
    "tolvex_green_led_on": (c_int, [c_void_p]),
    "tolvex_yellow_led_on": (c_int, [c_void_p]),
    "tolvex_red_led_on": (c_int, [c_void_p]),
    "tolvex_sensor_test": (c_int, [c_void_p]),
    "tolvex_comm_test": (c_int, [c_void_p]),
    "tolvex_ram_test": (c_int, [c_void_p]),
    "tolvex_set_leading_zero": (c_int, [c_void_p, c_int, c_int]),
    "tolvex_check_leading_zero": (c_int, [c_void_p, _IP, _IP]),
    "tolvex_select_bpi": (c_int, [c_void_p, c_int]),
    "tolvex_set_bpc": (c_int, [c_void_p, c_int, c_int, c_int]),
    "tolvex_set_hico": (c_int, [c_void_p]),
    "tolvex_set_loco": (c_int, [c_void_p]),
    "tolvex_get_co_status": (c_int, [c_void_p, _U8P]),
    "tolvex_get_device_model": (c_int, [c_void_p, _U8P]),
    "tolvex_get_firmware_version": (c_int, [c_void_p, _U8P]),
    "tolvex_link_last_open_error": (c_int, [c_void_p, c_char_p, c_int]),
    "tolvex_begin_read": (c_int, [c_void_p]),
    "tolvex_begin_raw_read": (c_int, [c_void_p]),
    "tolvex_begin_write": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p]),
    "tolvex_begin_raw_write": (c_int, [c_void_p, _U8P, _U8P, _U8P]),
    "tolvex_begin_erase": (c_int, [c_void_p, c_int]),
    "tolvex_poll_read": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p]),
    "tolvex_poll_raw_read": (c_int, [c_void_p, _U8P, _U8P, _U8P]),
    "tolvex_poll_write_status": (c_int, [c_void_p]),
    "tolvex_last_read_back": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p]),
    "tolvex_last_raw_read_back": (c_int, [c_void_p, _U8P, _U8P, _U8P]),
    "tolvex_decode_track": (c_int, [c_char_p, _U8P, c_int, c_int, c_int, c_int]),
    "tolvex_encode_track": (c_int, [c_char_p, _U8P, c_int, c_int, c_int, c_int]),
    "tolvex_link_trace_file": (c_int, [c_void_p, c_char_p, c_int]),
    "tolvex_link_trace_callback": (c_int, [c_void_p, TraceFn, c_void_p, c_int]),
    "tolvex_watch_start": (c_int, [WatchFn, c_void_p]),
    "tolvex_watch_stop": (None, []),
    "tolvex_reopen": (c_int, [c_void_p, c_int]),
}


def library_file_name() -> str:
    """The library's file name on this platform."""
    return "tolvex.dll" if WINDOWS else "libtolvex.so"


class CardFormat(Structure):
    """``tolvex_card_format``."""

    _fields_ = [("width", c_int), ("parity", c_int), ("start_sentinel", c_int),
                ("end_sentinel", c_int)]


CARD_TEXT_SIZE = 256
CARD_TRACK_TEXT_SIZE = 122
CARD_RAW_MAX = 255
CARD_DESCRIPTION_SIZE = 1024
CARD_MESSAGE_SIZE = 768
CARD_OK, CARD_REFUSED, CARD_SMALL_BUFFER, CARD_ARGUMENT = 0, -1, -2, -3
CARD_SHOW_PAN = 1
CARD_SHOW_PRIVATE = CARD_SHOW_PAN
CARD_AAMVA_FIELDS = 15
CARD_AAMVA_VALUE_SIZE = 80
CARD_DETECT_THRESHOLD = 25
CARD_DETECT_MAX = 8
CARD_DETECT_TEXT_SIZE = 511
CARD_FORWARD, CARD_BACKWARD = 0, 1


class CardIso(Structure):
    """``tolvex_card_iso``: the ISO fields of one track."""

    _fields_ = [
        ("layout", c_char * 12), ("pan", c_char * 20), ("pan_length", c_int),
        ("luhn_ok", c_int), ("lrc_ok", c_int), ("has_name", c_int), ("name", c_char * 27),
        ("has_expiry", c_int), ("expiry", c_char * 5), ("has_service_code", c_int),
        ("service_code", c_char * 4), ("has_format_code", c_int), ("format_code", c_char * 3),
        ("discretionary", c_char * CARD_TEXT_SIZE),
    ]


class CardTrack(Structure):
    """``tolvex_card_track``: one track of a card image."""

    _fields_ = [
        ("has_text", c_int), ("text_length", c_int), ("text", c_char * CARD_TRACK_TEXT_SIZE),
        ("has_raw", c_int), ("raw_length", c_int), ("raw", c_ubyte * CARD_RAW_MAX),
        ("has_format", c_int), ("format", CardFormat),
    ]


class CardImage(Structure):
    """``tolvex_card_image``."""

    _fields_ = [("tracks", CardTrack * 3), ("coercivity", c_int),
                ("description", c_char * CARD_DESCRIPTION_SIZE)]


class CardAamvaField(Structure):
    """``tolvex_card_aamva_field``."""

    _fields_ = [("name", c_char * 20), ("value", c_char * CARD_AAMVA_VALUE_SIZE)]


class CardAamva(Structure):
    """``tolvex_card_aamva``: a driver's licence track's fields."""

    _fields_ = [("layout", c_char * 16), ("count", c_int),
                ("fields", CardAamvaField * CARD_AAMVA_FIELDS)]


class CardReading(Structure):
    """``tolvex_card_reading``: one reading of a raw track's bits."""

    _fields_ = [
        ("format", CardFormat), ("direction", c_int), ("start_bit", c_int), ("end_bit", c_int),
        ("score", c_int), ("found", c_int), ("passed", c_uint), ("failed", c_uint),
        ("parity_errors", c_int), ("first_parity_error", c_int), ("text_length", c_int),
        ("text", c_char * CARD_DETECT_TEXT_SIZE), ("description", c_char * 96),
    ]


_FP = POINTER(CardFormat)
CARD_PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "tolvex_card_version": (c_uint, []),
    "tolvex_card_iso_format": (c_int, [c_int, _FP]),
    "tolvex_card_format_by_name": (c_int, [c_char_p, _FP]),
    "tolvex_card_format_name": (c_int, [_FP, c_int, c_char_p, c_int]),
    "tolvex_card_text_check": (c_int, [_FP, c_char_p, c_int, c_char_p, c_int]),
    "tolvex_card_iso_fields": (c_int, [c_int, c_char_p, c_int, c_int, POINTER(CardIso)]),
    "tolvex_card_masked_text": (c_int, [c_int, c_char_p, c_char_p, c_int]),
    "tolvex_card_mask_pan": (c_int, [c_char_p, c_char_p, c_int]),
    "tolvex_card_luhn_ok": (c_int, [c_char_p]),
    "tolvex_card_image_read": (c_int, [c_char_p, c_int, c_char_p, POINTER(CardImage), c_char_p,
                                       c_int]),
    "tolvex_card_image_write": (c_int, [POINTER(CardImage), c_char_p, c_int, _IP]),
    "tolvex_card_aamva_fields": (c_int, [c_int, c_char_p, c_int, POINTER(CardAamva)]),
    "tolvex_card_detect": (c_int, [POINTER(c_ubyte), c_int, POINTER(CardReading), c_int, _IP]),
    "tolvex_card_detect_bits": (c_int, [POINTER(c_ubyte), c_int, c_int, c_int, POINTER(c_ubyte),
                                        c_int]),
}


RUNTIME_NAME = "libtolvex.so.2"


def _installed_library() -> Optional[str]:
    """The library of the install tree this package is part of, if it is."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, "installed-libdir"), encoding="utf-8") as f:
            way = f.read().strip()
    except OSError:
        return None
    return os.path.normpath(os.path.join(here, way, RUNTIME_NAME))


def _open(path: str) -> ctypes.CDLL:
    if STDCALL:
        return ctypes.WinDLL(path)  # type: ignore[attr-defined,no-any-return]
    return ctypes.CDLL(path)


def _bind(dll: ctypes.CDLL, where: str,
          prototypes: Dict[str, Tuple[Any, Sequence[Any]]] = PROTOTYPES) -> ctypes.CDLL:
    for name, (restype, argtypes) in prototypes.items():
        try:
            fn = getattr(dll, name)
        except AttributeError:
            raise LibraryNotFound(
                f"{where} is not a Tolvex library: it has no {name}", looked=[where]
            ) from None
        fn.restype = restype
        fn.argtypes = argtypes
    if prototypes is not PROTOTYPES:
        return dll
    for name, (restype, argtypes) in OPTIONAL_PROTOTYPES.items():
        fn = getattr(dll, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes
    return dll


def load() -> ctypes.CDLL:
    """Loads the library by the rules above; raises LibraryNotFound."""
    env = os.environ.get(ENV_VARIABLE)
    if env:
        try:
            return _bind(_open(env), env)
        except OSError as e:
            raise LibraryNotFound(
                f"cannot load the Tolvex library named by {ENV_VARIABLE}: {env}: {e}",
                looked=[env],
            ) from None

    looked: List[str] = []
    reasons: List[str] = []
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), library_file_name())
    for path in (beside, _installed_library()):
        if path is None:
            continue
        looked.append(path)
        if not os.path.exists(path):
            reasons.append(f"{path}: not there")
            continue
        try:
            return _bind(_open(path), path)
        except OSError as e:
            reasons.append(f"{path}: {e}")

    # Since Python 3.8 a bare name is not looked up along PATH on Windows;
    # find_library does that search.
    # On Linux the runtime name (the SONAME) comes first: the bare .so is
    # the development link, not always installed.
    if WINDOWS:
        names = [ctypes.util.find_library("tolvex") or library_file_name()]
    else:
        names = [RUNTIME_NAME, library_file_name()]
    looked.append("the system search path")
    for name in names:
        try:
            return _bind(_open(name), name)
        except OSError as e:
            reasons.append(f"{name}: {e}")
    raise LibraryNotFound(
        "cannot find the Tolvex library; looked at "
        + "; ".join(reasons)
        + f". Set {ENV_VARIABLE} to the library's path, or install it beside the package "
        "or on the system search path.",
        looked=looked,
    )


_dll: Optional[ctypes.CDLL] = None


def dll() -> ctypes.CDLL:
    """The loaded library (loaded on first use)."""
    global _dll
    with lock:
        if _dll is None:
            _dll = load()
        return _dll


_card: Optional[ctypes.CDLL] = None


def card_library_name(driver: str) -> str:
    """Where the card library is beside the driver library ``driver``."""
    folder, base = os.path.split(driver)
    if "tolvex" in base:
        base = base.replace("tolvex", "tolvex_card", 1)
    else:  # a driver of another name: the card library's own name
        base = "tolvex_card.dll" if WINDOWS else "libtolvex_card.so"
    return os.path.join(folder, base)


def card() -> ctypes.CDLL:
    """The loaded card library (loaded on first use, beside the driver)."""
    global _card
    with lock:
        if _card is None:
            driver = getattr(dll(), "_name", None) or library_file_name()
            name = card_library_name(driver)
            try:
                _card = _bind(_open(name), name, CARD_PROTOTYPES)
            except OSError as e:
                raise LibraryNotFound(
                    f"cannot load the Tolvex card library {name}, beside {driver}: {e}",
                    looked=[name]) from None
        return _card


def optional(name: str) -> Any:
    """A tolvex_ addition, or LibraryNotFound naming it when the library lacks it."""
    fn = getattr(dll(), name, None)
    if fn is None:
        raise TolvexError(
            f"the loaded Tolvex library has no {name}: it is older than 2.0", function=name
        )
    return fn


def result_words(code: int) -> Optional[Tuple[str, str]]:
    """The library's name and words for a result code (loading it if needed);
    None when it is older than 2.0 and names no results."""
    lib = dll()
    name_fn = getattr(lib, "tolvex_result_name", None)
    text_fn = getattr(lib, "tolvex_result_text", None)
    if name_fn is None or text_fn is None:
        return None
    with lock:
        return name_fn(code).decode("ascii"), text_fn(code).decode("ascii")


errors._set_result_words(result_words)


def path_of_loaded() -> Optional[str]:
    """The name the library was loaded under, once it is loaded."""
    return None if _dll is None else getattr(_dll, "_name", None)
