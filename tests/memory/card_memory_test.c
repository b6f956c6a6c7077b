/* A host of the library, in C, that reads, writes and verifies cards, then
 * looks through its whole memory for them: once the host has taken the
 * tracks and cleared its own copies, no copy of the account number, of a
 * track's text or of its raw bytes may be left anywhere in the process -
 * not in the library's receive buffers, frames or scratch, not in dead
 * stack. The same after a raw read, a write, a verify, a read that timed
 * out, a reply the device spoiled, a close, and (over the fake HID seam, the
 * device in a process of its own) a reader unplugged in the middle of a
 * reply.
 *
 *   card_memory_test serial TOLVEX_EMU   against tolvex-emu on a pty
 *   card_memory_test hid                 over the fake HID seam
 *
 * The cards' texts are in this program only masked (memory_scan.h), so that
 * the search does not find the program's own constants. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "hid_bridge.h"
#include "memory_scan.h"
#include "tolvex.h"

extern char** environ;

/* Card A: account 4929381726450061; tracks:
 *   %B4929381726450061^PRIVATE/TESTER^2812101000000123456789?
 *   ;4929381726450061=28121010000012345678?
 *   ;0192837465019283746501=92837465=018273645=7? */

static const unsigned char card_a_account[] = {
    0x93, 0x9E, 0x95, 0x9E, 0x94, 0x9F, 0x96, 0x90, 0x95, 0x91, 0x93, 0x92, 0x97, 0x97, 0x91, 0x96,
};

static const unsigned char card_a_track1[] = {
    0x82, 0xE5, 0x93, 0x9E, 0x95, 0x9E, 0x94, 0x9F, 0x96, 0x90, 0x95, 0x91, 0x93, 0x92, 0x97,
    0x97, 0x91, 0x96, 0xF9, 0xF7, 0xF5, 0xEE, 0xF1, 0xE6, 0xF3, 0xE2, 0x88, 0xF3, 0xE2, 0xF4,
    0xF3, 0xE2, 0xF5, 0xF9, 0x95, 0x9F, 0x96, 0x95, 0x96, 0x97, 0x96, 0x97, 0x97, 0x97, 0x97,
    0x97, 0x97, 0x96, 0x95, 0x94, 0x93, 0x92, 0x91, 0x90, 0x9F, 0x9E, 0x98,
};

static const unsigned char card_a_track2[] = {
    0x9C, 0x93, 0x9E, 0x95, 0x9E, 0x94, 0x9F, 0x96, 0x90, 0x95, 0x91, 0x93, 0x92,
    0x97, 0x97, 0x91, 0x96, 0x9A, 0x95, 0x9F, 0x96, 0x95, 0x96, 0x97, 0x96, 0x97,
    0x97, 0x97, 0x97, 0x97, 0x96, 0x95, 0x94, 0x93, 0x92, 0x91, 0x90, 0x9F, 0x98,
};

static const unsigned char card_a_track3[] = {
    0x9C, 0x97, 0x96, 0x9E, 0x95, 0x9F, 0x94, 0x90, 0x93, 0x91, 0x92, 0x97, 0x96, 0x9E, 0x95,
    0x9F, 0x94, 0x90, 0x93, 0x91, 0x92, 0x97, 0x96, 0x9A, 0x9E, 0x95, 0x9F, 0x94, 0x90, 0x93,
    0x91, 0x92, 0x9A, 0x97, 0x96, 0x9F, 0x95, 0x90, 0x94, 0x91, 0x93, 0x92, 0x9A, 0x90, 0x98,
};

/* Card B: account 5392710566841275; tracks:
 *   %B5392710566841275^WIPED/CHECKER^2906201000000987654321?
 *   ;5392710566841275=29062010000098765432?
 *   ;0284619375028461937502=84619375=029384756=1? */

static const unsigned char card_b_account[] = {
    0x92, 0x94, 0x9E, 0x95, 0x90, 0x96, 0x97, 0x92, 0x91, 0x91, 0x9F, 0x93, 0x96, 0x95, 0x90, 0x92,
};

