// Controller information (read, 2488 bytes).
#include "qxsim/firmware.h"

namespace qx::sim {
namespace {

DcmdResult ReadCtrlInfo(DcmdCall& call) { return AnswerRead(call, call.fw.CtrlInfoRecord()); }

const DcmdRegistration kCtrlInfo{kOpCtrlInfo, ReadCtrlInfo};

}  // namespace
}  // namespace qx::sim
