// The settings file: any text as quorixconf.ini, with the extended keys on or
// off, read as initialise reads it. The settings must come out within their
// documented ranges and the device-id list must be freed whole.
#include <cstring>
#include <string>

#include "diag/debug.h"
#include "fuzz/harness/input.h"
#include "fuzz/harness/session.h"
#include "fuzz/harness/target.h"
#include "qxplat/testing.h"
#include "registry/system.h"

namespace qx::fuzz {

namespace {

// Violation wants a command packet, but this target issues no command, so a zeroed packet and a 0
// go with the message.
void Check(bool ok, const char* what) {
    if (ok) return;
    QX_CMD_PACKET none{};
    Violation(what, none, 0);
}

// Builds a seed in the layout the entry point reads back: flag byte first, then the text, so
// Text(1, "A") gives the bytes 1, 'A'.
std::vector<uint8_t> Text(uint8_t flags, const std::string& s) {
    std::vector<uint8_t> v(s.size() + 1);
    v[0] = flags;
    if (!s.empty()) std::memcpy(v.data() + 1, s.data(), s.size());
    return v;
}

}  // namespace

// Flag 1 seeds turn the extended keys on. The last two seeds hold malformed input: empty keys and
// values, stray commas, a 1500-character key and a 40-digit number.
std::vector<std::vector<uint8_t>> Seeds() {
    const std::string dir = Session::Get().LogDir();
    return {
        Text(0, "DEBUGLEVEL=2\nDEBUGLEVEL2MASK=0x11\nOVERWRITE=1\nDEBUGDIR=" + dir + "\nROTATELOGSIZE=64\n"),
        Text(0, "DISABLELOG=1\nOOB=1\nOOBPOLLINTERVAL=300\nOOBMAXWRITESIZE=-4\nLIBPATH=C:\\lib\n"),
        Text(1, "RECVTIMEOUT=5\nRECVSLEEP=-1\nFWDOWNLOADSIZE=65536\nOOBSLEEPINTERVAL=0x10\n"
                "EIDLISTCALLBACKINTERVAL=017\nMAXDRVRBUFSIZE=4096\nVENDORID=0x1000\nDEVICEIDS=0x10,0x20,0x30\n"
                "DEVICEIDCOUNT=3\nOOB_DRIVER_NAME=drv\n"),
        Text(1, "=DEBUGLEVEL=1\nDEBUGLEVEL =2\n\nDEBUGDIR=\nDEVICEIDS=,,,0xFFFFF,12abc,\n"),
        Text(0, std::string(1500, 'A') + "=1\nDEBUGLEVEL=" + std::string(40, '9') + "\n"),
    };
}

}  // namespace qx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qx::fuzz;
    using namespace qx;
    Session& s = Session::Get();
    s.Count(Session::Inputs);
    Input in(data, size);
    const uint8_t flags = in.u8();
    const auto rest = in.rest();
    std::string text(rest.begin(), rest.end());
    // An empty file still exists; WriteSettings("") would remove it.
    s.WriteSettings(text.empty() ? std::string("\n") : text);

    // Taken after the settings are written and before the parse, so the later difference counts
    // only what construction and parsing leave allocated.
    const int64_t live = plat::testing::LiveAllocations();
    // Only bit 0 counts: flags 3 turns the extended keys on, 2 leaves them off.
    g_system.g_extSettingsEnabled = flags & 1;
    CQXDebug_ctor(&g_debug);
    (void)CQXDebug_ParseSettings(&g_debug);
    // The parse result is discarded, so these checks must hold even for a rejected file.
    Check(CQXDebug_GetDebugLevel(&g_debug) <= 2, "debug level out of range");
    Check(CQXDebug_GetAppendLog(&g_debug) <= 1, "append flag out of range");
    // strnlen returns the full array size when it finds no NUL, hence the strict comparison.
    Check(strnlen(g_debug.m_debugDir, sizeof g_debug.m_debugDir) < sizeof g_debug.m_debugDir, "log directory unterminated");
    Check(strnlen(g_debug.m_logFilePath, sizeof g_debug.m_logFilePath) < sizeof g_debug.m_logFilePath,
          "log path unterminated");
    Check(strnlen(g_debug.m_oobDriverName, sizeof g_debug.m_oobDriverName) < sizeof g_debug.m_oobDriverName,
          "driver name unterminated");
    Check(strnlen(g_system.m_libPath, sizeof g_system.m_libPath) < sizeof g_system.m_libPath, "library path unterminated");
    uint32_t nodes = 0;
    // The cap ends the walk at 100001 nodes should the list be cyclic.
    for (const DeviceIdNode* n = g_debug.m_pDeviceIdList; n != nullptr && nodes <= 100000; n = n->next) ++nodes;
    // Holds only if each node is one allocation and nothing else stays live.
    Check(plat::testing::LiveAllocations() - live == static_cast<int64_t>(nodes), "device-id list and allocations differ");
    CQXDebug_FreeDeviceIds(&g_debug);
    Check(plat::testing::LiveAllocations() == live, "device-id list not freed");
    // The switch is global and would otherwise outlive this input.
    g_system.g_extSettingsEnabled = 0;
    s.ResetLibrary();
    return 0;
}
