// ctrl list, ctrl show: the controllers and what each says about itself.
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"

namespace qxctl {

// ---- ctrl list --------------------------------------------------------------------

void CmdCtrlList(Context& c) {
    Session& s = c.session;
    Findings f;
    json list = json::array();
    Table t({"Ctrl", "PCI", "Product", "Serial", "Firmware", "Driver"});
    t.Shortenable("Product").Shortenable("Driver").WideOnly("Serial");
    // Three separate reads per controller. If one fails, its fields go missing but the row and the
    // other parts remain, so a controller in trouble still shows up in the list.
    for (uint32_t n : s.Controllers()) {
        auto pci = ReadPciLocation(s, n);
        auto info = ReadCtrlInfo(s, n);
        auto drv = ReadDriverInfo(s, n);
        json e = {{"controller", n},
                  {"pciLocation", PartJson(pci)},
                  {"product", TextJson(Field(info, &CtrlInfo::productName))},
                  {"serial", TextJson(Field(info, &CtrlInfo::serial))},
                  {"firmwareVersion", TextJson(Field(info, &CtrlInfo::firmwareVersion))},
                  {"driverName", TextJson(Field(drv, &DriverInfo::driverName))},
                  {"driverVersion", TextJson(Field(drv, &DriverInfo::driverVersion))}};
        // Records why a part is missing next to its null fields. Product, serial and firmware
        // version share one source, so one note covers all three.
        NoteError(e, "pciLocation", pci);
        NoteError(e, "controllerInformation", info);
        NoteError(e, "driverInformation", drv);
        list.push_back(e);
        // The table row is filled in the same pass as the JSON entry, although only one of them is
        // printed in the end.
        t.Row({std::to_string(n), Cell(Field(pci, &PciLocation::Text)), Cell(Field(info, &CtrlInfo::productName)),
               Cell(Field(info, &CtrlInfo::serial)), Cell(Field(info, &CtrlInfo::firmwareVersion)),
               Cell(Field(drv, [](const DriverInfo& d) { return d.driverName + " " + d.driverVersion; }))});
    }
    // Only a claim above the number held counts as truncated: 20 reported with 16 held is, 1
    // reported with 2 held is not.
    const bool truncated = s.ControllerCountReported() > s.Controllers().size();
    if (truncated) f.Truncated("controller list", s.ControllerCountReported(), s.Controllers().size());
    const std::vector<std::string> problems = ControllerListContradictions(s.Controllers());
    f.Inconsistent("controller list", problems);
    // Both findings must be recorded before this call. It comes ahead of the output, so JSON and
    // text runs report them alike.
    Report(c, f);
    if (c.json) {
        json out = {{"count", s.Controllers().size()},
                    {"countReported", s.ControllerCountReported()},
                    {"truncated", truncated},
                    {"controllers", list}};
        PutConsistency(out, problems);
        PrintJson(c, out);
        return;
    }
    c.io.out << s.Controllers().size() << " controller(s)";
    // Mentions any difference, in either direction, and adds "truncated" only for a shortfall.
    // With 2 held, a claim of 3 prints "(record claims 3; truncated)" and a claim of 1 prints
    // "(record claims 1)".
    if (s.ControllerCountReported() != s.Controllers().size())
        c.io.out << " (record claims " << s.ControllerCountReported() << (truncated ? "; truncated" : "") << ")";
    if (!problems.empty()) c.io.out << " (inconsistent)";
    c.io.out << '\n';
    if (t.RowCount()) t.Print(c.io.out, TextWidth(c));
    for (const std::string& p : problems) c.io.out << "inconsistent: " << p << '\n';
}

// ---- ctrl show ----------------------------------------------------------------------

void CmdCtrlShow(Context& c, uint32_t ctrl) {
    Session& s = c.session;
    // The controller information is the one part this command cannot do without, so it uses
    // ReadRequired. The three reads after it return parts that may be empty, and the rest is shown
    // without them.
    CtrlInfo info = DecodeCtrlInfo(
        ReadRequired(s, QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, ctrl, QX_CTRL_INFO_SIZE, "controller information"));
    auto loc = ReadPciLocation(s, ctrl);
    auto pci = ReadPciInfo(s, ctrl);
    auto drv = ReadDriverInfo(s, ctrl);

    if (c.json) {
        json j = {{"controller", ctrl},
                  {"controllerInformation", ToJson(info)},
                  {"pciLocation", PartJson(loc)},
                  {"pciInformation", PartJson(pci)},
                  {"driverInformation", PartJson(drv)}};
        // The controller information needs no such note, as the command does not get this far
        // without it.
        NoteError(j, "pciLocation", loc);
        NoteError(j, "pciInformation", pci);
        NoteError(j, "driverInformation", drv);
        PrintJson(c, j);
        return;
    }

    std::ostream& o = c.io.out;
    o << "Controller " << ctrl << '\n';
    // Shows an empty text field as a dash, so that a blank value is not mistaken for a broken
    // line.
    auto dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
    KeyValues head;
    head.Add("Product", dash(info.productName));
    head.Add("Serial", dash(info.serial));
    head.Add("Package version", dash(info.packageVersion));
    head.Add("Firmware version", dash(info.firmwareVersion));
    head.Add("Cache memory", std::to_string(info.memoryMb) + " MiB");
    head.Add("SAS ports", std::to_string(info.portCount));
    head.Add("Firmware programs", std::to_string(info.flashCount));
    // The argument is evaluated before the call, so the value has to be tested here too; calling
    // Text on an absent location would be an error.
    head.Add("PCI location", OrUnavailable(loc, loc.value ? loc.value->Text() : ""));
    head.Print(o, "  ", TextWidth(c));

    o << "\nFirmware image components";
    // The heading gives both numbers when the record claims a different count of images from the
    // number decoded.
    if (info.imageCountClaimed != info.images.size())
        o << " (record claims " << info.imageCountClaimed << ", " << info.images.size() << " fit)";
    o << '\n';
    Table img({"#", "Name", "Version"});
    for (size_t i = 0; i < info.images.size(); ++i)
        img.Row({std::to_string(i), info.images[i].name, info.images[i].version});
    img.Print(o, TextWidth(c));

    o << "\nCapabilities\n";
    KeyValues caps;
    caps.Add("Enclosure enumeration", YesNo(info.supportEnclEnumeration));
    caps.Add("Volume views", YesNo(info.viewSupport));
    caps.Add("Generated reconstruction", YesNo(info.generatedReconstruction));
    caps.Add("Extended volume allowed ops", YesNo(info.extLdAllowedOps));
    caps.Add("Hot-spare operation suppressed", YesNo(info.hotSpareOpSuppressed));
    caps.Add("Missing-drive operations suppressed", YesNo(info.missingDriveOpsSuppressed));
    caps.Add("Extended mailbox", YesNo(info.extMailbox));
    caps.Add("PCIe topology", YesNo(info.pcieTopology));
    caps.Add("Battery present", YesNo(info.batteryPresent));
    caps.Add("Volumes per array", std::to_string(info.maxLdsPerArray));
    caps.Print(o, "  ", TextWidth(c));

    o << "\nCounters\n";
    KeyValues cnt;
    cnt.Add("Volumes", std::to_string(info.volumesTotal) + " (" + std::to_string(info.volumesDegraded) +
                           " degraded, " + std::to_string(info.volumesOffline) + " offline)");
    cnt.Add("Drives", std::to_string(info.drivesTotal) + " (" + std::to_string(info.drivesCritical) +
                          " critical, " + std::to_string(info.drivesFailed) + " failed)");
    cnt.Print(o, "  ", TextWidth(c));

    o << "\nPCI information\n";
    KeyValues p;
    // The section is printed either way: with the fields when the read succeeded, otherwise with a
    // single status line. The driver section below follows the same pattern.
    if (pci.value) {
        p.Add("Vendor id", Hex(pci.value->vendorId, 4));
        p.Add("Device id", Hex(pci.value->deviceId, 4));
        p.Add("Sort key", Hex(pci.value->sortKey, 8));
    } else {
        p.Add("Status", OrUnavailable(pci, ""));
    }
    p.Print(o, "  ", TextWidth(c));

    o << "\nDriver\n";
    KeyValues d;
    if (drv.value) {
        d.Add("OS name", drv.value->osName);
        d.Add("OS version", drv.value->osVersion);
        d.Add("Driver name", drv.value->driverName);
        d.Add("Driver version", drv.value->driverVersion);
    } else {
        d.Add("Status", OrUnavailable(drv, ""));
    }
    d.Print(o, "  ", TextWidth(c));
}

void AddCtrlCommands(CLI::App& app, Action& action) {
    auto* ctrl = app.add_subcommand("ctrl", "Controllers");
    // Exactly one subcommand is required, so a bare "ctrl" is refused during parsing.
    ctrl->require_subcommand(1);
    // CmdCtrlList takes only a Context, so it can be stored as the action directly, with no lambda
    // to carry arguments.
    ctrl->add_subcommand("list", "List the controllers")->callback([&action] { action = CmdCtrlList; });
    // Shared ownership keeps the number alive after this function returns: parsing writes to it
    // later, and the stored action reads it later still.
    auto ctrlNo = std::make_shared<uint32_t>(0);
    auto* show = ctrl->add_subcommand("show", "Show one controller");
    AddNumber(show, "ctrl", *ctrlNo, "Controller number")->required();
    show->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdCtrlShow(c, *ctrlNo); }; });
}

}  // namespace qxctl
