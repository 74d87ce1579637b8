// Simulated controller firmware: the per-controller state and the registry of
// frame and opcode handlers. Opcode modules add themselves to the registry
// from their own source files (see DcmdRegistration), so serving a new opcode
// never means editing a central switch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qxsim/event_log.h"
#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

// Volumes one array may hold when the controller information says 0, and the
// count a new firmware state reports.
inline constexpr uint8_t kDefaultVolumesPerArray = 16;

// State of one controller's firmware. Not locked by itself: handlers receive
// it with the controller's lock held; tests change it through
// Controller::Edit (or Controller::Firmware before frames flow).
// Setters taking an offset throw std::out_of_range when the field does not fit
// the record: that is a mistake in the test, not hostile input.
class FirmwareState {
public:
    FirmwareState();

    // ---- Controller information record (opcode 0x01010000) --------------------
    std::span<const uint8_t> CtrlInfo() const { return ctrlInfo_; }
    FirmwareState& SetU8(size_t off, uint8_t v);
    FirmwareState& SetU16(size_t off, uint16_t v);
    FirmwareState& SetU32(size_t off, uint32_t v);
    FirmwareState& SetBytes(size_t off, std::span<const uint8_t> bytes);
    FirmwareState& SetBit32(size_t off, unsigned bit, bool on);
    uint32_t U32(size_t off) const { return Get32(ctrlInfo_, off); }

    // Capability words the library reads.
    FirmwareState& SetCapsWord1504(uint32_t v) { return SetU32(QX_CI_OFF_CAPS_1504, v); }
    FirmwareState& SetCapsWord1508(uint32_t v) { return SetU32(QX_CI_OFF_SUPPORT_FLAGS, v); }  // support flags
    FirmwareState& SetCapsWord1516(uint32_t v) { return SetU32(QX_CI_OFF_PD_OP_FLAGS, v); }  // drive operation flags
    FirmwareState& SetEnclosureEnumeration(bool on) { return SetBit32(QX_CI_OFF_CAPS_1504, QX_CI_CAPS_1504_ENCL_ENUM_BIT, on); }
    FirmwareState& SetViewSupport(bool on) { return SetBit32(QX_CI_OFF_CAPS_1504, QX_CI_CAPS_1504_VIEWS_BIT, on); }
    FirmwareState& SetExtLdAllowedOps(bool on) { return SetBit32(QX_CI_OFF_SUPPORT_FLAGS, QX_CI_SUPPORT_EXT_LD_OPS_BIT, on); }
    FirmwareState& SetExtMailboxSupport(bool on) { return SetBit32(QX_CI_OFF_EXT_MBOX, QX_CI_EXT_MBOX_BIT, on); }
    // 0 lets the library fill its own defaults.
    FirmwareState& SetVolumesPerArray(uint8_t n) { return SetU8(QX_CI_OFF_MAX_LDS_PER_ARRAY, n); }
    // The count the firmware enforces: 0 means kDefaultVolumesPerArray.
    uint8_t VolumesPerArray() const {
        const uint8_t n = Get8(ctrlInfo_, QX_CI_OFF_MAX_LDS_PER_ARRAY);
        return n ? n : kDefaultVolumesPerArray;
    }
    FirmwareState& SetByte2120(uint8_t v) { return SetU8(QX_CI_OFF_TOPOLOGY_FLAGS, v); }
    FirmwareState& SetPcieTopology(bool on);  // bit 4 of byte 2120

    // Health counters: a total followed by two subsets, for volumes (1472:
    // total, degraded, offline) and drives (1480: total, critical, failed);
    // battery presence is bit 0 of the u16 at 1456. A populated model
    // (Model()) overwrites the counters with what it holds.
    FirmwareState& SetVolumeCounters(uint16_t total, uint16_t subsetA, uint16_t subsetB);
    FirmwareState& SetDriveCounters(uint16_t total, uint16_t subsetA, uint16_t subsetB);
    FirmwareState& SetBatteryPresent(bool on);
    FirmwareState& SetCounter1494(uint16_t v) { return SetU16(QX_CI_OFF_COUNTER_1494, v); }

    // Firmware image components: u32 count at 180, 72-byte entries from 184
    // (8-character name, 32-character version). At most kMaxImageComponents are
    // added this way, so the table stays clear of the counters at 1456; a test
    // wanting a hostile count writes it with SetU32(180, n).
    static constexpr size_t kMaxImageComponents = QX_CI_IMAGE_MAX;
    FirmwareState& AddImageComponent(std::string_view name, std::string_view version);
    FirmwareState& ClearImageComponents();
    // The firmware version is the version of the first image component
    // ("APP"), created when missing.
    FirmwareState& SetFirmwareVersion(std::string_view version);
    std::string FirmwareVersion() const;
    FirmwareState& SetProductName(std::string_view name);
    FirmwareState& SetSerialNumber(std::string_view serial);
    FirmwareState& SetPackageVersion(std::string_view version);

    // The controller information as the firmware answers it: the stored
    // record with what the model implies written over it.
    std::vector<uint8_t> CtrlInfoRecord() const;
    // The same record written into `out` (cut to its size), without allocating.
    void CtrlInfoRecordInto(std::span<uint8_t> out) const;

    // Drives, volumes, battery, enclosures, flash state. The non-const
    // access is the one way to change the model: it starts a new generation
    // and keeps nothing derived from it (derived.h) until the controller
    // settles it. So take it again for each change; a reference kept across
    // frames and written through later goes unnoticed. Reading goes through
    // the const access (std::as_const), which reuses what is kept.
    Population& Model() {
        model_.derived_.Open();
        model_.fabric.Touch();  // the caller may change the fabric
        return model_;
    }
    const Population& Model() const { return model_; }
    // Called by the controller where no reference from Model() can still be
    // in use (around each frame, after an edit or a restore): what is
    // derived from the model may be kept again.
    void Settle() {
        if (model_.derived_.Keeping()) return;
        model_.fabric.Touch();
        model_.derived_.Settle();
    }

