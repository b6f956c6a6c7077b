// tolvex_last_open_error's answer for the calling thread: the last open
// this thread made, of tolvex_open (and tolvex_open_unchecked) or of the
// default link (MSR_InitComm, tolvex_open_hid). A thread that has not
// called tolvex_open, or whose latest open was the default link's, gets
// the default link's record, as a host of the MSR_ functions always has.
#pragma once

namespace tolvex::open_record {

// A tolvex_open on this thread ended: `code` in tolvex_last_open_error's
// form (0 success, the OS error, -1 for none), `text` its words ("" for a
// success).
void link_opened(int code, const char* text) noexcept;
// MSR_InitComm or tolvex_open_hid ran on this thread.
void default_opened() noexcept;
// tolvex_last_open_error.
int last_open_error(char* text, int text_size) noexcept;

} // namespace tolvex::open_record
