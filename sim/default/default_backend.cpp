// The device backend the platform falls back to: one process-wide simulated
// system, built in, or loaded from the scenario named in the environment.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qxplat/device_backend.h"
#include "qxsim/default_system.h"
#include "qxsim/scenario.h"

namespace qx::sim {

namespace {

struct DefaultHolder {
    System sys;
    std::mutex mu;

    // Empty until the first Prepare loads it: building it here as well would
    // parse the scenario twice for the first initialisation.
    DefaultHolder() {
        sys.SetRecordLimit(256);  // a product process runs for long; keep only recent frames
        sys.SetPrepareHook([this](System& s) { return Reload(s); });
    }

    // Every initialisation starts from the scenario as written: state that
    // commands changed in an earlier run does not survive it.
    uint32_t Reload(System& s) {
        const char* env = std::getenv(kScenarioEnv);
        std::string want = env ? env : "";
        std::lock_guard lock(mu);
        std::string error;
        const bool ok = want.empty() ? BuildDefaultSystem(s, &error) : LoadScenarioFile(s, want, &error);
        if (ok) return 0;
        std::fprintf(stderr, "quorix simulator: %s\n", error.c_str());
        return kPrepareFailed;
    }
};

}  // namespace

System& DefaultSystem() {
    static DefaultHolder holder;
    return holder.sys;
}

}  // namespace qx::sim

namespace qx::plat {

DeviceBackend* DefaultDeviceBackend() { return &qx::sim::DefaultSystem(); }

}  // namespace qx::plat
