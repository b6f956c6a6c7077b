// The link object behind the C API's tolvex_link: one link's core (its
// channel and the transports' state, link/link_control.h), the lock that
// serializes the calls on it, the state of a wait that tolvex_cancel ends,
// the last verify's mismatches and the card it read back, and the name it
// was opened on.
#pragma once

#define TOLVEX_BUILDING 1
#include "tolvex.h"

#include "base/trace.h"
#include "link/link_control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct tolvex_link {
    tolvex_link() : core(tracer) {}

    tolvex::trace::Tracer tracer; // before core, which points at it
    tolvex::Link core;

    // Held by every call for its whole run (link_object::Call).
    std::mutex call_mutex;

    // The wait state, under wait_mutex: whether a call runs, and whether a
    // cancel came while it ran. wake ends the call's sleep at once.
    std::mutex wait_mutex;
    std::condition_variable wake;
    bool active = false;
    bool cancelled = false;

    // After a reset that ended a wait, what the link's next send or its
    // close must not come before (see reset_sent). Call lock.
    std::chrono::steady_clock::time_point settle_until{};

    int mismatch = 0; // tracks of the last verify that differed

    // The card the last verify read back, until the host fetches it once,
    // the next command or the close (forget_read_back wipes it). Call lock.
    enum class ReadBack { none, text, raw };
    ReadBack read_back = ReadBack::none;
    char read_back_text[3][MSR_TRACK_TEXT_SIZE] = {};
    unsigned char read_back_raw[3][MSR_RAW_TRACK_SIZE] = {};

    char device[TOLVEX_NAME_SIZE] = ""; // the name opened ("HID:..." over HID)
    char id[TOLVEX_NAME_SIZE] = "";     // its stable id, for tolvex_reopen (api/reopen.h)
    unsigned baud = 0;

    // The host's trace callback, behind the writer's plain function pointer.
    tolvex_trace_fn trace_fn = nullptr;
    void* trace_context = nullptr;
};

namespace tolvex::link_object {

// A link with nothing open; nullptr when it cannot be had.
tolvex_link* make();
// Closes what is open and frees the link.
void destroy(tolvex_link* link);

// One call on the link: holds its call lock, lets a reset that ended the
// last wait reach the device first, and marks the link active so that a
// cancel meets this call (and only this one). A call that `waits` for a
// card lets a cancel end that settling too; it then checks
// cancel_requested before it sends anything.
class Call {
  public:
    explicit Call(tolvex_link& link, bool waits = false);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    tolvex_link& link_;
    std::lock_guard<std::mutex> lock_;
};

// Opens `target` over `kind` (link control's open). A reader that another
// link of this process, or another process, holds is refused with busy by
// the operating system's lock on it.
Status open(tolvex_link& link, int kind, const OpenTarget& target);
void close(tolvex_link& link);
// The last open's outcome in tolvex_last_open_error's form.
int open_error(tolvex_link& link, char* text, int text_size);

// Wipes the card the last verify read back: on its fetch, before every
// command the link sends, and on the close.
void forget_read_back(tolvex_link& link);

inline Channel& channel(tolvex_link& link) {
    return link.core.channel;
}

// A reset went out to end a wait: its bytes get the time they take on the
// line, with room for the other end to take them, before the next send (which
// drops queued output) or the close.
void reset_sent(tolvex_link& link);

// Whether a cancel came during the call in progress.
bool cancel_requested(tolvex_link& link);
// Sleeps until `until` or a cancel, whichever is first.
void sleep_until(tolvex_link& link, std::chrono::steady_clock::time_point until);
// tolvex_cancel: never waits for the call.
void cancel(tolvex_link& link);

bool trace_file(tolvex_link& link, const char* path, int flags);
void trace_callback(tolvex_link& link, tolvex_trace_fn fn, void* context, int flags);

} // namespace tolvex::link_object
