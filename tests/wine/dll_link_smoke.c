/*
 * An application linked against the import library (libquorix.dll.a) with the
 * public header's declaration, as opposed to one that looks the export up at
 * run time. The library version record is served before initialisation.
 */
#include <stdio.h>
#include <string.h>

#include "quorix/quorix.h"

int main(void) {
    char version[28];
    memset(version, 0xAA, sizeof version);
    QX_CMD_PACKET p;
    memset(&p, 0, sizeof p);
    p.cmdType = QX_SYSTEM_CMD_TYPE;
    p.cmd = QX_SYS_GET_LIB_VERSION;
    p.dataSize = sizeof version;
    p.pData = version;
    uint32_t rv = ProcessLibCommand(&p);
    static const char kFields[7][4] = {"07.", "38", "06.", "01", "00.", "00", "00"};
    if (rv != QX_SUCCESS || memcmp(version, kFields, sizeof kFields) != 0) {
        printf("FAIL: system command 12 returned 0x%x, record %.3s%.3s%.3s%.3s\n", rv, version,
               version + 4, version + 8, version + 12);
        return 1;
    }
    /* Anything but the gate's few packets is refused before initialisation. */
    p.cmd = QX_SYS_GET_CTRL_LIST;
    rv = ProcessLibCommand(&p);
    if (rv != QX_ERR_LIB_NOT_READY) {
        printf("FAIL: system command 3 before initialise returned 0x%x\n", rv);
        return 1;
    }
    printf("PASS\n");
    return 0;
}
