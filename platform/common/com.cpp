// COM start-up: the backend's answers, unless a test overrides them, and the
// call counters of qxplat/testing.h.
#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::S;

// Every call is counted under comMu, and the two initializers copy any forced result under that
// same lock. The lock is dropped before the OS layer runs, so a slow COM call does not block other
// users of the counters. A forced result skips the OS call but is still counted.
int32_t ComInitializeMultithreaded() {
    std::optional<int32_t> forced;
    {
        std::lock_guard lock(S().comMu);
        ++S().com.inits;
        forced = S().comInitResult;
    }
    // The test is whether a value is present, so a forced 0 is returned as 0.
    return forced ? *forced : os::ComInit();
}

int32_t ComInitializeSecurity(int32_t authnServices, uint32_t authnLevel, uint32_t impLevel,
                              uint32_t capabilities) {
    std::optional<int32_t> forced;
    {
        std::lock_guard lock(S().comMu);
        testing::ComCounters& c = S().com;
        ++c.securityInits;
        c.lastAuthnServices = authnServices;
        c.lastAuthnLevel = authnLevel;
        c.lastImpLevel = impLevel;
        c.lastCapabilities = capabilities;
        forced = S().comSecurityResult;
    }
    return forced ? *forced : os::ComSecurity(authnServices, authnLevel, impLevel, capabilities);
}

void ComUninitialize() {
    {
        std::lock_guard lock(S().comMu);
        ++S().com.uninits;
    }
    os::ComUninit();
}

}  // namespace qx::plat
