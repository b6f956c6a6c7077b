// THidThread: the reader of one HID link. It reads input reports from the
// link's device, reassembles their packets into messages and publishes each
// complete message to the host's thread (see hid_link.cpp).
#pragma once

#include "hid/thread.h"

namespace tolvex {

struct HidLink;

class THidThread : public TThread {
  public:
    // Destroys itself when Execute returns (FreeOnTerminate). Its finished
    // flag is kept by the link, outside the object, so that a stop routine
    // can still read it after the object is gone.
    THidThread(bool create_suspended, HidLink& link);

  protected:
    // Until Terminated: read one report with the device's read time-out; a
    // time-out reads again, any other failure stops the link, a report is
    // reassembled. Then the link is told that this reader has finished.
    void Execute() override;

  private:
    HidLink& link_;
};

} // namespace tolvex
