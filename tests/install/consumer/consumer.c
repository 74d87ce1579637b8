/* A minimal application of the installed library: initialise, list the
 * controllers, read the library version, clean up. Valid C11 and C++11. */
#include <quorix/quorix.h>
#include <quorix/quorix_records.h>

#include <stdio.h>
#include <string.h>

/* Packs one command into a packet and returns the library's status unchanged. Zeroing first means
   the fields not set here reach the library as 0. */
static uint32_t Run(uint8_t type, uint8_t cmd, void* data, uint32_t size) {
    QX_CMD_PACKET p;
    memset(&p, 0, sizeof p);
    p.cmdType = type;
    p.cmd = cmd;
    p.dataSize = size;
    p.pData = data;
    return ProcessLibCommand(&p);
}

int main(void) {
    QX_CTRL_LIST list;
    QX_CTRL_LIST again;
    QX_LIB_VERSION version;
    uint32_t status;
    unsigned i;
    int failed = 0;

    memset(&list, 0, sizeof list);
    status = Run(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, &list, (uint32_t)sizeof list);
    if (status != QX_SUCCESS) {
        fprintf(stderr, "initialise: status 0x%x\n", (unsigned)status);
        return 1;
    }
    printf("controllers %u\n", (unsigned)list.count);
    /* The table size bounds the loop as well, so a larger count cannot index past ctrlId. The mask
       prints the low 24 bits: 0x01000002 would show as 2. */
    for (i = 0; i < list.count && i < QX_MAX_CTRL_TABLE; ++i)
        printf("controller %u\n", (unsigned)(list.ctrlId[i] & 0xFFFFFFu));

    /* Filled with 0xA5 while list began as zeros, so the memcmp matches only if the query writes
       every byte of the structure, unused entries included. */
    memset(&again, 0xA5, sizeof again);
    status = Run(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST, &again, (uint32_t)sizeof again);
    if (status != QX_SUCCESS || memcmp(&list, &again, sizeof list) != 0) {
        fprintf(stderr, "controller list: status 0x%x, %s\n", (unsigned)status,
                status == QX_SUCCESS ? "differs from the initialise list" : "failed");
        failed = 1;
    }

    memset(&version, 0, sizeof version);
    status = Run(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, &version, (uint32_t)sizeof version);
    if (status != QX_SUCCESS) {
        fprintf(stderr, "library version: status 0x%x\n", (unsigned)status);
        failed = 1;
    } else {
        printf("library ");
        /* The precision ends each field after four characters even without a terminator. */
        for (i = 0; i < 7; ++i) printf("%.4s", version.field[i]);
        printf("\n");
    }

    /* Reached even when the two queries fail, since they only set failed. */
    status = Run(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, NULL, 0);
    if (status != QX_SUCCESS) {
        fprintf(stderr, "clean-up: status 0x%x\n", (unsigned)status);
        failed = 1;
    }
    /* Finding no controller also exits with 1. */
    return failed || list.count == 0;
}
