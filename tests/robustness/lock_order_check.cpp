// Takes two platform mutexes in one order on one thread and in the other order
// on a second thread. Under ThreadSanitizer this is reported as a lock-order
// inversion once the platform's mutexes are announced to it; "consistent"
// takes them in the same order both times and must stay silent.
#include <cstdio>
#include <cstring>
#include <thread>

#include "qxplat/platform.h"

namespace plat = qx::plat;

namespace {

void Both(plat::Handle first, plat::Handle second) {
    if (!plat::WaitAcquired(plat::WaitMutex(first)) || !plat::WaitAcquired(plat::WaitMutex(second))) {
        std::fprintf(stderr, "wait failed\n");
        return;
    }
    // A recursive wait changes no order.
    (void)plat::WaitMutex(first);
    (void)plat::ReleaseMutex(first);
    (void)plat::ReleaseMutex(second);
    (void)plat::ReleaseMutex(first);
}

}  // namespace

int main(int argc, char** argv) {
    const bool inverted = argc < 2 || std::strcmp(argv[1], "consistent") != 0;
    plat::Handle a = plat::CreateMutex();
    plat::Handle b = plat::CreateMutex();
    if (a == nullptr || b == nullptr) return 2;
    std::thread([&] { Both(a, b); }).join();
    // Run one after the other: the order is wrong, but nothing deadlocks.
    std::thread([&] { inverted ? Both(b, a) : Both(a, b); }).join();
    plat::CloseHandle(a);
    plat::CloseHandle(b);
    std::printf("lock order check done (%s)\n", inverted ? "inverted" : "consistent");
    return 0;
}
