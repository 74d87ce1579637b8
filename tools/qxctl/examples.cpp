// An example at the end of every command's --help.
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace qxctl {

namespace {

// Maps a command's full path, without the program name, to its example. Walk looks paths up by
// exact text, so a renamed command stops matching its entry here and falls back to MadeUp. The
// static map is built on the first call and shared by later ones.
const std::map<std::string, std::string>& Examples() {
    static const std::map<std::string, std::string> kExamples = {
        {"ctrl list", "qxctl ctrl list"},
        {"ctrl show", "qxctl ctrl show 0"},
        {"version", "qxctl version"},
        {"params get", "qxctl --json params get"},
        {"params set", "qxctl params set --debug-level 2 --log-dir /var/log/quorix"},
        {"drive list", "qxctl drive list 0"},
        {"drive show", "qxctl drive show 0 200:3   (or by device id: qxctl drive show 0 8)"},
        {"drive ops", "qxctl drive ops 0 8"},
        {"drive spare", "qxctl drive spare 0 8"},
        {"volume list", "qxctl volume list 0"},
        {"volume show", "qxctl volume show 0 1"},
        {"volume ops", "qxctl volume ops 0 1"},
        {"battery", "qxctl battery 0"},
        {"flash", "qxctl flash 0 firmware.img"},
        {"array list", "qxctl array list 0"},
        {"array show", "qxctl array show 0 0"},
        {"config ops", "qxctl config ops 0"},
        {"config foreign", "qxctl config foreign 0"},
        {"config import", "qxctl config import 0 0"},
        {"scsi inquiry", "qxctl scsi inquiry 0 --drive 8 --page 0x83"},
        {"scsi raw", "qxctl scsi raw 0 --drive 8 \"12 00 00 00 24 00\" --in 36"},
        {"sata identify", "qxctl sata identify 0 15"},
        {"nvme identify", "qxctl nvme identify 0 16 --namespace 1"},
        {"smp report-general", "qxctl smp report-general 0 0x500A0B2C3D4E5F3F"},
        {"smp discover", "qxctl smp discover 0 0x500A0B2C3D4E5F3F --phy 2"},
        {"twowire read", "qxctl twowire read 0 0 16 --offset 0"},
        {"events log", "qxctl events log 0 --newest 50 --class 1"},
        {"events watch", "qxctl --json events watch 0 --count 10"},
        {"enclosure list", "qxctl enclosure list 0"},
        {"enclosure show", "qxctl enclosure show 0 200"},
        {"enclosure thresholds", "qxctl enclosure thresholds 0 200"},
        {"enclosure set-warning", "qxctl enclosure set-warning 0 200 --high 50 --low 5"},
        {"enclosure shutdown", "qxctl enclosure shutdown 0 200"},
        {"health", "qxctl health   (exit 6: degraded, 7: failed)"},
        {"topology", "qxctl topology 0 --dot | dot -Tsvg > topology.svg"},
        {"disk list", "qxctl disk list"},
        {"disk partitions", "qxctl disk partitions 0 1"},
        {"export prometheus", "qxctl export prometheus --textfile /var/lib/node_exporter/quorix.prom"},
    };
    return kExamples;
}

// A command no example was written for still gets one: its name and a value
// for each required argument.
std::string MadeUp(const CLI::App& cmd, const std::string& path) {
    std::string line = "qxctl " + path;
    // Optional arguments are left out. For the path volume show, with its two required positionals
    // ctrl and targetId, this would give: qxctl volume show 0 0.
    for (const CLI::Option* o : cmd.get_options([](const CLI::Option* o) { return o->get_required(); })) {
        // A positional is given by its value alone; an option needs its name in front.
        if (!o->get_positional()) line += " " + o->get_name();
        line += " 0";
    }
    return line;
}

void Walk(CLI::App& cmd, const std::string& path) {
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands seen in parsing.
    auto subs = cmd.get_subcommands([](CLI::App*) { return true; });
    // Only commands without subcommands get an example; a group passes on to its children. The
    // path test keeps a root that has no commands at all from getting one.
    if (subs.empty() && !path.empty()) {
        auto it = Examples().find(path);
        cmd.footer("Example:\n  " + (it != Examples().end() ? it->second : MadeUp(cmd, path)));
        return;
    }
    // The root adds nothing to the path, so its children start at volume rather than at a leading
    // space, which would match no key; one level down this gives volume show.
    for (CLI::App* s : subs) Walk(*s, path.empty() ? s->get_name() : path + " " + s->get_name());
}

}  // namespace

// Call this after the commands have been added, because the walk reaches only those registered by
// then.
void AddExamples(CLI::App& app) { Walk(app, ""); }

}  // namespace qxctl