static const unsigned char card_b_track1[] = {
    0x82, 0xE5, 0x92, 0x94, 0x9E, 0x95, 0x90, 0x96, 0x97, 0x92, 0x91, 0x91, 0x9F, 0x93,
    0x96, 0x95, 0x90, 0x92, 0xF9, 0xF0, 0xEE, 0xF7, 0xE2, 0xE3, 0x88, 0xE4, 0xEF, 0xE2,
    0xE4, 0xEC, 0xE2, 0xF5, 0xF9, 0x95, 0x9E, 0x97, 0x91, 0x95, 0x97, 0x96, 0x97, 0x97,
    0x97, 0x97, 0x97, 0x97, 0x9E, 0x9F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x98,
};

static const unsigned char card_b_track2[] = {
    0x9C, 0x92, 0x94, 0x9E, 0x95, 0x90, 0x96, 0x97, 0x92, 0x91, 0x91, 0x9F, 0x93,
    0x96, 0x95, 0x90, 0x92, 0x9A, 0x95, 0x9E, 0x97, 0x91, 0x95, 0x97, 0x96, 0x97,
    0x97, 0x97, 0x97, 0x97, 0x9E, 0x9F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x98,
};

static const unsigned char card_b_track3[] = {
    0x9C, 0x97, 0x95, 0x9F, 0x93, 0x91, 0x96, 0x9E, 0x94, 0x90, 0x92, 0x97, 0x95, 0x9F, 0x93,
    0x91, 0x96, 0x9E, 0x94, 0x90, 0x92, 0x97, 0x95, 0x9A, 0x9F, 0x93, 0x91, 0x96, 0x9E, 0x94,
    0x90, 0x92, 0x9A, 0x97, 0x95, 0x9E, 0x94, 0x9F, 0x93, 0x90, 0x92, 0x91, 0x9A, 0x96, 0x98,
};

struct card {
    const unsigned char* account;
    const unsigned char* tracks[3];
    size_t lengths[3];
};

static const struct card card_a = {
    card_a_account,
    {card_a_track1, card_a_track2, card_a_track3},
    {sizeof card_a_track1, sizeof card_a_track2, sizeof card_a_track3}};
static const struct card card_b = {
    card_b_account,
    {card_b_track1, card_b_track2, card_b_track3},
    {sizeof card_b_track1, sizeof card_b_track2, sizeof card_b_track3}};

static int failures;

/* Runs fn(arg) 64 KiB further down the stack than the search reaches, so
 * that what the library leaves in dead stack is still there when the
 * search runs from the caller (the search's own calls would otherwise
 * overwrite it). */
static __attribute__((noinline)) int deep(int (*fn)(const void*), const void* arg) {
    volatile char pad[64 * 1024];
    pad[0] = 0;
    const int r = fn(arg);
    pad[sizeof pad - 1] = 0;
    return r;
}

static void fail(const char* what) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

static void add_card_needles(const struct card* c, const char* name) {
    static char names[scan_needles_max][48];
    static int used;
    char* n = names[used++];
    snprintf(n, 48, "card %s account number", name);
    scan_add_masked(n, c->account, 16);
    for (int t = 0; t < 3; ++t) {
        n = names[used++];
        snprintf(n, 48, "card %s track %d text", name, t + 1);
        scan_add_masked(n, c->tracks[t], c->lengths[t]);
    }
}

/* Whether `text` (NUL-terminated) is the masked track. */
static int is_track(const char* text, const unsigned char* masked, size_t length) {
    if (strlen(text) != length)
        return 0;
    for (size_t k = 0; k < length; ++k)
        if ((unsigned char)(text[k] ^ scan_mask) != masked[k])
            return 0;
    return 1;
}

static void unmask(char* out, const unsigned char* masked, size_t length) {
    for (size_t k = 0; k < length; ++k)
        out[k] = (char)(masked[k] ^ scan_mask);
    out[length] = '\0';
}

static void expect_clean(const char* after) {
    const int hits = scan_process(0);
    if (hits < 0) {
        fail("the process's memory cannot be read");
    } else if (hits > 0) {
        fprintf(stderr, "after %s: %d copies of card data in memory\n", after, hits);
        fail(after);
    } else {
        printf("ok: no card data in memory after %s\n", after);
    }
}

static void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* The result of a command and its poll: the command's failure, or the
 * poll's first answer other than "no reply yet" (within 3 s). */
static int poll_reply(int command, int (*poll)(void*), void* out) {
    if (command != MSR_OK)
        return command;
    for (int i = 0; i < 3000; ++i) {
        const int r = poll(out);
        if (r != MSR_NO_REPLY_YET)
            return r;
        sleep_ms(1);
    }
    return MSR_NO_REPLY_YET;
}

