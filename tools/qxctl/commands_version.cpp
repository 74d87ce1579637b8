// version: the library's version records.
#include <CLI/CLI.hpp>

#include "command_util.h"

namespace qxctl {

void CmdVersion(Context& c) {
    Session& s = c.session;
    std::vector<uint8_t> shortRec, libRec;
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_VERSION_SHORT, 0, shortRec, sizeof(QX_VERSION_SHORT)),
            "short version record");
    Require(s.Read(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_VERSION, 0, libRec, sizeof(QX_LIB_VERSION)),
            "library version record");
    VersionShort v = DecodeVersionShort(shortRec);
    LibVersion l = DecodeLibVersion(libRec);
    if (c.json) {
        PrintJson(c, {{"versionShort", ToJson(v)}, {"libraryVersion", ToJson(l)}});
        return;
    }
    KeyValues kv;
    kv.Add("Library version", l.joined);
    kv.Add("Short version", v.major + v.minor);
    kv.Print(c.io.out, "");
}

void AddVersionCommand(CLI::App& app, Action& action) {
    app.add_subcommand("version", "Library version records")->callback([&action] { action = CmdVersion; });
}

}  // namespace qxctl
