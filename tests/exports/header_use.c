/*
 * A host's view of the public header, compiled as C89 and as C++ by the
 * header tests: it must compile alone, twice included, without warnings.
 */
#include "tolvex.h"

typedef int(TOLVEX_CALL* init_comm_fn)(const char*, unsigned int);

int header_use(void);

int header_use(void) {
    char version[MSR_VERSION_BUFFER_SIZE];
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE];
    init_comm_fn init = MSR_InitComm;
    int result = MSR_GetDLL_Ver(version);
    if (init("COM1", 9600) == 1) {
        result += MSR_Get_Firmware_Version(firmware) == MSR_OK;
        MSR_ExitComm();
    }
    return result;
}

/* The links, declared in tolvex_link.h, come with "tolvex.h". */
int link_use(void);

int link_use(void) {
    tolvex_link* link = 0;
    char error[64];
    const int r = tolvex_open("auto", 9600, &link, error, (int)sizeof error);
    if (r == MSR_OK)
        tolvex_close(link);
    return r == TOLVEX_NO_DEVICE;
}
