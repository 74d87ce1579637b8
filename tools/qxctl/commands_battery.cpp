// battery: the battery status of a controller.
#include <memory>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"

namespace qxctl {


void CmdBattery(Context& c, uint32_t ctrl) {
    // The record is read and decoded before anything is printed, so a failed read leaves no
    // half-written report in either format.
    BbuStatus b = DecodeBbuStatus(ReadRequired(c.session, QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, ctrl, QX_BBU_STATUS_SIZE,
                                               "battery status", {}, "the controller has no battery"));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"battery", ToJson(b)}});
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ", battery\n";
    std::string state;
    // The flags are independent and join with commas: charging and replace together read
    // "charging, replace", and none set reads "idle".
    if (b.charging) state += "charging";
    if (b.discharging) state += std::string(state.empty() ? "" : ", ") + "discharging";
    if (b.replace) state += std::string(state.empty() ? "" : ", ") + "replace";
    KeyValues kv;
    kv.Add("Type", BbuTypeName(b.type));
    kv.Add("Name", b.name.empty() ? "-" : b.name);
    kv.Add("Serial", b.serial.empty() ? "-" : b.serial);
    kv.Add("State", state.empty() ? "idle" : state);
    kv.Add("Charge", std::to_string(b.chargePct) + " % (" + std::to_string(b.remainingMah) + " of " +
                         std::to_string(b.capacityMah) + " mAh)");
    kv.Add("Voltage", std::to_string(b.voltageMv) + " mV");
    kv.Add("Current", std::to_string(b.currentMa) + " mA");
    kv.Add("Temperature", std::to_string(b.temperatureC) + " C");
    kv.Add("Cycles", std::to_string(b.cycleCount));
    kv.Print(c.io.out, "  ", TextWidth(c));
}

void AddBatteryCommand(CLI::App& app, Action& action) {
    auto* battery = app.add_subcommand("battery", "Battery status of a controller");
    // The parser writes the number after this function has returned, so the shared pointer, held
    // by the callback and then by the action, keeps it alive.
    auto ctrlNo = std::make_shared<uint32_t>(0);
    AddNumber(battery, "ctrl", *ctrlNo, "Controller number")->required();
    // The callback only stores the action, since no session is open during parsing. `action` is
    // captured by reference and must still exist when the parser runs.
    battery->callback([&action, ctrlNo] { action = [ctrlNo](Context& c) { CmdBattery(c, *ctrlNo); }; });
}

}  // namespace qxctl
