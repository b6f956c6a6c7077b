"""The package's exceptions: one hierarchy under TolvexError.

A failed library call raises the subclass that fits its result code; the
exception carries the code (``.code``), its name in tolvex.h (``.name``), the
library function that returned it (``.function``) and a message in the
library's own words for the code, as the ``tolvex`` command-line tool shows
them::

    TolvexError
    ├── LibraryNotFound    the shared library could not be found or loaded
    ├── LinkError          the command could not be sent (MSR_ERR_SEND)
    │   ├── DeviceNotFound the port or reader could not be opened / none found
    │   └── LinkBusy       the reader is open in another Device or program
    ├── NoAnswer           the device did not answer in time (MSR_ERR_RECEIVE)
    ├── ProtocolError      the reply was malformed (MSR_ERR_NO_ESC, _REPLY, _TRACK)
    │   └── ReadFailed     the device reported a failed read (MSR_ERR_STATUS)
    ├── WriteFailed        the device reported a failed write or erase (MSR_WRITE_FAILED)
    │   └── VerifyMismatch the card read back differs from what was written
    ├── NoCard             no card was swiped within the timeout (also a TimeoutError)
    ├── Cancelled          cancel() ended the wait for a card
    ├── InvalidArgument    refused before sending (MSR_ERR_ARGUMENT; also a ValueError)
    └── CardImageError     a card image that is refused (also a ValueError)
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Sequence, Tuple, Type

# While polling, -1 is the pending count that could not be read, not a
# failed send.
PENDING_UNAVAILABLE = ("MSR_PENDING_UNAVAILABLE", "the count of waiting reply bytes could not be read")

#: Asks the loaded library for a code's name and words; None when the
#: library does not name results (older than 2.0).
ResultWords = Callable[[int], Optional[Tuple[str, str]]]

# This module sits below the loader (_lib imports it for its exceptions), so
# it does not call the library itself: the loader, when it is imported,
# hands over the function that asks the library.
_result_words: Optional[ResultWords] = None


def _set_result_words(source: ResultWords) -> None:
    """Where describe() gets the library's words: the loader calls this once."""
    global _result_words
    _result_words = source


def describe(code: int, polling: bool = False) -> Tuple[str, str]:
    """The name and words of a result code (``polling``: of a polling function).

    The words are the library's own (``tolvex_result_name``,
    ``tolvex_result_text``), as the ``tolvex`` tool shows them; a code the
    library does not define is named by its number, ``"result 77"``.
    """
    if polling and code == -1:
        return PENDING_UNAVAILABLE
    said = None if _result_words is None else _result_words(code)
    if said is None:
        return f"result {code}", "a result the loaded library does not name (it is older than 2.0)"
    name, words = said
    return (name if name.startswith(("MSR_", "TOLVEX_")) else f"result {code}"), words


class TolvexError(Exception):
    """Base of every error the package raises.

    Attributes:
        code: the library's result code, or None when no code is involved
            (a timeout, a library that cannot be found, an open that failed).
        name: the code's name in tolvex.h ("MSR_ERR_RECEIVE"), or None.
        function: the library function that failed ("MSR_Get_Read_Data"), or None.
        message: the whole text, as str(error) gives it.
    """

    def __init__(self, message: str, code: Optional[int] = None, function: Optional[str] = None,
                 name: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.function = function
        self.name = name

    def __str__(self) -> str:
        return self.message


class LibraryNotFound(TolvexError):
    """The shared library could not be found or loaded; ``.looked`` lists where."""

    def __init__(self, message: str, looked: Sequence[str]) -> None:
        super().__init__(message)
        self.looked: List[str] = list(looked)


class LinkError(TolvexError):
    """The command could not be sent: no link open, or the transport failed."""


class DeviceNotFound(LinkError):
    """Opening failed, or "auto" found no reader (or several).

    ``.os_error`` is the OS error number captured where the open failed (errno
    or GetLastError), -1 for a failure without one, None when not known;
    ``.os_message`` its text.
    """

    def __init__(self, message: str, os_error: Optional[int] = None,
                 os_message: Optional[str] = None, function: Optional[str] = None,
                 code: Optional[int] = None, name: Optional[str] = None) -> None:
        super().__init__(message, code=code, function=function, name=name)
        self.os_error = os_error
        self.os_message = os_message


class LinkBusy(LinkError):
    """The reader is open already, in another Device or another program (TOLVEX_BUSY)."""


class NoAnswer(TolvexError):
    """The device did not answer, or not in time (MSR_ERR_RECEIVE)."""


class ProtocolError(TolvexError):
    """The device's reply was not what the protocol allows."""


class ReadFailed(ProtocolError):
    """The device reported a failed read (MSR_ERR_STATUS): swipe again."""


class WriteFailed(TolvexError):
    """The device reported that the write or erase failed (MSR_WRITE_FAILED)."""


class VerifyMismatch(WriteFailed):
    """The card read back after a write differs from what was written.

    ``.mismatches`` lists ``(track, expected, read)`` for each track that differs.
    """

    def __init__(self, message: str, mismatches: Sequence[Tuple[int, object, object]] = (),
                 code: Optional[int] = None, function: Optional[str] = None,
                 name: Optional[str] = None) -> None:
        super().__init__(message, code=code, function=function, name=name)
        self.mismatches = list(mismatches)


class NoCard(TolvexError, TimeoutError):
    """No card was swiped within the timeout; the device was reset."""


class Cancelled(TolvexError):
    """cancel() ended the wait for a card; the device was reset."""


class InvalidArgument(TolvexError, ValueError):
    """The library refused the arguments before sending (MSR_ERR_ARGUMENT)."""


class CardImageError(TolvexError, ValueError):
    """A card image refused, with where: "card.json:7: tracks[1].raw: ..."."""


_BY_CODE: Dict[int, Type[TolvexError]] = {
    -1: LinkError,
    -2: NoAnswer,
    -3: InvalidArgument,
    1: ProtocolError,
    2: ProtocolError,
    3: ProtocolError,
    4: ReadFailed,
    49: WriteFailed,
    # The results of the link functions (tolvex.h: TOLVEX_TIMEOUT ...).
    -20: NoCard,
    -21: Cancelled,
    -22: VerifyMismatch,
    -23: LinkBusy,
    -24: DeviceNotFound,
    -25: DeviceNotFound,
    -26: DeviceNotFound,
    -27: LinkError,
}


def from_code(code: int, function: str, what: str, polling: bool = False) -> TolvexError:
    """The exception for result ``code`` of ``function``; ``what`` says what failed.

    The message has the tool's form: "<what failed>: <code> <NAME>: <words>".
    """
    name, words = describe(code, polling)
    cls = _BY_CODE.get(code, ProtocolError)
    shown = f"{code} {name}" if name.startswith(("MSR_", "TOLVEX_")) else str(code)
    return cls(f"{what}: {shown}: {words}", code=code, function=function, name=name)
