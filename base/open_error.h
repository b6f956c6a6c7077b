// tolvex_last_open_error: an open's outcome (link control keeps the last
// one, with the operating-system error captured at the step that failed) in
// words. Portable; the operating system's own text for its error code comes
// from os_text.h.
#pragma once

#include "base/status.h"

namespace tolvex {

// The OS error code of a failed open, -1 for a failure without one, 0 for
// a success (or when none was tried). With text (text_size > 0): "open
// NAME: the OS's text" or "open NAME: the step that failed", "" for a
// success; NUL-terminated, cut to text_size. `name` is what the open was
// given ("" for none).
int open_error(const Status& outcome, const char* name, char* text, int text_size);

} // namespace tolvex