static int poll_read(void* out) {
    char(*t)[MSR_TRACK_TEXT_SIZE] = (char(*)[MSR_TRACK_TEXT_SIZE])out;
    return MSR_Get_Read_Data(t[0], t[1], t[2]);
}
static int poll_raw_read(void* out) {
    unsigned char(*t)[MSR_RAW_TRACK_SIZE] = (unsigned char(*)[MSR_RAW_TRACK_SIZE])out;
    return MSR_Get_RawRead_Data(t[0], t[1], t[2]);
}
static int poll_status(void* unused) {
    (void)unused;
    return MSR_Get_Write_Erase_Status();
}

/* A host's read: takes the tracks, keeps a copy as a host would, compares
 * it with the card, and clears both. MSR_OK when it read `expected`. */
static int read_and_clear(const struct card* expected) {
    char tracks[3][MSR_TRACK_TEXT_SIZE];
    char copies[3][MSR_TRACK_TEXT_SIZE];
    memset(tracks, 0, sizeof tracks);
    int r = poll_reply(MSR_Read(), poll_read, tracks);
    memcpy(copies, tracks, sizeof copies);
    if (r == MSR_OK && expected != NULL)
        for (int t = 0; t < 3; ++t)
            if (!is_track(copies[t], expected->tracks[t], expected->lengths[t]))
                r = -100 - t;
    scan_wipe(tracks, sizeof tracks);
    scan_wipe(copies, sizeof copies);
    return r;
}

/* ------------------------------------------------------------ scenarios */

static void raw_read_and_clear(const char* name) {
    unsigned char raws[3][MSR_RAW_TRACK_SIZE];
    memset(raws, 0, sizeof raws);
    if (poll_reply(MSR_Raw_Read(), poll_raw_read, raws) != MSR_OK)
        fail("a raw read");
    /* The raw bytes are needles from now on (kept masked). */
    static char names[3][32];
    for (int t = 0; t < 3; ++t) {
        snprintf(names[t], sizeof names[t], "card %s track %d raw", name, t + 1);
        if (raws[t][0] < scan_window)
            fail("a raw read gave a track too short to look for");
        scan_add_needle(names[t], raws[t] + 1, raws[t][0]);
    }
    scan_wipe(raws, sizeof raws);
}

static void write_and_clear(const struct card* c) {
    char texts[3][MSR_TRACK_TEXT_SIZE];
    for (int t = 0; t < 3; ++t)
        unmask(texts[t], c->tracks[t], c->lengths[t]);
    const int command = MSR_Write(texts[0], texts[1], texts[2]);
    scan_wipe(texts, sizeof texts);
    if (poll_reply(command, poll_status, NULL) != MSR_OK)
        fail("a write");
}

static int do_read(const void* expected) {
    return read_and_clear((const struct card*)expected);
}
static int do_raw_read(const void* name) {
    raw_read_and_clear((const char*)name);
    return 0;
}
static int do_write(const void* c) {
    write_and_clear((const struct card*)c);
    return 0;
}
static int do_comm_test(const void* unused) {
    (void)unused;
    return MSR_CommTest();
}

/* A trace line shows each byte as " xx": track 1 of the card as it shows
 * in the trace of a write frame. */
static void add_trace_needle(const struct card* c, const char* name) {
    static char what[48];
    snprintf(what, sizeof what, "card %s track 1 in a trace line", name);
    char hex[3 * MSR_TRACK_TEXT_SIZE + 1];
    static const char digits[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t k = 0; k < c->lengths[0]; ++k) {
        const unsigned char b = (unsigned char)(c->tracks[0][k] ^ scan_mask);
        hex[n++] = ' ';
        hex[n++] = digits[b >> 4];
        hex[n++] = digits[b & 15];
    }
    scan_add_needle(what, hex, n);
    scan_wipe(hex, sizeof hex);
}

static void TOLVEX_CALL ignore_line(void* context, const char* line) {
    (void)context;
    (void)line;
}

/* One step of a scenario: the device's fault set first (or none), the card
 * whose data is looked for from then on (or none new), what runs below the
 * search, the result it must give (any_result: any; the step's own checks
 * judge it), and the words of the search after it (or no search). */
enum { any_result = 1 };
struct step {
    const char* fault;
    const struct card* needles;
    const char* needles_name;
    int (*run)(const void*);
    const void* arg;
    int want;
    const char* failure;
    const char* after;
};

