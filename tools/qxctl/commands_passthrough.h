// The device commands: what travels as a pass-through frame to a drive, a
// volume, an expander or a two-wire device behind a controller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace CLI {
class App;
}

namespace qxctl {

// A SCSI target: a drive by device id or a volume by target id.
struct ScsiTarget {
    bool isDrive = true;
    uint16_t id = 0;
};

void CmdScsiInquiry(Context& c, uint32_t ctrl, ScsiTarget t, std::optional<uint8_t> page);

struct ScsiRawRequest {
    uint32_t ctrl = 0;
    ScsiTarget target;
    std::vector<uint8_t> cdb;
    uint32_t inLength = 0;          // bytes to read from the device
    std::vector<uint8_t> outData;   // bytes to send to the device
    uint16_t timeout = 0;
    uint8_t lun = 0;
};
void CmdScsiRaw(Context& c, const ScsiRawRequest& r);

void CmdSataIdentify(Context& c, uint32_t ctrl, uint8_t device);
void CmdNvmeIdentify(Context& c, uint32_t ctrl, uint16_t device, std::optional<uint32_t> nsid);
void CmdSmpReportGeneral(Context& c, uint32_t ctrl, uint64_t sasAddress);
void CmdSmpDiscover(Context& c, uint32_t ctrl, uint64_t sasAddress, std::optional<uint8_t> phy);

struct TwoWireRead {
    uint32_t ctrl = 0;
    uint8_t device = 0;
    uint16_t length = 0;
    std::optional<uint8_t> offset;  // sent first as one byte, when given
    uint8_t action = 0;  // the toolbox's transfer: write, then read
    uint8_t busFlags = 0;
};
void CmdTwoWireRead(Context& c, const TwoWireRead& r);

// Parses hex bytes given as words ("12 00 00 00 24 00", "1200000024 00",
// "0x12,0x00"); throws CommandError (usage) on anything else.
std::vector<uint8_t> ParseHexBytes(const std::vector<std::string>& words, const std::string& what);

// Registers the scsi, sata, nvme, smp and twowire commands; the chosen one
// is stored in `action`.
void AddPassthroughCommands(CLI::App& app, std::function<void(Context&)>& action);

}  // namespace qxctl
