/*
 * consumer: a host program built against an installed Tolvex and nothing
 * else (find_package(Tolvex), or pkg-config). .ci/packages.sh builds it
 * both ways for every build and runs it against the emulator.
 *
 *   consumer            prints the version; checks the loaded library's
 *                       version number and text against the header
 *   consumer PORT       also reads a card on PORT at 9600 baud (the
 *                       emulator swipes examples/sample-card.json) and
 *                       prints track 2
 *
 * Exits 0 when every step succeeded, 1 otherwise, naming the failed step.
 */
#include <tolvex.h>

#include <stdio.h>
#include <string.h>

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

static int fail(const char* step, int result) {
    fprintf(stderr, "consumer: %s failed (%d)\n", step, result);
    return 1;
}

int main(int argc, char** argv) {
    const unsigned int built = ((unsigned int)TOLVEX_VERSION_MAJOR << 16) |
                               ((unsigned int)TOLVEX_VERSION_MINOR << 8) |
                               (unsigned int)TOLVEX_VERSION_PATCH;
    const unsigned int loaded = tolvex_version();
    char text[MSR_VERSION_BUFFER_SIZE];
    char tracks[3][MSR_TRACK_TEXT_SIZE];
    int r, waited;

    printf("tolvex %u.%u.%u\n", loaded >> 16, (loaded >> 8) & 0xFFu, loaded & 0xFFu);
    if (loaded != built)
        return fail("tolvex_version against the header's TOLVEX_VERSION_*", (int)loaded);
    r = MSR_GetDLL_Ver(text);
    if (r != 11 || strcmp(text, "Tolvex v2.0") != 0)
        return fail("MSR_GetDLL_Ver", r);
    if (argc < 2)
        return 0;

    if ((r = MSR_InitComm(argv[1], 9600)) != 1)
        return fail("MSR_InitComm", r);
    if ((r = MSR_CommTest()) != MSR_OK)
        return fail("MSR_CommTest", r);
    if ((r = MSR_Read()) != MSR_OK)
        return fail("MSR_Read", r);
    for (waited = 0; waited < 5000; waited += 10) {
        r = MSR_Get_Read_Data(tracks[0], tracks[1], tracks[2]);
        if (r != MSR_NO_REPLY_YET)
            break;
        sleep_ms(10);
    }
    MSR_ExitComm();
    if (r != MSR_OK)
        return fail("MSR_Get_Read_Data", r);
    printf("Track 2: %s\n", tracks[1]);
    return 0;
}
