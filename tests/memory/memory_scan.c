/* The search of a process's memory for card data (memory_scan.h). */
#define _GNU_SOURCE
#include "memory_scan.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const unsigned char scan_mask = 0xA7;

struct needle {
    const char* what;
    unsigned char masked[scan_needle_max];
    size_t count;
};

static struct needle needles[scan_needles_max];
static size_t needle_count;

/* Hashes of every searched window: open addressing, 0 is empty. */
enum { table_size = 1 << 14 };
static uint64_t table[table_size];
static const uint64_t base = 1099511628211ull;
static uint64_t base_top; /* base^(window - 1) */

void scan_wipe(void* bytes, size_t count) {
    if (count != 0)
        explicit_bzero(bytes, count);
}

static uint64_t mix(uint64_t h) {
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return (h ^ (h >> 32)) | 1; /* never 0 */
}

static int distinct_enough(const struct needle* n, size_t at) {
    unsigned char seen[256] = {0};
    int kinds = 0;
    for (size_t k = 0; k < scan_window; ++k) {
        const unsigned char b = (unsigned char)(n->masked[at + k] ^ scan_mask);
        kinds += !seen[b];
        seen[b] = 1;
    }
    scan_wipe(seen, sizeof seen);
    return kinds >= 6;
}

static void rebuild_table(void) {
    memset(table, 0, sizeof table);
    base_top = 1;
    for (int k = 1; k < scan_window; ++k)
        base_top *= base;
    for (size_t i = 0; i < needle_count; ++i) {
        const struct needle* n = &needles[i];
        for (size_t at = 0; at + scan_window <= n->count; ++at) {
            if (!distinct_enough(n, at))
                continue;
            uint64_t h = 0;
            for (size_t k = 0; k < scan_window; ++k)
                h = h * base + (unsigned char)(n->masked[at + k] ^ scan_mask);
            const uint64_t m = mix(h);
            size_t slot = (size_t)(m & (table_size - 1));
            while (table[slot] != 0 && table[slot] != m)
                slot = (slot + 1) & (table_size - 1);
            table[slot] = m;
        }
    }
}

int scan_add_masked(const char* what, const unsigned char* masked, size_t count) {
    if (needle_count == scan_needles_max || count > scan_needle_max)
        return 0;
    struct needle* n = &needles[needle_count++];
    n->what = what;
    memcpy(n->masked, masked, count);
    n->count = count;
    rebuild_table();
    return 1;
}

int scan_add_needle(const char* what, const void* bytes, size_t count) {
    if (needle_count == scan_needles_max || count > scan_needle_max)
        return 0;
    struct needle* n = &needles[needle_count++];
    n->what = what;
    for (size_t k = 0; k < count; ++k)
        n->masked[k] = (unsigned char)(((const unsigned char*)bytes)[k] ^ scan_mask);
    n->count = count;
    rebuild_table();
    return 1;
}

void scan_clear_needles(void) {
    scan_wipe(needles, sizeof needles);
    needle_count = 0;
    rebuild_table();
}

static int in_table(uint64_t h) {
    const uint64_t m = mix(h);
    size_t slot = (size_t)(m & (table_size - 1));
    while (table[slot] != 0) {
        if (table[slot] == m)
            return 1;
        slot = (slot + 1) & (table_size - 1);
    }
    return 0;
}

/* Which needle the window at p is a window of; NULL for a hash collision. */
static const struct needle* which(const unsigned char* p) {
    for (size_t i = 0; i < needle_count; ++i) {
        const struct needle* n = &needles[i];
        for (size_t at = 0; at + scan_window <= n->count; ++at) {
            size_t k = 0;
            while (k < scan_window && (unsigned char)(p[k] ^ scan_mask) == n->masked[at + k])
                ++k;
            if (k == scan_window)
                return n;
        }
    }
    return NULL;
}

/* The read buffer: a chunk and the window's overlap before it. */
enum { chunk_size = 1 << 20 };
static unsigned char chunk[scan_window - 1 + chunk_size];

static int hits;
static uintptr_t last_hit_end;

static void scan_bytes(const unsigned char* p, size_t n, uintptr_t address, const char* mapping) {
    if (n < scan_window)
        return;
    uint64_t h = 0;
    for (size_t k = 0; k < scan_window; ++k)
        h = h * base + p[k];
    for (size_t i = 0;; ++i) {
        if (in_table(h)) {
            const struct needle* found = which(p + i);
            const uintptr_t at = address + i;
            if (found != NULL && at >= last_hit_end) {
                ++hits;
                fprintf(stderr, "  card data (%s) at 0x%" PRIxPTR " in %s\n", found->what, at,
                        mapping);
            }
            if (found != NULL)
                last_hit_end = at + scan_window;
        }
        if (i + scan_window >= n)
            break;
        h = (h - p[i] * base_top) * base + p[i + scan_window];
    }
}

/* Reads [from, to) of the mapping in chunks, leaving out the read buffer. */
static void scan_range(int mem, uintptr_t from, uintptr_t to, const char* mapping) {
    const uintptr_t skip_from = (uintptr_t)chunk, skip_to = (uintptr_t)chunk + sizeof chunk;
    size_t carried = 0; /* bytes of the last chunk's end kept in front */
    uintptr_t at = from;
    while (at < to) {
        if (at >= skip_from && at < skip_to) {
            at = skip_to;
            carried = 0;
            continue;
        }
        uintptr_t end = to - at > chunk_size ? at + chunk_size : to;
        if (at < skip_from && end > skip_from)
            end = skip_from;
        const ssize_t got = pread(mem, chunk + carried, end - at, (off_t)at);
        if (got <= 0) { /* a page that cannot be read (a guard page) */
            at = (at | 4095) + 1;
            carried = 0;
            continue;
        }
        scan_bytes(chunk, carried + (size_t)got, at - carried, mapping);
        const size_t total = carried + (size_t)got;
        carried = total < scan_window - 1 ? total : scan_window - 1;
        memmove(chunk, chunk + total - carried, carried);
        scan_wipe(chunk + carried, sizeof chunk - carried);
        at += (uintptr_t)got;
    }
    scan_wipe(chunk, sizeof chunk);
}

static char maps_text[1 << 20];

int scan_process(pid_t pid) {
    char path[64];
    if (pid == 0)
        snprintf(path, sizeof path, "/proc/self/maps");
    else
        snprintf(path, sizeof path, "/proc/%d/maps", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = 0;
    for (;;) {
        const ssize_t r = read(fd, maps_text + len, sizeof maps_text - 1 - len);
        if (r <= 0)
            break;
        len += (size_t)r;
    }
    close(fd);
    maps_text[len] = '\0';
    if (pid == 0)
        snprintf(path, sizeof path, "/proc/self/mem");
    else
        snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    const int mem = open(path, O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return -1;
    hits = 0;
    last_hit_end = 0;
    for (char* line = maps_text; *line != '\0';) {
        char* next = strchr(line, '\n');
        if (next != NULL)
            *next = '\0';
        uintptr_t from = 0, to = 0;
        char perms[8] = "";
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &from, &to, perms) == 3 &&
            perms[0] == 'r' && strstr(line, "[vvar") == NULL &&
            strstr(line, "[vsyscall]") == NULL &&
            /* The sanitizers' shadow and allocator reserves: terabytes of
             * untouched pages. */
            to - from < ((uintptr_t)1 << 36))
            scan_range(mem, from, to, line);
        if (next == NULL)
            break;
        line = next + 1;
    }
    close(mem);
    return hits;
}
