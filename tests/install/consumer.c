/*
 * consumer: a host program built against an installed Tolvex and nothing
 * else (find_package(Tolvex), or pkg-config). .ci/packages.sh builds it
 * both ways for every build and runs it against the emulator.
 *
 *   consumer            prints the version; checks the loaded library's
 *                       version number and text against the header, and
 *                       the card library's version and a masked number
 *   consumer PORT       also talks to the device on PORT at 9600 baud and
 *                       prints its firmware version
 *
 * Exits 0 when every step succeeded, 1 otherwise, naming the failed step.
 */
#include <tolvex.h>
#include <tolvex_card.h>

#include <stdio.h>
#include <string.h>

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
    char masked[TOLVEX_CARD_TEXT_SIZE];
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE];
    int r;

    printf("tolvex %u.%u.%u\n", loaded >> 16, (loaded >> 8) & 0xFFu, loaded & 0xFFu);
    if (loaded != built)
        return fail("tolvex_version against the header's TOLVEX_VERSION_*", (int)loaded);
    r = MSR_GetDLL_Ver(text);
    if (r != 11 || strcmp(text, "Tolvex v2.0") != 0)
        return fail("MSR_GetDLL_Ver", r);
    if (tolvex_card_version() != built)
        return fail("tolvex_card_version against the header's TOLVEX_VERSION_*",
                    (int)tolvex_card_version());
    r = tolvex_card_mask_pan("4000001234567899", masked, (int)sizeof masked);
    if (r != TOLVEX_CARD_OK || strcmp(masked, "400000******7899") != 0)
        return fail("tolvex_card_mask_pan", r);
    if (argc < 2)
        return 0;

    if ((r = MSR_InitComm(argv[1], 9600)) != 1)
        return fail("MSR_InitComm", r);
    r = MSR_CommTest();
    if (r == MSR_OK)
        r = MSR_Get_Firmware_Version(firmware);
    MSR_ExitComm();
    if (r != MSR_OK)
        return fail("MSR_CommTest, MSR_Get_Firmware_Version", r);
    printf("firmware %s\n", (const char*)firmware);
    return 0;
}
