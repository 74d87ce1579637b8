// drive list, drive show: the physical drives of a controller.
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"

namespace qxctl {

namespace {

std::string EnclosureText(uint16_t encl, uint8_t slot) {
    if (encl == 0xFFFF) return "-";
    return std::to_string(encl) + ":" + std::to_string(slot);
}

}  // namespace

void CmdDriveList(Context& c, uint32_t ctrl) {
    // The direct command, not controller command 4: only this route says how
    // many bytes the firmware returned, and a short transfer must not show
    // the zeroed rest of the buffer as drives.
    std::vector<uint8_t> buf;
    size_t returned = 0;
    Require(c.session.DirectRead(ctrl, QX_OP_PD_LIST, 0, buf, QX_PD_LIST_SIZE, &returned),
            CtrlLabel(ctrl) + ": drive list");
    PdList l = DecodePdList(std::span<const uint8_t>(buf).first(returned));
    // Without its count the answer says nothing, not "no drives".
    if (l.headerShort)
        throw CommandError(kExitFirmware, CtrlLabel(ctrl) + ": drive list: the firmware returned " +
                                              std::to_string(returned) + " bytes, shorter than the list's " +
                                              std::to_string(QX_PD_LIST_OFF_ENTRIES) + "-byte header");
    if (l.truncated) NoteTruncated(c, CtrlLabel(ctrl) + ": drive list", l.claimedCount, l.drives.size());
    // State, size and product live in each drive's information record.
    std::vector<Part<PdInfo>> infos;
    for (const auto& d : l.drives) infos.push_back(ReadPdInfo(c.session, ctrl, d.deviceId));
    if (c.json) {
        json drives = json::array();
        for (size_t i = 0; i < l.drives.size(); ++i) {
            json d = ToJson(l.drives[i]);
            const Part<PdInfo>& p = infos[i];
            d["state"] = p.value ? EnumJson(PdStateName(p.value->fwState), p.value->fwState) : json(nullptr);
            d["vendor"] = TextJson(Field(p, &PdInfo::vendor));
            d["product"] = TextJson(Field(p, &PdInfo::product));
            d["blockSize"] = p.value ? json(p.value->blockSize) : json(nullptr);
            d["coercedSizeBlocks"] = p.value ? json(p.value->coercedSize) : json(nullptr);
            d["coercedSizeBytes"] = p.value ? BytesJson(p.value->coercedSize, p.value->blockSize) : json(nullptr);
            NoteError(d, "driveInformation", p);
            drives.push_back(d);
        }
        PrintJson(c, {{"controller", ctrl}, {"count", l.drives.size()}, {"countReported", l.claimedCount},
                      {"truncated", l.truncated}, {"drives", drives}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ": " << l.drives.size() << " drive(s)";
    if (l.claimedCount != l.drives.size())
        c.io.out << " (record claims " << l.claimedCount << (l.truncated ? "; truncated" : "") << ")";
    c.io.out << '\n';
    Table t({"Device", "Encl:Slot", "Interface", "State", "Size", "Model", "Seq", "SAS address"});
    for (size_t i = 0; i < l.drives.size(); ++i) {
        const PdListEntry& d = l.drives[i];
        const Part<PdInfo>& p = infos[i];
        std::optional<std::string> state, size, model;
        if (p.value) {
            state = PdStateName(p.value->fwState);
            size = SizeText(p.value->coercedSize, p.value->blockSize);
            model = p.value->vendor + (p.value->vendor.empty() || p.value->product.empty() ? "" : " ") +
                    p.value->product;
        }
        t.Row({std::to_string(d.deviceId), EnclosureText(d.enclDeviceId, d.slot), PdInterfaceName(d.interface),
               Cell(state), Cell(size), Cell(model), std::to_string(d.seqNum), SasAddressText(d.sasAddress0)});
    }
    if (t.RowCount()) t.Print(c.io.out);
}

void CmdDriveShow(Context& c, uint32_t ctrl, uint16_t deviceId) {
    QX_CMD_REF ref{};
    ref.pd.deviceId = deviceId;
    PdInfo d = DecodePdInfo(ReadRequired(c.session, QX_PD_CMD_TYPE, QX_PD_GET_INFO, ctrl, QX_PD_INFO_SIZE,
                                         "drive " + std::to_string(deviceId) + " information", ref,
                                         "the controller has no drive " + std::to_string(deviceId)));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"drive", ToJson(d)}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ", drive " << deviceId << '\n';
    KeyValues kv;
    kv.Add("Device id", std::to_string(d.deviceId));
    kv.Add("Sequence number", std::to_string(d.seqNum));
    kv.Add("Enclosure:slot", EnclosureText(d.enclDeviceId, d.slot));
    kv.Add("State", PdStateName(d.fwState));
    kv.Add("Vendor", d.vendor);
    kv.Add("Product", d.product);
    kv.Add("Revision", d.revision);
    kv.Add("Serial", d.serial);
    kv.Add("Interface", PdInterfaceName(d.interface) + (d.solidState ? ", solid state" : ", rotating"));
    kv.Add("Temperature", std::to_string(d.temperatureC) + " C");
    kv.Add("SAS addresses", SasAddressText(d.sasAddress0) + " " + SasAddressText(d.sasAddress1));
    kv.Add("Raw size", SizeText(d.rawSize, d.blockSize) + " (" + std::to_string(d.rawSize) + " blocks)");
    kv.Add("Coerced size", SizeText(d.coercedSize, d.blockSize) + " (" + std::to_string(d.coercedSize) + " blocks)");
    kv.Add("Block size", std::to_string(d.blockSize) + " (physical " + std::to_string(d.physicalBlockSize) + ")");
    kv.Add("Errors", std::to_string(d.mediaErrors) + " media, " + std::to_string(d.otherErrors) + " other, " +
                         std::to_string(d.predictiveFailures) + " predictive failures");
    kv.Add("Foreign configuration", YesNo(d.foreign));
    kv.Print(c.io.out);
}

void AddDriveCommands(CLI::App& app, Action& action) {
    auto* drive = app.add_subcommand("drive", "Physical drives");
    drive->require_subcommand(1);
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto* dlist = drive->add_subcommand("list", "List the drives of a controller");
    AddNumber(dlist, "ctrl", *ctrlNo, "Controller number")->required();
    dlist->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdDriveList(c, *ctrlNo); }; });
    auto drv = std::make_shared<DriveArg>();
    auto* dshow = drive->add_subcommand("show", "Show one drive");
    AddNumber(dshow, "ctrl", *ctrlNo, "Controller number")->required();
    AddDrive(dshow, "deviceId", *drv, "Drive device id, or ENCLOSURE:SLOT")->required();
    dshow->callback([&action, ctrlNo, drv] {
        action = [ctrlNo, drv](Context& c) { CmdDriveShow(c, *ctrlNo, ResolveDrive(c, *ctrlNo, *drv, "deviceId")); };
    });
}

}  // namespace qxctl