/* What both transports go through: a read, a raw read, a write, the verify
 * that reads it back, and a reply the device spoiled, which waits in the
 * link until the next command drops it. */
static const struct step shared_steps[] = {
    {NULL, NULL, NULL, do_read, &card_a, MSR_OK, "a read of card A", "a read"},
    {NULL, NULL, NULL, do_raw_read, "A", any_result, NULL, "a raw read"},
    {NULL, &card_b, "B", do_write, &card_b, any_result, NULL, "a write"},
    {NULL, NULL, NULL, do_read, &card_b, MSR_OK, "the verify of card B",
     "a verify (the read back of what was written)"},
    {"overlong", NULL, NULL, do_read, NULL, MSR_ERR_TRACK, "an overlong track was not refused",
     NULL},
    {"none", NULL, NULL, do_comm_test, NULL, MSR_OK, "the command after a fault",
     "a reply the device spoiled, and the next command"},
};
enum { shared_count = sizeof shared_steps / sizeof shared_steps[0], spoiled_step = 4 };

/* The steps in order, with the transport's way of setting a fault; `over`
 * ends each step's words. */
static void run_steps(const struct step* steps, size_t count, void (*set_fault)(const char*),
                      const char* over) {
    char words[160];
    for (size_t i = 0; i < count; ++i) {
        const struct step* s = &steps[i];
        if (s->fault != NULL)
            set_fault(s->fault);
        if (s->needles != NULL)
            add_card_needles(s->needles, s->needles_name);
        const int r = deep(s->run, s->arg);
        if (s->want != any_result && r != s->want) {
            snprintf(words, sizeof words, "%s%s", s->failure, over);
            fail(words);
        }
        if (s->after != NULL) {
            snprintf(words, sizeof words, "%s%s", s->after, over);
            expect_clean(words);
        }
    }
}

/* ------------------------------------------------------------- tolvex-emu */

static char emu_dir[] = "/tmp/tvm-XXXXXX";
static char data_path[64], control_path[64];
static pid_t emu_pid = -1;
static int control_fd = -1;

