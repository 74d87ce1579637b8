// libFuzzer builds: QX_FUZZ_WRITE_SEEDS=<dir> writes the generated seed
// corpus instead of fuzzing.
#include <cstdlib>

#include "fuzz/harness/target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv(qx::fuzz::kWriteSeedsEnv); dir != nullptr && *dir != '\0')
        std::exit(qx::fuzz::WriteSeeds(dir) ? 0 : 1);
    return 0;
}