    // The firmware's event log (opcodes 0x010401xx..0x010403xx).
    EventLog& Events() { return events_; }
    const EventLog& Events() const { return events_; }

private:
    FirmwareState& PutField(size_t off, size_t len, const void* src);
    std::vector<uint8_t> ctrlInfo_;
    Population model_;
    EventLog events_;
};

// What a direct-command handler is given. `data` is the part of the IOCTL
// buffer's data area that the frame's transfer length announces, never more
// than the buffer really holds.
struct DcmdCall {
    FirmwareState& fw;
    uint32_t port;
    uint32_t opcode;
    std::span<uint8_t, kMailboxSize> mbox;  // in the frame; handlers may answer in it
    uint16_t flags;                         // frame flags (kFlagToController / kFlagFromController)
    std::span<uint8_t> data;

    bool ToController() const { return (flags & kFlagToController) != 0; }
    bool FromController() const { return (flags & kFlagFromController) != 0; }
};

// Status byte and the number of bytes returned. For reads the returned length
// lowers the frame's transfer length when it is smaller.
struct DcmdResult {
    uint8_t status = kStatusOk;
    uint32_t returned = 0;
};

using DcmdHandler = std::function<DcmdResult(DcmdCall&)>;

// Pass-through frames (SCSI, SMP, STP, NVMe, toolbox) have their own layouts
// (wire.h). Before any handler runs, the scatter-gather entries of the frame's
// layout are resolved against the IOCTL buffer as the library sent it: an
// entry outside that buffer, or an entry count that disagrees with the
// entries present, answers kStatusInvalidSgl without a handler. `areas[i]` is
// the part of the working buffer the layout's i-th entry describes (empty for
// an unused entry).
struct FrameCall {
    static constexpr size_t kMaxSges = 3;

    FirmwareState& fw;
    uint32_t port;
    std::span<uint8_t, kFrameSize> frame;
    std::span<uint8_t> data;    // the whole data area, from buffer byte 188
    std::span<uint8_t> buffer;  // the whole IOCTL buffer (working copy)
    std::array<std::span<uint8_t>, kMaxSges> areas{};
    // SCSI frames: the sense area the frame's sense address names (empty
    // when it names nothing inside the buffer).
    std::span<uint8_t> sense{};
    // Set by the handler: the length written back at the layout's transfer
    // length field. Unset leaves the field as sent. Not bounded, so that an
    // override can answer 0 or more than was asked.
    std::optional<uint32_t> returned{};

    uint8_t Command() const { return frame[kFrCommand]; }
    uint16_t Flags() const { return Get16(frame, kFrFlags); }
    bool ToDevice() const { return (Flags() & kFlagToController) != 0; }
    bool FromDevice() const { return (Flags() & kFlagFromController) != 0; }
    // The transfer length the frame announces.
    uint32_t Length() const { return Get32(frame, XferLengthOffset(Command())); }
    std::span<uint8_t> Area(size_t i) const { return i < kMaxSges ? areas[i] : std::span<uint8_t>{}; }
    void SetReturned(uint32_t n) { returned = n; }
    // Frame byte 3: SCSI status, SMP function result or ATA status.
    void SetDeviceStatus(uint8_t v) { frame[kScsiStatus] = v; }
    // SCSI: writes sense into the sense area, at most the room the frame's
    // sense length byte gives, and writes the count back into that byte.
    void SetSense(std::span<const uint8_t> bytes);
};
using FrameHandler = std::function<uint8_t(FrameCall&)>;  // returns the frame (firmware) status

// Where the scatter-gather entries of each frame command sit (frame offsets),
// in the order FrameCall::areas reports them; empty for frames without any.
std::span<const size_t> SgeSlots(uint8_t frameCommand);

// Handlers common to every simulated controller. Filled during static
// initialisation by registration objects, and fixed from the first lookup on:
// frames read it without a lock, and a registration made later is refused
// (std::logic_error) instead of racing with them.
class Registry {
public:
    static Registry& Global();

    void AddDcmd(uint32_t opcode, DcmdHandler handler);        // replaces an earlier one
    void AddFrame(uint8_t frameCommand, FrameHandler handler);  // not for kFrameDcmd
    // The handler in place (it lives as long as the program), or null.
    const DcmdHandler* FindDcmd(uint32_t opcode) const;
    const FrameHandler* FindFrame(uint8_t frameCommand) const;
    std::vector<uint32_t> DcmdOpcodes() const;

private:
    void Seal() const;
    void RefuseWhenSealed() const;

    mutable std::atomic<bool> sealed_{false};
    std::vector<std::pair<uint32_t, DcmdHandler>> dcmds_;  // sorted by opcode
    std::array<FrameHandler, 256> frames_;                   // by frame command
};

// A namespace-scope object of this type in an opcode module registers its
// handler before main runs.
struct DcmdRegistration {
    DcmdRegistration(uint32_t opcode, DcmdHandler handler) {
        Registry::Global().AddDcmd(opcode, std::move(handler));
    }
};
struct FrameRegistration {
    FrameRegistration(uint8_t frameCommand, FrameHandler handler) {
        Registry::Global().AddFrame(frameCommand, std::move(handler));
    }
};

// Answer for a read of a fixed record: copies what fits, checks the direction.
DcmdResult AnswerRead(DcmdCall& call, std::span<const uint8_t> record);

}  // namespace qx::sim
