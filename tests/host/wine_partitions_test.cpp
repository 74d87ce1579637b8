// Windows build under Wine: partition discovery with real Win32 reads. The
// setup step linked an sgdisk image as \\.\PhysicalDrive97 and kept the
// `sfdisk --json` report of it; the library's parser must agree with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/partitions.h"
#include "qxplat/device_backend.h"

namespace {

// The expected path near the end of the test spells this number out again; change both together
// with the link made by the setup step.
constexpr uint32_t kDisk = 97;

// The size is in 512-byte sectors and the type is the GUID as text.
struct Expected {
    uint64_t size;
    std::string type;
};

// The partitions of sfdisk's JSON report, in order: each object's "size"
// and "type" members.
std::vector<Expected> ReadReport(const std::string& path) {
    // A missing file gives an empty text and so an empty list, which the test's check for three
    // partitions reports.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    std::vector<Expected> out;
    // Starting at each "node" skips the table's own members before the first partition. Both
    // searches run forward from there, so size and type must follow node within their object.
    for (size_t at = text.find("\"node\":"); at != std::string::npos; at = text.find("\"node\":", at + 1)) {
        const size_t size = text.find("\"size\":", at);
        const size_t type = text.find("\"type\":", at);
        if (size == std::string::npos || type == std::string::npos) break;
        // The key with its quotes and colon is seven characters, so the next quote found opens the
        // value.
        const size_t q1 = text.find('"', type + 7), q2 = text.find('"', q1 + 1);
        out.push_back({std::stoull(text.substr(size + 7)), text.substr(q1 + 1, q2 - q1 - 1)});
    }
    return out;
}

// Undoes the little-endian storage of the first three fields: 28 73 2A C1 prints as C12A7328. The
// text takes 36 characters and a terminator, within the 40 bytes.
std::string GuidText(const uint8_t* g) {
    char b[40];
    std::snprintf(b, sizeof b, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                  g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return b;
}

TEST(WinePartitions, RealReadsAgreeWithSfdisk) {
    qx::plat::InstallDeviceBackend(qx::plat::DefaultDeviceBackend());
    const std::vector<Expected> all = ReadReport("wine_disk.json");
    ASSERT_EQ(all.size(), 3u) << "the setup step writes wine_disk.json beside the test";
    std::vector<Expected> listed;
    for (const Expected& e : all)
        if (e.type != "E3C9E316-0B5C-4DB8-817D-F92DF00215AE") listed.push_back(e);  // reserved: not listed

    std::vector<uint8_t> buf(8 + 112 * 128, 0xA5);
    // Calls the parser directly, without a controller. The block size of 512 lets its block counts
    // be compared with the report unconverted.
    ASSERT_EQ(qx::QX_GetPartitionInfoFunc(0, kDisk, buf.data(), static_cast<uint32_t>(buf.size()), 512), 0u);
    uint32_t style, count;
    // Copied out because a byte buffer should not be read through a pointer to a wider type.
    std::memcpy(&style, buf.data(), 4);
    std::memcpy(&count, buf.data() + 4, 4);
    EXPECT_EQ(style, 1u);
    ASSERT_EQ(count, listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const uint8_t* e = buf.data() + 8 + 112 * i;
        uint64_t blocks;
        std::memcpy(&blocks, e + 8, 8);
        EXPECT_EQ(blocks, listed[i].size) << i;
        EXPECT_EQ(GuidText(e + 24), listed[i].type) << i;
        EXPECT_EQ(e[0], listed[i].type == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" ? 1 : 0) << i;
        EXPECT_STREQ(reinterpret_cast<const char*>(e + 40), "\\\\.\\PhysicalDrive97");
    }
    qx::plat::InstallDeviceBackend(nullptr);
}

}  // namespace
