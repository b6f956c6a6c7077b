// tolvex_last_open_error: the last open's outcome (link control's record,
// with the operating-system error captured at the step that failed) in
// words. Portable; the operating system's own text for its error code comes
// from os_text.h.
#pragma once

namespace tolvex {

// The OS error code of the last failed open, -1 for a failure without one,
// 0 after a success (or before any open). With text (text_size > 0): "open
// NAME: the OS's text" or "open NAME: the step that failed", "" after a
// success; NUL-terminated, cut to text_size.
int last_open_error(char* text, int text_size);

} // namespace tolvex
