/*
 * The public headers compiled as strict C11: every size and offset of
 * quorix.h that applications rely on, and every command code, checked at run
 * time. Returns the number of mismatches.
 */
#include <stddef.h>
#include <stdio.h>

/* The records header first: it defines the record sizes only where quorix.h
 * has not, so quorix.h then redefines them, which C accepts only when both
 * headers give the same values. */
#include "quorix/quorix_records.h"
#include "quorix/quorix.h"

/* Compares the compiled size and offset of public records with fixed numbers and reports each
   difference. The SIZE and OFF macros turn a type or member into a labelled call of check(), while
   direct calls cover what they cannot express, such as the width of a member, an array's entry
   count or a constant. check() adds mismatches to the shared counter below and never stops the
   run, so one run lists them all. main() then prints a summary and returns the counter, so zero
   means the layout matches. */
static int failures = 0;

static void check(const char* what, size_t got, size_t want) {
    if (got != want) {
        fprintf(stderr, "%s: %lu, expected %lu\n", what, (unsigned long)got, (unsigned long)want);
        ++failures;
    }
}

#define SIZE(type, want) check("sizeof(" #type ")", sizeof(type), (want))
#define OFF(type, member, want) check("offsetof(" #type ", " #member ")", offsetof(type, member), (want))

/* Command types and codes, numbered as the interface's tables number them. */
#define CODE(name, want) {#name, (long)(name), (want)}
static const struct { const char* name; long got, want; } kCodes[] = {
    CODE(QX_SYSTEM_CMD_TYPE, 0), CODE(QX_CTRL_CMD_TYPE, 1), CODE(QX_PD_CMD_TYPE, 2), CODE(QX_LD_CMD_TYPE, 3),
    CODE(QX_CONFIG_CMD_TYPE, 4), CODE(QX_BBU_CMD_TYPE, 5), CODE(QX_PASSTHRU_CMD_TYPE, 6),
    CODE(QX_EVENT_CMD_TYPE, 7), CODE(QX_ENCL_CMD_TYPE, 8), CODE(QX_RESERVED_CMD_TYPE, 9),
    /* System commands */
    CODE(QX_SYS_INIT_LIB, 0), CODE(QX_SYS_REGISTER_AEN, 1), CODE(QX_SYS_UNREGISTER_AEN, 2),
    CODE(QX_SYS_GET_CTRL_LIST, 3), CODE(QX_SYS_GET_VERSION_SHORT, 4), CODE(QX_SYS_GET_HEALTH, 5),
    CODE(QX_SYS_GET_LIB_PARAMS, 6), CODE(QX_SYS_SET_LIB_PARAMS, 7), CODE(QX_SYS_GET_PARTITIONS, 8),
    CODE(QX_SYS_CLEANUP, 9), CODE(QX_SYS_RESERVED_10, 10), CODE(QX_SYS_RESERVED_11, 11),
    CODE(QX_SYS_GET_LIB_VERSION, 12), CODE(QX_SYSTEM_CMD_COUNT, 13),
    /* Controller commands */
    CODE(QX_CTRL_GET_INFO, 0), CODE(QX_CTRL_GET_0102, 1), CODE(QX_CTRL_SET_0102, 2), CODE(QX_CTRL_FLASH_FW, 3),
    CODE(QX_CTRL_GET_PD_LIST, 4), CODE(QX_CTRL_GET_ENCL_LIST, 5), CODE(QX_CTRL_GET_TOPOLOGY, 6),
    CODE(QX_CTRL_GET_0103, 7), CODE(QX_CTRL_RUN_0103_2, 8), CODE(QX_CTRL_RUN_0103_3, 9),
    CODE(QX_CTRL_RUN_0103_4, 10), CODE(QX_CTRL_GET_PCI_INFO, 11), CODE(QX_CTRL_GET_LD_DISTRIBUTION, 12),
    CODE(QX_CTRL_GET_LD_LIST, 13), CODE(QX_CTRL_GET_0107_1, 14), CODE(QX_CTRL_GET_0107_2, 15),
    CODE(QX_CTRL_SET_0107_3, 16), CODE(QX_CTRL_RUN_0107_4, 17), CODE(QX_CTRL_RUN_0107_5, 18),
    CODE(QX_CTRL_GET_DRIVER_INFO, 19), CODE(QX_CTRL_GET_HEALTH, 20), CODE(QX_CTRL_GET_PD_DISTRIBUTION, 21),
    CODE(QX_CTRL_RUN_0112, 22), CODE(QX_CTRL_GET_ALL_LD_ALLOWED_OPS, 23), CODE(QX_CTRL_RESERVED_24, 24),
    CODE(QX_CTRL_GET_EXT_PD_DISTRIBUTION, 25), CODE(QX_CTRL_RUN_0105, 26), CODE(QX_CTRL_CMD_COUNT, 27),
    /* Physical-drive commands */
    CODE(QX_PD_GET_INFO, 0), CODE(QX_PD_SET_STATE_24, 1), CODE(QX_PD_SET_STATE_16, 2), CODE(QX_PD_RUN_0208_2, 3),
    CODE(QX_PD_RUN_0208_1, 4), CODE(QX_PD_RUN_0204_1, 5), CODE(QX_PD_RUN_0204_2, 6), CODE(QX_PD_GET_0206, 7),
    CODE(QX_PD_RUN_0207_1, 8), CODE(QX_PD_RUN_0207_2, 9), CODE(QX_PD_SEND_0404, 10), CODE(QX_PD_SEND_0404_DATA, 11),
    CODE(QX_PD_GET_SPARE, 12), CODE(QX_PD_RUN_0405, 13), CODE(QX_PD_RUN_0209_1, 14), CODE(QX_PD_RUN_0209_2, 15),
    CODE(QX_PD_GET_LDS, 16), CODE(QX_PD_RUN_0205_1, 17), CODE(QX_PD_RUN_0205_2, 18), CODE(QX_PD_SET_STATE, 19),
    CODE(QX_PD_GET_ALLOWED_OPS, 20), CODE(QX_PD_SEND_0404_RAW, 21), CODE(QX_PD_CMD_COUNT, 22),
    /* Logical-drive commands */
    CODE(QX_LD_GET_INFO, 0), CODE(QX_LD_GET_0303, 1), CODE(QX_LD_SET_0304, 2), CODE(QX_LD_RUN_0309, 3),
    CODE(QX_LD_RUN_030A_1, 4), CODE(QX_LD_RUN_030A_2, 5), CODE(QX_LD_RUN_0305_1, 6), CODE(QX_LD_RUN_0305_2, 7),
    CODE(QX_LD_GET_0308, 8), CODE(QX_LD_RUN_0306_1, 9), CODE(QX_LD_RUN_0306_2, 10), CODE(QX_LD_GET_PDS, 11),
    CODE(QX_LD_SET_0307, 12), CODE(QX_LD_GET_0307, 13), CODE(QX_LD_GET_ALLOWED_OPS, 14), CODE(QX_LD_CMD_COUNT, 15),
    /* Configuration commands */
    CODE(QX_CFG_GET_CONFIG, 0), CODE(QX_CFG_SET_CONFIG, 1), CODE(QX_CFG_RUN_0403, 2), CODE(QX_CFG_GET_0406_1, 3),
    CODE(QX_CFG_GET_0406_2, 4), CODE(QX_CFG_GET_0406_3, 5), CODE(QX_CFG_IMPORT_FOREIGN, 6),
    CODE(QX_CFG_RUN_0406_5, 7), CODE(QX_CFG_GET_ARRAY_INFO, 8), CODE(QX_CFG_GET_ALLOWED_OPS, 9),
    CODE(QX_CFG_SET_0406, 10), CODE(QX_CONFIG_CMD_COUNT, 11),
    /* Battery commands */
    CODE(QX_BBU_GET_STATUS, 0), CODE(QX_BBU_GET_0502, 1), CODE(QX_BBU_GET_0503, 2), CODE(QX_BBU_RUN_0504, 3),
    CODE(QX_BBU_GET_0505, 4), CODE(QX_BBU_SET_0505, 5), CODE(QX_BBU_RUN_0506, 6), CODE(QX_BBU_CMD_COUNT, 7),
    /* Pass-through commands */
    CODE(QX_PT_SCSI, 0), CODE(QX_PT_SMP, 1), CODE(QX_PT_STP, 2), CODE(QX_PT_DCMD, 3), CODE(QX_PT_NVME, 4),
    CODE(QX_PT_SMP_EXT, 5), CODE(QX_PT_ISTWI, 6), CODE(QX_PASSTHRU_CMD_COUNT, 7),
    /* Event commands */
    CODE(QX_EVT_GET_SEQ_INFO, 0), CODE(QX_EVT_GET_EVENTS, 1), CODE(QX_EVT_RUN_0104_2, 2),
    CODE(QX_EVENT_CMD_COUNT, 3),
    /* Enclosure commands */
    CODE(QX_ENCL_GET_CONFIG, 0), CODE(QX_ENCL_GET_STATUS, 1), CODE(QX_ENCL_SET_ELEMENT, 2),
    CODE(QX_ENCL_RUN_0902, 3), CODE(QX_ENCL_SHUTDOWN, 4), CODE(QX_ENCL_GET_STATUS_EX, 5),
    CODE(QX_ENCL_GET_ELEMENT, 6), CODE(QX_ENCL_CMD_COUNT, 7),
};

