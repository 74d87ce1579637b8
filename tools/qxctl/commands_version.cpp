// version: the library's version records.
#include <CLI/CLI.hpp>

#include "command_util.h"

namespace qxctl {

// Reads the library record before looking at the initialise status, so that a refused initialise
// still leaves something to show. The refusal then appears in the short version's place, in the
// JSON object and in a closing note on the error stream.
void CmdVersion(Context& c) {
    Session& s = c.session;
    std::vector<uint8_t> shortRec, libRec;
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, libRec, sizeof(QX_LIB_VERSION)),
            "library version record");
    LibVersion l = DecodeLibVersion(libRec);
    // The short record is served only once the library is initialised.
    const uint32_t init = s.InitStatus();
    std::optional<VersionShort> v;
    // Starts as the initialise status because the read below is skipped on a refusal; the text
    // form then names that status as the reason the short version is unavailable.
    uint32_t shortStatus = init;
    if (init == QX_SUCCESS) {
        shortStatus = s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, shortRec, sizeof(QX_VERSION_SHORT));
        Require(shortStatus, "short version record");
        v = DecodeVersionShort(shortRec);
    }
    std::string refused;
    if (init != QX_SUCCESS) {
        refused = "initialise: " + DescribeStatus(init);
        if (auto hint = InitialiseHint(init); !hint.empty()) refused += "; " + hint;
    }
    if (c.json) {
        json j = {{"versionShort", v ? ToJson(*v) : json(nullptr)},
                  {"libraryVersion", ToJson(l)}};
        if (init != QX_SUCCESS) j["initialise"] = StatusJson(init);
        PrintJson(c, j);
    } else {
        KeyValues kv;
        kv.Add("Tool version", std::string(ToolVersion()));
        kv.Add("Library version", l.joined);
        // Major and minor are strings joined with nothing between them, so a separator shows only
        // if one of them contains it.
        kv.Add("Short version", v ? v->major + v->minor : "unavailable (" + DescribeStatus(shortStatus) + ")");
        kv.Print(c.io.out, "", TextWidth(c));
    }
    if (!refused.empty()) c.io.err << "qxctl: note: " << Printable(refused) << '\n';
}

void AddVersionCommand(CLI::App& app, Action& action) {
    app.add_subcommand("version", "Library version records (also when initialise is refused)")->callback([&action] { action = CmdVersion; });
}

}  // namespace qxctl
