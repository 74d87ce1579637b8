// The platform tests link no simulator: this file is the component that
// supplies the default devices, a FakeBackend that every test can reach
// through qxtest::DefaultFake().
#include "fixture.h"

namespace qxtest {

FakeBackend& DefaultFake() {
    static FakeBackend* fake = new FakeBackend;
    return *fake;
}

}  // namespace qxtest

qx::plat::DeviceBackend* qx::plat::DefaultDeviceBackend() { return &qxtest::DefaultFake(); }
