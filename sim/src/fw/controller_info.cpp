// Controller information (read, 2488 bytes).
#include <algorithm>

#include "qxsim/firmware.h"

namespace qx::sim {
namespace {

// Built straight into the frame's data area: the read allocates nothing when
// the area holds the whole record, as every full read's does.
DcmdResult ReadCtrlInfo(DcmdCall& call) {
    if (!call.FromController()) return {kStatusInvalidParameter, 0};
    const size_t n = std::min(call.data.size(), kCtrlInfoSize);
    call.fw.CtrlInfoRecordInto(call.data.first(n));
    return {kStatusOk, static_cast<uint32_t>(n)};
}

const DcmdRegistration kCtrlInfo{kOpCtrlInfo, ReadCtrlInfo};

}  // namespace
}  // namespace qx::sim