static int start_emulator(const char* program) {
    if (mkdtemp(emu_dir) == NULL)
        return 0;
    snprintf(data_path, sizeof data_path, "%s/d", emu_dir);
    snprintf(control_path, sizeof control_path, "%s/c", emu_dir);
    int out[2];
    if (pipe(out) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {(char*)program, (char*)"--link",         data_path, (char*)"--control",
                    control_path,   (char*)"--card-present", NULL};
    const int spawned = posix_spawn(&emu_pid, program, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0)
        return 0;
    /* Ready once it has printed both terminals' paths. */
    int lines = 0;
    char c;
    while (lines < 2 && read(out[0], &c, 1) == 1)
        lines += c == '\n';
    close(out[0]);
    if (lines < 2)
        return 0;
    control_fd = open(control_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control_fd < 0)
        return 0;
    struct termios tio;
    tcgetattr(control_fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(control_fd, TCSANOW, &tio);
    return 1;
}

/* One request on the control line: 1 when answered "ok". The request may
 * hold a track: it is wiped once sent. */
static int control_line(char* request, size_t length) {
    const ssize_t w = write(control_fd, request, length);
    scan_wipe(request, length);
    if (w != (ssize_t)length)
        return 0;
    char answer[256];
    size_t n = 0;
    while (n + 1 < sizeof answer) {
        struct pollfd p = {control_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || read(control_fd, answer + n, 1) != 1)
            break;
        if (answer[n] == '\n')
            break;
        ++n;
    }
    answer[n] = '\0';
    return strncmp(answer, "ok", 2) == 0;
}

static int control(const char* request) {
    char line[64];
    const int n = snprintf(line, sizeof line, "%s\n", request);
    return control_line(line, (size_t)n);
}

/* A fault of the device, alone: the one before is cleared first. */
static void serial_fault(const char* word) {
    control("fault none");
    if (strcmp(word, "none") != 0) {
        char line[32];
        snprintf(line, sizeof line, "fault %s", word);
        control(line);
    }
}

static int control_card(const struct card* c) {
    for (int t = 0; t < 3; ++t) {
        char line[16 + MSR_TRACK_TEXT_SIZE];
        const int n = snprintf(line, sizeof line, "track %d ", t + 1);
        unmask(line + n, c->tracks[t], c->lengths[t]);
        const size_t length = (size_t)n + c->lengths[t];
        line[length] = '\n';
        if (!control_line(line, length + 1))
            return 0;
    }
    return 1;
}

static void stop_emulator(void) {
    if (control_fd >= 0)
        close(control_fd);
    if (emu_pid > 0) {
        kill(emu_pid, SIGTERM);
        waitpid(emu_pid, NULL, 0);
    }
    unlink(data_path);
    unlink(control_path);
    rmdir(emu_dir);
}

static void run_serial_unplug(void);

/* A link of its own (tolvex_open): a blocking read, a write verified by
 * the library's read-back, a close. */
static tolvex_link* link_object;

static int do_link_read(const void* expected) {
    const struct card* c = (const struct card*)expected;
    char tracks[3][MSR_TRACK_TEXT_SIZE];
    int r = tolvex_read(link_object, 3000, tracks[0], tracks[1], tracks[2]);
    for (int t = 0; r == MSR_OK && t < 3; ++t)
        if (!is_track(tracks[t], c->tracks[t], c->lengths[t]))
            r = -100 - t;
    scan_wipe(tracks, sizeof tracks);
    return r;
}

static int do_link_write(const void* card) {
    const struct card* c = (const struct card*)card;
    char texts[3][MSR_TRACK_TEXT_SIZE];
    for (int t = 0; t < 3; ++t)
        unmask(texts[t], c->tracks[t], c->lengths[t]);
    const int r = tolvex_write(link_object, texts[0], texts[1], texts[2], 3000, 1);
    scan_wipe(texts, sizeof texts);
    return r;
}

/* The verified write, then the host's fetch of the card read back, which
 * wipes the link's copy; the host wipes its own. */
static int do_link_write_and_fetch(const void* card) {
    int r = do_link_write(card);
    char back[3][MSR_TRACK_TEXT_SIZE];
    if (r == MSR_OK)
        r = tolvex_last_read_back(link_object, back[0], back[1], back[2]);
    scan_wipe(back, sizeof back);
    return r;
}

static void run_link_object(const struct card* on_card) {
    char error[256];
    if (tolvex_open(data_path, 9600, &link_object, error, sizeof error) != MSR_OK) {
        fprintf(stderr, "tolvex_open: %s\n", error);
        fail("tolvex_open");
        return;
    }
    if (deep(do_link_read, on_card) != MSR_OK)
        fail("a read on a link object");
    expect_clean("a read on a link object");
    add_card_needles(&card_a, "A again");
    if (deep(do_link_write_and_fetch, &card_a) != MSR_OK)
        fail("a verified write on a link object");
    expect_clean("a verified write on a link object and the fetch of its read-back");
    /* A read-back never fetched is gone at the link's next command. */
    if (deep(do_link_write, &card_a) != MSR_OK)
        fail("a verified write on a link object, its read-back left");
    if (tolvex_comm_test(link_object) != MSR_OK)
        fail("a command after a verified write");
    expect_clean("a verified write on a link object and the next command");
    if (deep(do_link_read, &card_a) != MSR_OK)
        fail("a read on a link object before its close");
    tolvex_close(link_object);
    expect_clean("a read on a link object and its close");
    /* ... and at the link's close. */
    if (tolvex_open(data_path, 9600, &link_object, error, sizeof error) != MSR_OK) {
        fail("tolvex_open again");
        return;
    }
    if (deep(do_link_write, &card_a) != MSR_OK)
        fail("a verified write on a link object before its close");
    tolvex_close(link_object);
    expect_clean("a verified write on a link object and its close");
}

static int run_serial(const char* emulator) {
    if (!start_emulator(emulator)) {
        fprintf(stderr, "tolvex-emu could not be started: %s\n", strerror(errno));
        stop_emulator();
        return 1;
    }
    if (!control_card(&card_a))
        fail("the card could not be put in the emulator");
    add_card_needles(&card_a, "A");
    expect_clean("nothing (the search itself)");
    int r;
    if (MSR_InitComm(data_path, 9600) != 1) {
        fail("MSR_InitComm");
        stop_emulator();
        return 1;
    }

    /* Over the serial line also a read cut short, before the spoiled reply:
     * the device leaves out each reply's last byte, so the read takes every
     * track, then times out waiting for the status. */
    static const struct step cut_short = {"short",
                                          NULL,
                                          NULL,
                                          do_read,
                                          NULL,
                                          MSR_ERR_RECEIVE,
                                          "a read cut short did not time out",
                                          "a read that timed out"};
    run_steps(shared_steps, spoiled_step, serial_fault, "");
    run_steps(&cut_short, 1, serial_fault, "");
    run_steps(shared_steps + spoiled_step, shared_count - spoiled_step, serial_fault, "");

    /* A trace with card data in full: the lines go to the host's callback,
     * and the trace's own line is wiped once handed on. */
    add_trace_needle(&card_b, "B");
    tolvex_trace_callback(ignore_line, NULL, TOLVEX_TRACE_DATA);
    deep(do_write, &card_b);
    tolvex_trace_callback(NULL, NULL, 0);
    expect_clean("a write traced with its data");

    r = deep(do_read, &card_b);
    if (r != MSR_OK)
        fail("a read before the close");
    MSR_ExitComm();
    expect_clean("a read and the close");

    run_link_object(&card_b);
    stop_emulator();

    run_serial_unplug();
    return 0;
}

/* A device on a pseudo-terminal of its own that is unplugged (hangs up)
 * in the middle of the second block of its raw read reply: the host's poll
 * has taken part of the block when the line goes. The device is a child
 * process, its card card A. */
static int do_raw_read_cut(const void* unused) {
    (void)unused;
    unsigned char raws[3][MSR_RAW_TRACK_SIZE];
    const int r = poll_reply(MSR_Raw_Read(), poll_raw_read, raws);
    scan_wipe(raws, sizeof raws);
    return r;
}

static void run_serial_unplug(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("no pseudo-terminal");
        return;
    }
    char slave[64];
    snprintf(slave, sizeof slave, "%s", ptsname(master));
    const pid_t child = fork();
    if (child == 0) {
        hid_bridge_serve_line(master, card_a.tracks, card_a.lengths, scan_mask);
        _exit(0);
    }
    close(master);
    if (MSR_InitComm(slave, 9600) != 1) {
        fail("MSR_InitComm on the pseudo-terminal");
    } else {
        if (deep(do_raw_read_cut, NULL) != MSR_ERR_RECEIVE)
            fail("a raw read cut by a hang-up did not fail");
        expect_clean("a raw read cut in the middle of a block by an unplug");
        MSR_ExitComm();
    }
    waitpid(child, NULL, 0);
}

/* --------------------------------------------------------- fake HID seam */

static int run_hid(void) {
    if (!hid_bridge_start(card_a.tracks, card_a.lengths, scan_mask)) {
        fail("the device could not be started");
        return 1;
    }
    add_card_needles(&card_a, "A");
    if (MSR_InitComm("HID", 9600) != 1) {
        fail("MSR_InitComm(\"HID\")");
        hid_bridge_stop();
        return 1;
    }
    run_steps(shared_steps, shared_count, hid_bridge_fault, " over HID");

    int r;
    /* The reply's first report arrives, then the reader is gone. */
    hid_bridge_cut_next_reply();
    r = deep(do_read, NULL);
    if (r == MSR_OK)
        fail("a read cut by an unplug succeeded");
    if (!hid_bridge_wait_unplugged(2000))
        fail("the reader was not unplugged");
    /* The reader thread ends with the device: give it the moment it takes. */
    for (int i = 0; i < 200 && MSR_Get_Read_Data(
                                   (char[MSR_TRACK_TEXT_SIZE]){0}, (char[MSR_TRACK_TEXT_SIZE]){0},
                                   (char[MSR_TRACK_TEXT_SIZE]){0}) != MSR_PENDING_UNAVAILABLE;
         ++i)
        sleep_ms(5);
    expect_clean("an unplug in the middle of a reply");
    MSR_ExitComm();
    expect_clean("the close after the unplug");
    hid_bridge_stop();
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    int r;
    if (argc == 3 && strcmp(argv[1], "serial") == 0)
        r = run_serial(argv[2]);
    else if (argc == 2 && strcmp(argv[1], "hid") == 0)
        r = run_hid();
    else {
        fprintf(stderr, "usage: card_memory_test serial TOLVEX_EMU | hid\n");
        return 2;
    }
    if (r == 0 && failures == 0)
        printf("PASSED\n");
    return r != 0 || failures != 0 ? 1 : 0;
}
