// System command 8 on images that util-linux sfdisk and gdisk's sgdisk wrote
// into plain files, attached as the host disk of a volume and compared with
// what `sfdisk --json` reports, partition by partition. Linux only; a missing
// tool fails (fdisk and gdisk are in the native package set).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/run_tool.h"

namespace qxhost {
namespace {

// The file's non-zero 4 KiB chunks, as the disk's contents.
std::shared_ptr<qx::sim::SparseImage> Load(const std::string& path) {
    auto img = std::make_shared<qx::sim::SparseImage>();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> chunk(4096);
    for (uint64_t off = 0;; off += chunk.size()) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        bool any = false;
        for (size_t i = 0; i < got; ++i) any = any || chunk[i] != 0;
        if (any) img->Write(off, std::span<const uint8_t>(chunk.data(), got));
        if (got < chunk.size()) break;
    }
    return img;
}

// A GUID as sfdisk prints it, in on-disk byte order: the first three fields
// little-endian, the rest as written.
std::vector<uint8_t> GuidBytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex.push_back(c);
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    if (b.size() != 16) return b;
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
    return b;
}

struct ToolCase {
    const char* name;
    std::string make;  // shell commands on the file named IMG
};

class ToolImages : public HostTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolImages, CommandEightAgreesWithSfdisk) {
    const ToolCase& c = GetParam();
    const std::string path = (dir_ / (std::string(c.name) + ".img")).string();
    qxtest::RunTool("truncate -s 64M " + path);
    std::string make = c.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;) make.replace(at, 3, path);
    qxtest::RunTool(make);
    const nlohmann::json table = nlohmann::json::parse(qxtest::RunTool("sfdisk --json " + path))["partitiontable"];

    Start(1, Volumes({0}));
    HostDisk d = HostDisk::OfVolume(5, 0, 0);
    d.image = Load(path);
    sim_->SetHostDisks({d});
    std::vector<uint8_t> out;
    ASSERT_EQ(Partitions(ctrl_[0], 5, 0, &out), 0u);

    const bool gpt = table["label"] == "gpt";
    EXPECT_EQ(GetLe(out, 0, 4), gpt ? 1u : 0u);
    std::vector<nlohmann::json> expected;
    for (const auto& p : table["partitions"]) {
        const std::string node = p["node"];
        const int number = std::stoi(node.substr(path.size()));
        if (!gpt && number > 4) continue;  // logical partitions live outside block 0
        if (gpt && p["type"] == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE") continue;  // reserved: not listed
        expected.push_back(p);
    }
    ASSERT_EQ(GetLe(out, 4, 4), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].dump());
        const size_t e = 8 + 112 * i;
        const uint64_t size = expected[i]["size"];
        EXPECT_EQ(GetLe(out, e + 8, 8), size);
        EXPECT_EQ(GetLe(out, e + 16, 8), size * 512 >> 20);
        if (gpt) {
            const std::string type = expected[i]["type"];
            EXPECT_EQ(out[e + 1], 0xEE);
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(e + 24),
                                           out.begin() + static_cast<std::ptrdiff_t>(e + 40)),
                      GuidBytes(type));
            EXPECT_EQ(out[e], type == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" ? 1 : 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[e + 40])), "\\\\.\\PhysicalDrive5");
        } else {
            EXPECT_EQ(out[e + 1], std::stoul(expected[i]["type"].get<std::string>(), nullptr, 16));
            EXPECT_EQ(out[e], expected[i].value("bootable", false) ? 1 : 0);
            for (size_t k = 24; k < 112; ++k) EXPECT_EQ(out[e + k], 0) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolImages,
    ::testing::Values(
        ToolCase{"mbr_bootable",
                 "printf 'label: dos\\nstart=2048, size=20480, type=83, bootable\\nstart=22528, size=40960, "
                 "type=7\\nsize=10240, type=c\\n' | sfdisk -q IMG"},
        // The second entry alone, marked bootable, and an extended
        // partition with logical ones behind it.
        ToolCase{"mbr_extended",
                 "printf 'label: dos\\nstart=4096, size=8192, type=7, bootable\\nstart=16384, type=5\\n"
                 "start=18432, size=4096, type=83\\nstart=24576, size=4096, type=82\\n' | sfdisk -q IMG"},
        ToolCase{"gpt_esp_reserved_data",
                 "sgdisk -o -n 1:2048:+32M -t 1:ef00 -n 2:0:+16M -t 2:0c01 -n 3:0:0 -t 3:0700 IMG"},
        ToolCase{"gpt_moved_entry_array", "sgdisk -o -j 8192 -n 1:16384:+8M -t 1:8300 -n 2:0:+4M -t 2:ef00 IMG"},
        ToolCase{"gpt_256_entries",
                 "sgdisk -o -S 256 -n 1:0:+4M -t 1:8300 -n 130:0:+4M -t 130:0700 -n 200:0:+8M -t 200:ef00 IMG"},
        ToolCase{"gpt_type_beginning_with_zero",
                 "sgdisk -o -n 1:0:+4M -t 1:12345600-1111-2222-3333-444455556666 "
                 "-n 2:0:+4M -t 2:00000000-0000-0000-0000-000000000001 IMG"},
        ToolCase{"sfdisk_gpt",
                 "printf 'label: gpt\\nsize=8192, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                 "size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q IMG"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxhost
