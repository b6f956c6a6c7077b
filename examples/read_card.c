/*
 * read_card: reads a card through the Tolvex library as a host does.
 *
 *   read_card PORT [BAUD]
 *
 * Opens the link, starts a read and polls for its result for up to 10 s
 * (swipe the card meanwhile), prints the three tracks, then does a raw read
 * of the same card and prints each track's bytes and their decoding. Exits
 * 0 when both reads succeeded, 1 otherwise.
 */
#include "tolvex.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(int ms) {
    Sleep((DWORD)ms);
}
#else
#include <time.h>
static void sleep_ms(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

#define POLL_MS 10
#define WAIT_MS 10000

/* Character width, parity and sentinels of tracks 1, 2 and 3. */
static const int track_format[3][4] = {{7, 1, 5, 31}, {5, 1, 11, 15}, {5, 1, 11, 15}};

static char text[3][122];
static unsigned char raw[3][256];

static int wait_for_tracks(void) {
    int waited, r = 0;
    for (waited = 0; waited < WAIT_MS; waited += POLL_MS) {
        r = MSR_Get_Read_Data(text[0], text[1], text[2]);
        if (r != MSR_NO_REPLY_YET)
            return r;
        sleep_ms(POLL_MS);
    }
    return r;
}

static int wait_for_raw(void) {
    int waited, r = 0;
    for (waited = 0; waited < WAIT_MS; waited += POLL_MS) {
        r = MSR_Get_RawRead_Data(raw[0], raw[1], raw[2]);
        if (r != MSR_NO_REPLY_YET)
            return r;
        sleep_ms(POLL_MS);
    }
    return r;
}

int main(int argc, char** argv) {
    unsigned int baud = 9600;
    int r, t, i;
    char decoded[256];

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: read_card PORT [BAUD]\n");
        return 2;
    }
    if (argc == 3)
        baud = (unsigned int)strtoul(argv[2], NULL, 10);
    if (MSR_InitComm(argv[1], baud) != 1) {
        fprintf(stderr, "read_card: cannot open %s\n", argv[1]);
        return 1;
    }

    if ((r = MSR_Read()) != MSR_OK) {
        fprintf(stderr, "read_card: read command failed (%d)\n", r);
        MSR_ExitComm();
        return 1;
    }
    printf("Swipe a card...\n");
    fflush(stdout);
    r = wait_for_tracks();
    if (r != MSR_OK) {
        fprintf(stderr, "read_card: %s (%d)\n", r == 0 ? "no card within 10 s" : "read failed", r);
        MSR_ExitComm();
        return 1;
    }
    for (t = 0; t < 3; ++t)
        printf("Track %d: %s\n", t + 1, text[t][0] ? text[t] : "(empty)");

    if ((r = MSR_Raw_Read()) != MSR_OK || (r = wait_for_raw()) != MSR_OK) {
        fprintf(stderr, "read_card: raw read failed (%d)\n", r);
        MSR_ExitComm();
        return 1;
    }
    printf("Raw read:\n");
    for (t = 0; t < 3; ++t) {
        printf("Track %d: %3d bytes:", t + 1, raw[t][0]);
        for (i = 1; i <= raw[t][0]; ++i)
            printf(" %02X", raw[t][i]);
        r = MSR_DecodeTrack(decoded, raw[t], track_format[t][0], track_format[t][1],
                            track_format[t][2], track_format[t][3]);
        printf("\n         decoded (%d): %s\n", r, decoded);
    }
    MSR_ExitComm();
    return 0;
}
