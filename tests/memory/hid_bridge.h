/* The emulated reader behind the fake of the library's HID seam, with the
 * device in a process of its own, so that the test host's memory holds no
 * card but what the library and the host made of it. Feature reports go to
 * the device over a socket, its input reports come back and are queued on
 * the fake device; the fake, which stands for the kernel, keeps no copy of
 * a report once read. C interface for the C test host; Linux. */
#ifndef TOLVEX_TEST_HID_BRIDGE_H
#define TOLVEX_TEST_HID_BRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forks the device with the three tracks (given masked with `mask`; the
 * child unmasks them) present on the head, installs the fake and plugs the
 * reader in. Call before any thread starts. 0 on failure. */
int hid_bridge_start(const unsigned char* const masked[3], const size_t lengths[3],
                     unsigned char mask);
/* The next reply that takes more than one input report is cut after its
 * first, and the reader unplugged right there. */
void hid_bridge_cut_next_reply(void);
/* The device's faults from now on: "overlong" or "none". */
void hid_bridge_fault(const char* word);
/* Waits until that unplug has happened; 0 when not within limit_ms. */
int hid_bridge_wait_unplugged(int limit_ms);
/* The same device on the master side of a pseudo-terminal, in the calling
 * (child) process: answers each command; its raw read reply is cut 4 bytes
 * before the end of the second block, where the line hangs up. Returns then. */
void hid_bridge_serve_line(int master, const unsigned char* const masked[3],
                           const size_t lengths[3], unsigned char mask);
/* Ends the device and puts the platform's HID access back. */
void hid_bridge_stop(void);

#ifdef __cplusplus
}
#endif

#endif
