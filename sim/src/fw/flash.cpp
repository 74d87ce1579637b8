// Firmware flash: open announces the image size, pieces arrive at
// consecutive offsets, program installs the image, close abandons it.
//
// The installed version is the text after "QXFW-VERSION=" in the image (up
// to 31 printable characters); an image without that tag keeps the version
// and raises its build number (the digits at its end) by one.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fw_util.h"

namespace qx::sim {
namespace {

constexpr std::string_view kVersionTag = "QXFW-VERSION=";

std::string VersionInImage(const std::vector<uint8_t>& image) {
    auto it = std::search(image.begin(), image.end(), kVersionTag.begin(), kVersionTag.end());
    if (it == image.end()) return {};
    std::string v;
    for (it += static_cast<long>(kVersionTag.size()); it != image.end() && v.size() < 31; ++it) {
        const unsigned char ch = *it;
        if (!std::isgraph(ch)) break;
        v.push_back(static_cast<char>(ch));
    }
    return v;
}

std::string NextBuild(std::string v) {
    size_t end = v.size(), start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(v[start - 1]))) --start;
    if (start == end) {
        v.push_back('-');
        v.push_back('1');
        return v;
    }
    for (size_t i = end; i-- > start;) {  // decimal increment, keeping the width
        if (v[i] != '9') {
            ++v[i];
            return v;
        }
        v[i] = '0';
    }
    std::string carried(v, 0, start);  // all nines: one digit more
    carried.push_back('1');
    carried.append(v, start, std::string::npos);
    return carried;
}

DcmdResult Open(DcmdCall& c) {
    FlashState& f = c.fw.Model().flash;
    const uint32_t size = fw::MboxU32(c, 0);
    if (size == 0 || size > FlashState::kMaxImage) return {kStatusFlashSize, 0};
    f.open = true;  // a second open starts over
    f.size = size;
    f.received = 0;
    f.image.clear();
    return {kStatusOk, 0};
}

DcmdResult Piece(DcmdCall& c) {
    FlashState& f = c.fw.Model().flash;
    if (!f.open) return {kStatusFlashNotOpen, 0};
    if (!c.ToController() || c.data.empty()) return {kStatusInvalidParameter, 0};
    const uint32_t offset = fw::MboxU32(c, 0);
    if (offset != f.received) return {kStatusFlashOffset, 0};
    if (c.data.size() > f.size - f.received) return {kStatusFlashSize, 0};
    f.image.insert(f.image.end(), c.data.begin(), c.data.end());
    f.received += static_cast<uint32_t>(c.data.size());
    return {kStatusOk, static_cast<uint32_t>(c.data.size())};
}

DcmdResult Program(DcmdCall& c) {
    FlashState& f = c.fw.Model().flash;
    if (!f.open) return {kStatusFlashNotOpen, 0};
    if (f.received != f.size) return {kStatusFlashIncomplete, 0};
    std::string v = VersionInImage(f.image);
    c.fw.SetFirmwareVersion(v.empty() ? NextBuild(c.fw.FirmwareVersion()) : v);
    ++f.programs;
    f.open = false;
    f.image = {};
    f.size = f.received = 0;
    return {kStatusOk, 0};
}

DcmdResult Close(DcmdCall& c) {
    FlashState& f = c.fw.Model().flash;
    f.open = false;
    f.image = {};
    f.size = f.received = 0;
    return {kStatusOk, 0};
}

const DcmdRegistration kOpen{0x010F0100u, Open};
const DcmdRegistration kPiece{0x010F0200u, Piece};
const DcmdRegistration kProgram{0x010F0300u, Program};
const DcmdRegistration kClose{0x010F0400u, Close};

}  // namespace
}  // namespace qx::sim
