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