int main(void) {
    size_t i;
    QX_CMD_PACKET packet;
    QX_CMD_REF ref;
    QX_CMD_PARAM param;

    SIZE(void*, 8);

    /* The command packet, 40 bytes. */
    SIZE(QX_CMD_PACKET, 40);
    OFF(QX_CMD_PACKET, cmdType, 0);
    OFF(QX_CMD_PACKET, cmd, 1);
    OFF(QX_CMD_PACKET, extSupport, 2);
    OFF(QX_CMD_PACKET, reserved, 3);
    OFF(QX_CMD_PACKET, ctrlId, 4);
    OFF(QX_CMD_PACKET, ref, 8);
    OFF(QX_CMD_PACKET, cmdParam, 16);
    OFF(QX_CMD_PACKET, cmdParam2, 24);
    OFF(QX_CMD_PACKET, reserved2, 25);
    OFF(QX_CMD_PACKET, dataSize, 28);
    OFF(QX_CMD_PACKET, pData, 32);
    check("sizeof(packet.reserved2)", sizeof packet.reserved2, 3);

    /* Bytes 8..15: the object references. */
    SIZE(QX_CMD_REF, 8);
    OFF(QX_CMD_REF, pd.deviceId, 0);
    OFF(QX_CMD_REF, pd.seqNum, 2);
    OFF(QX_CMD_REF, ld.seqNum, 0);
    OFF(QX_CMD_REF, ld.targetId, 2);
    OFF(QX_CMD_REF, evt.seqNum, 0);
    OFF(QX_CMD_REF, cfg.index, 0);
    OFF(QX_CMD_REF, encl.deviceId, 0);
    check("sizeof(ref.pd.deviceId)", sizeof ref.pd.deviceId, 2);
    check("sizeof(ref.ld.targetId)", sizeof ref.ld.targetId, 1);
    check("sizeof(ref.evt.seqNum)", sizeof ref.evt.seqNum, 4);

    /* Bytes 16..23: the parameter, read at several widths. */
    SIZE(QX_CMD_PARAM, 8);
    OFF(QX_CMD_PARAM, u8, 0);
    OFF(QX_CMD_PARAM, u16, 0);
    OFF(QX_CMD_PARAM, u32, 0);
    OFF(QX_CMD_PARAM, u64, 0);
    OFF(QX_CMD_PARAM, ptr, 0);
    check("param.u8[1] - param.u8", (size_t)((char*)&param.u8[1] - (char*)&param), 1);
    check("param.u16[1] - param.u16", (size_t)((char*)&param.u16[1] - (char*)&param), 2);
    check("sizeof(param.ptr)", sizeof param.ptr, 8);

    /* Direct-command request, packed, 36 bytes. */
    SIZE(QX_DCMD_REQUEST, 36);
    OFF(QX_DCMD_REQUEST, dataTransferLength, 0);
    OFF(QX_DCMD_REQUEST, opcode, 4);
    OFF(QX_DCMD_REQUEST, controlCode, 8);
    OFF(QX_DCMD_REQUEST, dataDirection, 12);
    OFF(QX_DCMD_REQUEST, reserved, 13);
    OFF(QX_DCMD_REQUEST, mbox, 16);
    OFF(QX_DCMD_REQUEST, pData, 28);
    check("QX_DCMD_MBOX_SIZE", QX_DCMD_MBOX_SIZE, 12);

    /* Controller list. */
    SIZE(QX_CTRL_LIST, 260);
    check("QX_CTRL_LIST_SIZE", QX_CTRL_LIST_SIZE, sizeof(QX_CTRL_LIST));
    OFF(QX_CTRL_LIST, count, 0);
    OFF(QX_CTRL_LIST, reserved, 2);
    OFF(QX_CTRL_LIST, ctrlId, 4);
    check("QX_MAX_CTRL_TABLE", QX_MAX_CTRL_TABLE, 64);

    /* Library parameters, packed, 2569 bytes. */
    SIZE(QX_LIB_PARAMS, 2569);
    check("QX_LIB_PARAMS_SIZE", QX_LIB_PARAMS_SIZE, sizeof(QX_LIB_PARAMS));
    OFF(QX_LIB_PARAMS, debugLevel, 0);
    OFF(QX_LIB_PARAMS, flags, 1);
    OFF(QX_LIB_PARAMS, oobPollInterval, 2);
    OFF(QX_LIB_PARAMS, oobMaxWriteSize, 3);
    OFF(QX_LIB_PARAMS, oobMaxReadSize, 4);
    OFF(QX_LIB_PARAMS, oobMaxReadWriteSize, 5);
    OFF(QX_LIB_PARAMS, reserved1, 6);
    OFF(QX_LIB_PARAMS, logDir, 9);
    OFF(QX_LIB_PARAMS, reserved2, 1033);
    OFF(QX_LIB_PARAMS, disableLog, 2089);
    OFF(QX_LIB_PARAMS, reserved3, 2090);

    /* Version records. */
    SIZE(QX_VERSION_SHORT, 15);
    OFF(QX_VERSION_SHORT, major, 0);
    OFF(QX_VERSION_SHORT, minor, 7);
    SIZE(QX_LIB_VERSION, 28);
    OFF(QX_LIB_VERSION, field, 0);
    check("sizeof(QX_LIB_VERSION field)", sizeof(((QX_LIB_VERSION*)0)->field[0]), 4);

    /* Record of drive commands 10, 11 and 21. */
    SIZE(QX_PD_0404_RECORD, 40);
    OFF(QX_PD_0404_RECORD, deviceId, 0);
    OFF(QX_PD_0404_RECORD, seqNum, 2);
    OFF(QX_PD_0404_RECORD, flags, 4);
    OFF(QX_PD_0404_RECORD, reserved, 5);
    OFF(QX_PD_0404_RECORD, length, 7);
    OFF(QX_PD_0404_RECORD, data, 8);

    /* Records built from the configuration (quorix_records.h). */
    SIZE(QX_FREE_SEGMENT, 16);
    OFF(QX_FREE_SEGMENT, startBlock, 0);
    OFF(QX_FREE_SEGMENT, numBlocks, 8);
    SIZE(QX_ARRAY_LD_ENTRY, 24);
    OFF(QX_ARRAY_LD_ENTRY, targetId, 0);
    OFF(QX_ARRAY_LD_ENTRY, raidLevel, 1);
    OFF(QX_ARRAY_LD_ENTRY, startBlock, 8);
    OFF(QX_ARRAY_LD_ENTRY, numBlocks, 16);
    /* Enclosure and health records. */
    SIZE(QX_ENCL_CONFIG, 2048);
    OFF(QX_ENCL_CONFIG, length, 0);
    OFF(QX_ENCL_CONFIG, vendorSpecificLen, 4);
    OFF(QX_ENCL_CONFIG, typeHdrLen, 8);
    OFF(QX_ENCL_CONFIG, typeTextLen, 12);
    OFF(QX_ENCL_CONFIG, pageHeader, 16);
    OFF(QX_ENCL_CONFIG, body, 24);
    SIZE(QX_ENCL_STATUS_ENTRY, 8);
    OFF(QX_ENCL_STATUS_ENTRY, statusCode, 4);
    SIZE(QX_ENCL_STATUS, 28);
    OFF(QX_ENCL_STATUS, slotCount, 4);
    OFF(QX_ENCL_STATUS, psCount, 8);
    OFF(QX_ENCL_STATUS, fanCount, 12);
    OFF(QX_ENCL_STATUS, tempCount, 16);
    OFF(QX_ENCL_STATUS, alarmCount, 20);
    OFF(QX_ENCL_STATUS, escCount, 24);
    SIZE(QX_ENCL_STATUS_EX, 132);
    OFF(QX_ENCL_STATUS_EX, count, 6);
    OFF(QX_ENCL_STATUS_EX, reserved2, 31);
    SIZE(QX_ENCL_ELEMENT_THRESHOLDS, 32);
    OFF(QX_ENCL_ELEMENT_THRESHOLDS, highWarning, 0);
    OFF(QX_ENCL_ELEMENT_THRESHOLDS, lowWarning, 1);
    OFF(QX_ENCL_ELEMENT_THRESHOLDS, highCritical, 2);
    OFF(QX_ENCL_ELEMENT_THRESHOLDS, lowCritical, 3);
    SIZE(QX_ENCL_HEALTH, 64);
    OFF(QX_ENCL_HEALTH, cooling, 16);
    OFF(QX_ENCL_HEALTH, temperature, 32);
    OFF(QX_ENCL_HEALTH, escElectronics, 48);
    SIZE(QX_CTRL_HEALTH, 2070);
    OFF(QX_CTRL_HEALTH, ldDegraded, 2);
    OFF(QX_CTRL_HEALTH, ldOffline, 4);
    OFF(QX_CTRL_HEALTH, pdGood, 8);
    OFF(QX_CTRL_HEALTH, pdCritical, 10);
    OFF(QX_CTRL_HEALTH, pdFailed, 12);
    OFF(QX_CTRL_HEALTH, enclCount, 14);
    OFF(QX_CTRL_HEALTH, encl, 16);
    OFF(QX_CTRL_HEALTH, bbuPresent, 2064);
    OFF(QX_CTRL_HEALTH, bbuStatus, 2066);
    OFF(QX_CTRL_HEALTH, counter1494, 2068);
    SIZE(QX_SYSTEM_HEALTH, 132484);
    OFF(QX_SYSTEM_HEALTH, ctrl, 4);

    SIZE(QX_ARRAY_INFO, 6976);
    OFF(QX_ARRAY_INFO, array, 0);
    OFF(QX_ARRAY_INFO, rawCapacity, 288);
    OFF(QX_ARRAY_INFO, usedCapacity, 296);
    OFF(QX_ARRAY_INFO, reserved1, 304);
    OFF(QX_ARRAY_INFO, freeCount, 308);
    OFF(QX_ARRAY_INFO, free, 312);
    OFF(QX_ARRAY_INFO, reserved2, 824);
    OFF(QX_ARRAY_INFO, ldCount, 828);
    OFF(QX_ARRAY_INFO, ld, 832);
    check("QX_ARRAY_INFO free entries", sizeof(((QX_ARRAY_INFO*)0)->free) / sizeof(QX_FREE_SEGMENT), 32);
    check("QX_ARRAY_INFO ld entries", sizeof(((QX_ARRAY_INFO*)0)->ld) / sizeof(QX_ARRAY_LD_ENTRY), 256);
    SIZE(QX_LD_OF_PD_LIST, 260);
    OFF(QX_LD_OF_PD_LIST, targetId, 4);
    SIZE(QX_PD_OF_LD_LIST, 516);
    OFF(QX_PD_OF_LD_LIST, deviceId, 4);
    SIZE(QX_REBUILD_LIST, 512);
    SIZE(QX_LD_ALLOWED_OPS_ENTRY, 8);
    OFF(QX_LD_ALLOWED_OPS_ENTRY, allowedOps, 4);
    SIZE(QX_ALL_LD_ALLOWED_OPS, 2052);
    OFF(QX_ALL_LD_ALLOWED_OPS, entry, 4);
    /* Pass-through request records, packed. */
    SIZE(QX_DCDB_REQUEST, 64);
    check("QX_DCDB_REQUEST_SIZE", QX_DCDB_REQUEST_SIZE, 64);
    OFF(QX_DCDB_REQUEST, targetId, 0);
    OFF(QX_DCDB_REQUEST, targetIsPd, 2);
    OFF(QX_DCDB_REQUEST, lun, 3);
    OFF(QX_DCDB_REQUEST, dataDirection, 4);
    OFF(QX_DCDB_REQUEST, reserved, 5);
    OFF(QX_DCDB_REQUEST, timeout, 8);
    OFF(QX_DCDB_REQUEST, scsiStatus, 10);
    OFF(QX_DCDB_REQUEST, cdbLength, 11);
    OFF(QX_DCDB_REQUEST, cdb, 12);
    OFF(QX_DCDB_REQUEST, senseData, 28);
    OFF(QX_DCDB_REQUEST, dataSize, 60);
    check("sizeof(QX_DCDB_REQUEST cdb)", sizeof(((QX_DCDB_REQUEST*)0)->cdb), 16);
    check("sizeof(QX_DCDB_REQUEST senseData)", sizeof(((QX_DCDB_REQUEST*)0)->senseData), 32);

    SIZE(QX_SMP_REQUEST, 24);
    check("QX_SMP_REQUEST_SIZE", QX_SMP_REQUEST_SIZE, 24);
    OFF(QX_SMP_REQUEST, sasAddress, 0);
    OFF(QX_SMP_REQUEST, dataDirection, 8);
    OFF(QX_SMP_REQUEST, smpStatus, 9);
    OFF(QX_SMP_REQUEST, timeout, 10);
    OFF(QX_SMP_REQUEST, reserved, 12);
    OFF(QX_SMP_REQUEST, responseLen, 16);
    OFF(QX_SMP_REQUEST, requestLen, 20);

    SIZE(QX_SMP_REQUEST_EXT, 24);
    OFF(QX_SMP_REQUEST_EXT, sasAddress, 0);
    OFF(QX_SMP_REQUEST_EXT, timeout, 8);
    OFF(QX_SMP_REQUEST_EXT, dataDirection, 10);
    OFF(QX_SMP_REQUEST_EXT, smpStatus, 11);
    OFF(QX_SMP_REQUEST_EXT, phyIdentifier, 12);
    OFF(QX_SMP_REQUEST_EXT, reserved, 13);
    OFF(QX_SMP_REQUEST_EXT, responseLen, 16);
    OFF(QX_SMP_REQUEST_EXT, requestLen, 20);

    SIZE(QX_STP_REQUEST, 40);
    check("QX_STP_REQUEST_SIZE", QX_STP_REQUEST_SIZE, 40);
    OFF(QX_STP_REQUEST, target, 0);
    OFF(QX_STP_REQUEST, dataDirection, 1);
    OFF(QX_STP_REQUEST, timeout, 2);
    OFF(QX_STP_REQUEST, stpFlags, 4);
    OFF(QX_STP_REQUEST, fis, 8);
    OFF(QX_STP_REQUEST, status, 28);
    OFF(QX_STP_REQUEST, reserved, 29);
    OFF(QX_STP_REQUEST, fisResponseLen, 32);
    OFF(QX_STP_REQUEST, dataLen, 36);
    check("sizeof(QX_STP_REQUEST fis)", sizeof(((QX_STP_REQUEST*)0)->fis), 20);

    SIZE(QX_NVME_REQUEST, 228);
    check("QX_NVME_REQUEST_SIZE", QX_NVME_REQUEST_SIZE, 228);
    OFF(QX_NVME_REQUEST, deviceId, 0);
    OFF(QX_NVME_REQUEST, dataDirection, 2);
    OFF(QX_NVME_REQUEST, reserved, 3);
    OFF(QX_NVME_REQUEST, timeout, 6);
    OFF(QX_NVME_REQUEST, encapsulatedCmdLength, 8);
    OFF(QX_NVME_REQUEST, encapsulatedCmd, 10);
    OFF(QX_NVME_REQUEST, controlWord, 138);
    OFF(QX_NVME_REQUEST, errorResponseAllocationLength, 140);
    OFF(QX_NVME_REQUEST, errorResponseData, 142);
    OFF(QX_NVME_REQUEST, reserved2, 174);
    OFF(QX_NVME_REQUEST, NVMeEncapErrorReply, 176);
    OFF(QX_NVME_REQUEST, dataSize, 224);
    check("QX_NVME_MAX_CMD_LENGTH", QX_NVME_MAX_CMD_LENGTH, 128);
    check("QX_NVME_MAX_ERR_RSP_LENGTH", QX_NVME_MAX_ERR_RSP_LENGTH, 32);

    SIZE(QX_ISTWI_REQUEST, 128);
    check("QX_ISTWI_REQUEST_SIZE", QX_ISTWI_REQUEST_SIZE, 128);
    OFF(QX_ISTWI_REQUEST, timeout, 4);
    OFF(QX_ISTWI_REQUEST, msgFlags, 8);
    OFF(QX_ISTWI_REQUEST, deviceIndex, 9);
    OFF(QX_ISTWI_REQUEST, Action, 10);
    OFF(QX_ISTWI_REQUEST, busFlags, 11);
    OFF(QX_ISTWI_REQUEST, TxDataLength, 12);
    OFF(QX_ISTWI_REQUEST, RxDataLength, 14);
    OFF(QX_ISTWI_REQUEST, word16, 16);
    OFF(QX_ISTWI_REQUEST, word20, 20);
    OFF(QX_ISTWI_REQUEST, word24, 24);
    OFF(QX_ISTWI_REQUEST, RxDataBuffer, 32);
    OFF(QX_ISTWI_REQUEST, TxDataBuffer, 40);
    OFF(QX_ISTWI_REQUEST, IstwiStatus, 112);
    OFF(QX_ISTWI_REQUEST, IocStatus, 114);
    OFF(QX_ISTWI_REQUEST, IocLogInfo, 116);
    OFF(QX_ISTWI_REQUEST, TxDataCount, 120);
    OFF(QX_ISTWI_REQUEST, RxDataCount, 122);

    /* Event registration and the callback's record. */
    SIZE(QX_AEN_EVENT, 268);
    OFF(QX_AEN_EVENT, status, 0);
    OFF(QX_AEN_EVENT, reserved, 2);
    OFF(QX_AEN_EVENT, ctrlId, 4);
    OFF(QX_AEN_EVENT, regId, 8);
    OFF(QX_AEN_EVENT, event, 12);
    SIZE(QX_REG_AEN_INFO, 12);
    OFF(QX_REG_AEN_INFO, ctrlId, 0);
    OFF(QX_REG_AEN_INFO, classLocale, 4);
    OFF(QX_REG_AEN_INFO, evtSeqNum, 8);
    SIZE(QX_REG_AEN_INPUT, 780);
    OFF(QX_REG_AEN_INPUT, count, 0);
    OFF(QX_REG_AEN_INPUT, regAenInfo, 4);
    OFF(QX_REG_AEN_INPUT, pfnAenCallback, 772);
    SIZE(QX_REG_AEN_OUTPUT, 264);
    OFF(QX_REG_AEN_OUTPUT, regCtrlCount, 0);
    OFF(QX_REG_AEN_OUTPUT, ctrlId, 4);
    OFF(QX_REG_AEN_OUTPUT, regId, 260);
    /* Topology record (controller command 6). */
    SIZE(QX_TOPOLOGY, 200);
    OFF(QX_TOPOLOGY, recordType, 0);
    OFF(QX_TOPOLOGY, totalSize, 2);
    OFF(QX_TOPOLOGY, numCtrlPhy, 7);
    OFF(QX_TOPOLOGY, ctrlPhy, 8);
    SIZE(QX_TOPO_CTRL_PHY, 8);
    OFF(QX_TOPO_CTRL_PHY, attachedPhyId, 0);
    OFF(QX_TOPO_CTRL_PHY, attachedDeviceType, 1);
    OFF(QX_TOPO_CTRL_PHY, elemOffset, 2);
    OFF(QX_TOPO_CTRL_PHY, flags, 4);
    SIZE(QX_TOPO_EXPANDER, 16);
    OFF(QX_TOPO_EXPANDER, type, 0);
    OFF(QX_TOPO_EXPANDER, numPhy, 1);
    OFF(QX_TOPO_EXPANDER, protocolFlags, 4);
    OFF(QX_TOPO_EXPANDER, sasAddress, 8);
    SIZE(QX_TOPO_EXPANDER_PHY, 8);
    OFF(QX_TOPO_EXPANDER_PHY, attachedDeviceType, 0);
    OFF(QX_TOPO_EXPANDER_PHY, attachedPhyId, 1);
    OFF(QX_TOPO_EXPANDER_PHY, elemOffset, 4);
    SIZE(QX_TOPO_END_DEVICE, 44);
    OFF(QX_TOPO_END_DEVICE, type, 0);
    OFF(QX_TOPO_END_DEVICE, addressCount, 1);
    OFF(QX_TOPO_END_DEVICE, deviceId, 2);
    OFF(QX_TOPO_END_DEVICE, protocolFlags, 4);
    OFF(QX_TOPO_END_DEVICE, address, 12);
    check("QX_TOPO_END_DEVICE.address[1]", offsetof(QX_TOPO_END_DEVICE, address) + sizeof(QX_TOPO_PATH), 28);
    check("QX_TOPOLOGY_SIZE", QX_TOPOLOGY_SIZE, 145608);

    check("QX_CLASS_LOCALE(-2, 0xFFFF)", QX_CLASS_LOCALE(-2, 0xFFFF), 0xFE00FFFFu);
    check("QX_EVT_OFF_TEXT + QX_EVT_LEN_TEXT", QX_EVT_OFF_TEXT + QX_EVT_LEN_TEXT, 144);

    /* Host mapping records. */
    SIZE(QX_OS_DRIVE_ENTRY, 36);
    OFF(QX_OS_DRIVE_ENTRY, id, 0);
    OFF(QX_OS_DRIVE_ENTRY, osDriveNum, 4);
    OFF(QX_OS_DRIVE_ENTRY, osPathId, 8);
    OFF(QX_OS_DRIVE_ENTRY, osTargetId, 12);
    OFF(QX_OS_DRIVE_ENTRY, dev_name, 16);
    OFF(QX_OS_DRIVE_ENTRY, reserved, 32);
    SIZE(QX_OS_DRIVE_MAP, 10804);
    OFF(QX_OS_DRIVE_MAP, entry, 4);
    SIZE(QX_VPD83_ENTRY, 68);
    OFF(QX_VPD83_ENTRY, vpd83, 4);
    SIZE(QX_VPD83_MAP, 17412);
    OFF(QX_VPD83_MAP, entry, 4);
    SIZE(QX_PARTITION_ENTRY, 112);
    OFF(QX_PARTITION_ENTRY, bootOrSystem, 0);
    OFF(QX_PARTITION_ENTRY, partitionType, 1);
    OFF(QX_PARTITION_ENTRY, reserved, 2);
    OFF(QX_PARTITION_ENTRY, numBlocks, 8);
    OFF(QX_PARTITION_ENTRY, sizeMiB, 16);
    OFF(QX_PARTITION_ENTRY, typeGuid, 24);
    OFF(QX_PARTITION_ENTRY, devicePath, 40);
    SIZE(QX_PARTITION_INFO, 8);
    OFF(QX_PARTITION_INFO, partitionStyle, 0);
    OFF(QX_PARTITION_INFO, count, 4);
    check("QX_EXT_PD_MAP_SIZE", QX_EXT_PD_MAP_SIZE, 82804);

    /* The entry point has the declared type. The controlling expression of
     * _Generic is not evaluated, so nothing needs to be linked. */
    check("type of ProcessLibCommand",
          _Generic(&ProcessLibCommand, uint32_t (*)(QX_CMD_PACKET*): 1, default: 0), 1);
    (void)packet;
    (void)ref;

    for (i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
        check(kCodes[i].name, (size_t)kCodes[i].got, (size_t)kCodes[i].want);

    if (failures != 0) fprintf(stderr, "%d layout mismatches\n", failures);
    else printf("layout of quorix.h: all checks passed\n");
    return failures;
}
