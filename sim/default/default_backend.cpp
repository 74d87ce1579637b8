// The device backend the platform falls back to: one process-wide simulated
// system, built in, or loaded from the scenario named in the environment.
#include <cstdlib>
#include <string>

#include "qxplat/device_backend.h"
#include "qxsim/default_system.h"

namespace qx::sim {

namespace {

struct DefaultHolder {
    System sys;
    std::mutex mu;
    std::string loaded;  // scenario name of the current contents; "" = built in

    DefaultHolder() {
        sys.SetRecordLimit(256);  // a product process runs for long; keep only recent frames
        BuildDefaultSystem(sys);
        sys.SetPrepareHook([this](System& s) { return Reload(s); });
    }

    uint32_t Reload(System& s) {
        const char* env = std::getenv(kScenarioEnv);
        std::string want = env ? env : "";
        std::lock_guard lock(mu);
        if (want == loaded) return 0;  // keep the state the devices built up
        if (!want.empty()) {
            // No scenario loader yet: a named scenario cannot be found, and the
            // devices stay as they were rather than pretending to have loaded it.
            return kErrFileNotFound;
        }
        s.Reset();
        BuildDefaultSystem(s);
        loaded.clear();
        return 0;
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
