/* A search of the whole memory of a process for card data: every readable
 * mapping that /proc/PID/maps lists, read through /proc/PID/mem, for any
 * 16 bytes in a row of any of the needles. The needles are held masked
 * (each byte XORed with a key), so that the search finds no copy of its
 * own: only the window hashes of the plain bytes and the masked bytes are
 * kept, and a candidate is compared byte by byte through the mask. The
 * read buffer is the one range left out, and it is wiped after each use.
 * Windows with fewer than 6 different bytes (runs of zeros in raw tracks)
 * are not searched for: they are everywhere.
 *
 * C, for the test host; Linux. */
#ifndef TOLVEX_TEST_MEMORY_SCAN_H
#define TOLVEX_TEST_MEMORY_SCAN_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { scan_window = 16, scan_needles_max = 24, scan_needle_max = 256 };

/* Adds a needle from its plain bytes (copied masked; the caller wipes its
 * own). `what` names it in the report. 0 when full or too long. */
int scan_add_needle(const char* what, const void* bytes, size_t count);
/* Adds a needle from bytes already masked with scan_mask. */
int scan_add_masked(const char* what, const unsigned char* masked, size_t count);
void scan_clear_needles(void);

/* The key the needles are masked with. */
extern const unsigned char scan_mask;

/* Searches the memory of `pid` (0: this process). The number of places
 * where a needle's window was found (a run of overlapping windows counts
 * once); each is printed to stderr with its mapping. -1 when the memory
 * cannot be read. */
int scan_process(pid_t pid);

/* Overwrites with zeros in a way the compiler keeps. */
void scan_wipe(void* bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif
