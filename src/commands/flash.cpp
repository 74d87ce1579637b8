#include "commands/flash.h"

#include "common/bytes.h"
#include "diag/debug.h"
#include "transport/dcmd.h"

namespace qx {

namespace {

uint32_t SendNoData(uint32_t ctrlId, uint32_t opcode, const uint8_t* mbox, size_t mboxLen) {
    QX_DCMD_REQUEST r = MakeDcmd(opcode, QX_DCMD_DIR_NONE, 0, nullptr);
    // There is no bound check here, so mboxLen must fit the mailbox. With a length of 0 mbox is
    // never read, which lets CloseFlash pass null.
    for (size_t i = 0; i < mboxLen; ++i) r.mbox[i] = mbox[i];
    return SendDCMD(ctrlId, &r);
}

}  // namespace

uint32_t OpenFlash(uint32_t ctrlId, uint32_t imageSize) {
    uint8_t mbox[4];
    PutU32(mbox, imageSize);
    return SendNoData(ctrlId, QX_OP_FLASH_OPEN, mbox, sizeof mbox);
}

uint32_t DownloadFlash(uint32_t ctrlId, uint32_t imageSize, const void* image) {
    if (imageSize < kFlashPieceSize) return QX_ERR_FW_IMAGE_TOO_SMALL;
    // 64-bit so that the rounding up cannot wrap for images near 4 GiB.
    const uint64_t pieces = (static_cast<uint64_t>(imageSize) + kFlashPieceSize - 1) / kFlashPieceSize;
    // The request only reads through pData for a transfer to the controller.
    auto* bytes = static_cast<uint8_t*>(const_cast<void*>(image));
    for (uint64_t i = 0; i < pieces; ++i) {
        DebugLog(INFO, "%s: FW piece 0x%x of 0x%x", "DownloadFlash", static_cast<uint32_t>(i),
                 static_cast<uint32_t>(pieces));
        const uint32_t offset = static_cast<uint32_t>(i * kFlashPieceSize);
        const uint32_t remaining = imageSize - offset;
        const uint32_t length = remaining < kFlashPieceSize ? remaining : kFlashPieceSize;
        QX_DCMD_REQUEST r = MakeDcmd(QX_OP_FLASH_DOWNLOAD, QX_DCMD_DIR_TO_CTRL, length,
                                     bytes != nullptr ? bytes + offset : nullptr);
        PutU32(r.mbox, offset);
        const uint32_t rv = SendDCMD(ctrlId, &r);
        if (rv != 0) return rv;
    }
    return 0;
}

uint32_t ActualFlash(uint32_t ctrlId, uint8_t option) {
    const uint8_t mbox[1] = {option};
    return SendNoData(ctrlId, QX_OP_FLASH_PROGRAM, mbox, sizeof mbox);
}

uint32_t CloseFlash(uint32_t ctrlId) { return SendNoData(ctrlId, QX_OP_FLASH_CLOSE, nullptr, 0); }

uint32_t QX_FlashCtrlFirmware(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_FlashCtrlFirmware";
    uint32_t rv = OpenFlash(p->ctrlId, p->dataSize);
    // No session was opened, so this path returns without a close.
    if (rv != 0) {
        DebugLog(ERR, "%s: OpenFlash failed! ret val 0x%x", fn, rv);
        return rv;
    }
    rv = DownloadFlash(p->ctrlId, p->dataSize, p->pData);
    if (rv != 0) {
        DebugLog(ERR, "%s: DownloadFlash failed! ret val 0x%x", fn, rv);
    } else {
        rv = ActualFlash(p->ctrlId, p->cmdParam2);
        // Success returns here without sending CloseFlash.
        if (rv == 0) return 0;
        DebugLog(ERR, "%s: ActualFlash failed! ret val 0x%x", fn, rv);
    }
    // The firmware holds the flash session open until told otherwise.
    const uint32_t closeRv = CloseFlash(p->ctrlId);
    if (closeRv != 0) DebugLog(ERR, "%s: CloseFlash failed! ret val 0x%x", fn, closeRv);
    // The caller gets the status of the step that failed; a close failure is only logged and never
    // replaces it.
    return rv;
}

}  // namespace qx
