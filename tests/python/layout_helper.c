/* Prints sizes and offsets of the public headers as the C compiler lays them
 * out, one "name value" line each, for the Python binding's layout test. */
#include <stddef.h>
#include <stdio.h>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

/* The cast makes the variadic argument match %lu whatever integer type the value has: size_t from
   sizeof and offsetof, or the type of a header constant. */
#define SHOW(name, value) printf("%s %lu\n", name, (unsigned long)(value))

int main(void) {
    /* Sizes and offsets of structures include the padding and pointer width of the ABI this
       program is built for, so they can be compared only with a binding that runs under the same
       ABI. */
    SHOW("packet.size", sizeof(QX_CMD_PACKET));
    SHOW("packet.cmdType", offsetof(QX_CMD_PACKET, cmdType));
    SHOW("packet.cmd", offsetof(QX_CMD_PACKET, cmd));
    SHOW("packet.extSupport", offsetof(QX_CMD_PACKET, extSupport));
    SHOW("packet.ctrlId", offsetof(QX_CMD_PACKET, ctrlId));
    SHOW("packet.ref", offsetof(QX_CMD_PACKET, ref));
    SHOW("packet.cmdParam", offsetof(QX_CMD_PACKET, cmdParam));
    SHOW("packet.cmdParam2", offsetof(QX_CMD_PACKET, cmdParam2));
    SHOW("packet.dataSize", offsetof(QX_CMD_PACKET, dataSize));
    SHOW("packet.pData", offsetof(QX_CMD_PACKET, pData));
    /* Nested members are measured from the start of QX_CMD_REF, not of the packet. The place in
       the packet is this value plus packet.ref: targetId at 2 with ref at 8 gives packet byte 10. */
    SHOW("ref.pd.seqNum", offsetof(QX_CMD_REF, pd.seqNum));
    SHOW("ref.ld.targetId", offsetof(QX_CMD_REF, ld.targetId));
    SHOW("ctrlList.size", sizeof(QX_CTRL_LIST));
    SHOW("ctrlList.ctrlId", offsetof(QX_CTRL_LIST, ctrlId));
    SHOW("libVersion.size", sizeof(QX_LIB_VERSION));
    SHOW("regInput.size", sizeof(QX_REG_AEN_INPUT));
    SHOW("regInput.regAenInfo", offsetof(QX_REG_AEN_INPUT, regAenInfo));
    /* This is a size, although it stands between two offsets of the enclosing structure. */
    SHOW("regInput.entry", sizeof(QX_REG_AEN_INFO));
    /* The printed name is the key a reader looks up, and it need not equal the C member: here
       callback stands for pfnAenCallback. */
    SHOW("regInput.callback", offsetof(QX_REG_AEN_INPUT, pfnAenCallback));
    SHOW("regOutput.size", sizeof(QX_REG_AEN_OUTPUT));
    SHOW("regOutput.regId", offsetof(QX_REG_AEN_OUTPUT, regId));
    SHOW("aenEvent.size", sizeof(QX_AEN_EVENT));
    SHOW("aenEvent.ctrlId", offsetof(QX_AEN_EVENT, ctrlId));
    SHOW("aenEvent.regId", offsetof(QX_AEN_EVENT, regId));
    SHOW("aenEvent.event", offsetof(QX_AEN_EVENT, event));
    SHOW("ctrlHealth.size", sizeof(QX_CTRL_HEALTH));
    SHOW("ctrlHealth.pdGood", offsetof(QX_CTRL_HEALTH, pdGood));
    SHOW("ctrlHealth.enclCount", offsetof(QX_CTRL_HEALTH, enclCount));
    SHOW("ctrlHealth.encl", offsetof(QX_CTRL_HEALTH, encl));
    SHOW("ctrlHealth.bbuPresent", offsetof(QX_CTRL_HEALTH, bbuPresent));
    SHOW("ctrlHealth.bbuStatus", offsetof(QX_CTRL_HEALTH, bbuStatus));
    SHOW("enclHealth.size", sizeof(QX_ENCL_HEALTH));
    SHOW("enclHealth.cooling", offsetof(QX_ENCL_HEALTH, cooling));
    SHOW("systemHealth.size", sizeof(QX_SYSTEM_HEALTH));
    SHOW("systemHealth.ctrl", offsetof(QX_SYSTEM_HEALTH, ctrl));
    /* From here on the values are header constants instead of sizeof or offsetof results. They
       describe records addressed as plain bytes, so the compiler's padding has no part in them. */
    SHOW("ctrlInfo.size", QX_CTRL_INFO_SIZE);
    SHOW("ctrlInfo.bbuPresent", QX_CI_OFF_BBU_PRESENT);
    SHOW("ctrlInfo.imageTable", QX_CI_OFF_IMAGE_TABLE);
    SHOW("pdList.size", QX_PD_LIST_SIZE);
    /* This is the distance between neighbouring entries: entry i starts i times this many bytes
       after the first one. */
    SHOW("pdList.entry", QX_PD_LIST_ENTRY_SIZE);
    SHOW("pdInfo.size", QX_PD_INFO_SIZE);
    SHOW("pdInfo.fwState", QX_PD_INFO_OFF_FW_STATE);
    SHOW("pdInfo.coercedSize", QX_PD_INFO_OFF_COERCED_SIZE);
    SHOW("ldList.size", QX_LD_LIST_SIZE);
    SHOW("ldList.entry", QX_LD_LIST_ENTRY_SIZE);
    SHOW("ldInfo.size", QX_LD_INFO_SIZE);
    SHOW("ldInfo.state", QX_LD_INFO_OFF_STATE);
    SHOW("ldInfo.name", QX_LD_INFO_OFF_NAME);
    SHOW("bbu.size", QX_BBU_STATUS_SIZE);
    SHOW("bbu.chargePct", QX_BBU_OFF_CHARGE_PCT);
    SHOW("evt.size", QX_EVT_DET_SIZE);
    SHOW("evt.text", QX_EVT_OFF_TEXT);
    SHOW("evtSeqInfo.size", QX_EVT_SEQ_INFO_SIZE);
    SHOW("evtSeqInfo.oldest", QX_EVT_SI_OFF_OLDEST);
    return 0;
}
