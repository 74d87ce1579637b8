// The scenario loader: any text as a scenario file. A scenario it accepts is
// then discovered by the library, so that whatever a scenario can describe
// is also something the library survives.
#include <string>

#include "fuzz/harness/commands.h"
#include "fuzz/harness/session.h"
#include "fuzz/harness/target.h"
#include "qxsim/scenario.h"
#include "qxsim/system.h"

namespace qx::fuzz {

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> out;
    const std::string_view def = sim::DefaultScenarioText();
    out.emplace_back(def.begin(), def.end());
    for (const char* s : {
             R"({"ports":[{"port":0,"class":"hardware"}]})",
             R"({"ports":[{"port":0,"class":"software","pci":{"bus":1}},{"port":5,"class":"foreign"}]})",
             R"({"ports":[{"port":300}]})",
             R"({"ports":[{"port":0,"class":"hardware","population":{"drives":[{"deviceId":1,"size":"1TB",)"
             R"("state":"online"}],"volumes":[{"targetId":0,"raidLevel":0,"drives":[1]}]}}]})",
             // A generator that runs on after the input, up to the process's exit.
             R"({"ports":[{"port":0,"class":"hardware","events":{"rate":{"everyMs":1,"description":"tick"}}}]})",
             "{", "[]", "null",
         })
        out.emplace_back(s, s + std::char_traits<char>::length(s));
    return out;
}

}  // namespace qx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qx::fuzz;
    Session& s = Session::Get();
    s.Count(Session::Inputs);
    static qx::sim::System* sys = [] {
        auto* p = new qx::sim::System();
        p->SetRecording(false);
        return p;
    }();
    static bool settingsWritten = false;
    if (!settingsWritten) {
        s.WriteSettings("DISABLELOG=1\n");
        settingsWritten = true;
    }
    sys->Reset();
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!qx::sim::LoadScenarioText(*sys, text, "fuzz.json", &error)) return 0;
    s.Install(sys);
    Input none(nullptr, 0);
    auto init = MakeCall(*FindCommand(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB), 0, none, s.LogDir());
    init->packet.cmdParam.u8[0] = 1;
    (void)s.Run(*init);
    auto list = MakeCall(*FindCommand(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_CTRL_LIST), 0, none, s.LogDir());
    (void)s.Run(*list);
    s.CheckNoLockHeld();
    s.ResetLibrary();
    return 0;
}
