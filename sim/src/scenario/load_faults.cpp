// A port's faults: what the system injects into its frames.
#include <algorithm>
#include <cctype>

#include "loader.h"

namespace qx::sim::loader {

Fault ReadFault(const json& v, const std::string& path) {
    static const std::map<std::string, uint64_t> kKinds = {
        {"ioctlError", 0}, {"returnCode", 1}, {"incomplete", 2}, {"firmwareStatus", 3}, {"returnedLength", 4},
        {"latency", 5},    {"patch", 6}};
    Obj o(v, path);
    const uint64_t k = Named(o.Need("kind"), o.Sub("kind"), kKinds, 6, "fault kind");
    static const Fault::Kind kMap[] = {Fault::Kind::IoctlError,     Fault::Kind::ReturnCode,
                                       Fault::Kind::Incomplete,     Fault::Kind::FirmwareStatus,
                                       Fault::Kind::ReturnedLength, Fault::Kind::Latency,
                                       Fault::Kind::Patch};
    // A minute per frame is already far beyond any firmware's answer.
    constexpr uint64_t kMaxLatencyMs = 60000;
    // A patch stays within the largest data area a frame carries.
    constexpr uint64_t kMaxPatchEnd = 1024 * 1024;
    Fault f = Fault::Make(kMap[k], 0);
    // Every kind but "incomplete" and "patch" needs its value, and 0 would
    // turn an error, a busy return code or a refusal into a success.
    const json* value = o.Get("value");
    if (f.kind == Fault::Kind::Patch) {
        if (value) Fail(o.Sub("value"), "a patch fault takes offset and bytes, not a value");
        f.offset = static_cast<uint32_t>(Obj::ToUInt(o.Need("offset"), o.Sub("offset"), kMaxPatchEnd - 1));
        const std::string hex = o.Str("bytes", "", 2 * 4096);
        if (hex.empty() || hex.size() % 2 != 0 ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            Fail(o.Sub("bytes"), "expected hexadecimal digit pairs, 1 to 4096 bytes");
        if (f.offset + hex.size() / 2 > kMaxPatchEnd)
            Fail(o.Sub("bytes"), "the patch ends past the largest data area (1 MiB)");
        for (size_t i = 0; i < hex.size(); i += 2)
            f.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    } else if (f.kind == Fault::Kind::Incomplete) {
        if (value) Fail(o.Sub("value"), "an incomplete fault takes no value");
    } else {
        if (!value) Fail(path, "missing field \"value\"");
        const uint64_t max = k == 3 ? 255 : f.kind == Fault::Kind::Latency ? kMaxLatencyMs : UINT32_MAX;
        f.value = static_cast<uint32_t>(Obj::ToUInt(*value, o.Sub("value"), max));
        if (f.value == 0 && f.kind != Fault::Kind::ReturnedLength)
            Fail(o.Sub("value"), f.kind == Fault::Kind::IoctlError ? "0 is no error: the call would fail without one"
                                 : f.kind == Fault::Kind::Latency  ? "0 ms is no delay: the fault would change nothing"
                                                                   : "0 means success: the fault would change nothing");
    }
    if (const json* t = o.Get("times")) {
        if (t->is_number_integer() && t->get<int64_t>() == -1) {
            f.times = -1;
        } else {
            f.times = static_cast<int>(Obj::ToUInt(*t, o.Sub("times"), 1000000));
            if (f.times == 0) Fail(o.Sub("times"), "0 uses: leave the fault out");
        }
    }
    if (o.Get("opcode")) f.opcode = static_cast<uint32_t>(o.UInt("opcode", UINT32_MAX, 0));
    if (o.Get("frameCommand")) f.frameCommand = static_cast<uint8_t>(o.UInt("frameCommand", 255, 0));
    o.Done();
    return f;
}
}  // namespace qx::sim::loader
