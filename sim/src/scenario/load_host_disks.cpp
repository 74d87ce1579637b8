// What the host sees: views of volumes, the partition tables written on a
// volume or disk, and the host's disk table ("hostDisks").
#include <filesystem>
#include <stdexcept>

#include "loader.h"

namespace qx::sim::loader {

namespace {

// Reads the disks the host is shown and the partition tables laid on them. ReadPartitionTable only
// parses a table and checks its ranges; WriteTable then turns it into a sparse image for a given
// sector size and count, a pair that ReadHostDisk uses for a disk and ReadVolume for a volume.
// ReadHostDisk looks up the volume, drive or view it shows in populations that must already be
// complete, and ReadView likewise needs the volumes of its population.
const std::map<std::string, uint64_t> kOpenErrors = {
    {"access-denied", kErrAccessDenied}, {"not-found", kErrFileNotFound}, {"busy", kErrBusy},
    {"no-resources", kErrNoSystemResources}};

// Partition types by the names the tools give them.
const std::map<std::string, const char*> kGptTypes = {
    {"esp", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},   {"msr", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {"basic", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}, {"linux", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"recovery", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"}};

// With names set, a short name such as "esp" is swapped for its GUID text before parsing; the
// match is exact, so "ESP" goes to ParseGuid as it stands. Only partition types pass true; disk
// and unique GUIDs must be written out.
Guid ReadGuid(const json& v, const std::string& path, bool names) {
    if (!v.is_string()) Fail(path, "expected a GUID text");
    std::string s = v.get<std::string>();
    if (names)
        if (auto it = kGptTypes.find(s); it != kGptTypes.end()) s = it->second;
    auto g = ParseGuid(s);
    if (!g) Fail(path, "not a GUID (8-4-4-4-12 hexadecimal digits" + std::string(names ? ", or esp, msr, basic, linux, recovery" : "") + "): \"" + Clip(s) + "\"");
    return *g;
}

}  // namespace

PartitionTable ReadPartitionTable(const json& v, const std::string& path) {
    Obj o(v, path);
    PartitionTable t;
    const std::string style = o.Str("style", "mbr");
    if (style == "gpt") {
        t.style = PartitionTable::Style::Gpt;
    } else if (style != "mbr") {
        Fail(o.Sub("style"), "expected \"mbr\" or \"gpt\"");
    }
    // The style is settled before any entry is read, because the same field names have different
    // ranges and defaults in a GPT and an MBR entry.
    const bool gpt = t.style == PartitionTable::Style::Gpt;
    if (gpt) {
        t.gptEntryCount = static_cast<uint32_t>(o.UInt("entryCount", 65536, 128));
        t.gptEntryLba = o.UInt("entryLba", UINT32_MAX, 2);
        if (const json* g = o.Get("diskGuid")) t.diskGuid = ReadGuid(*g, o.Sub("diskGuid"), false);
    } else {
        // The default is the signature the table was constructed with, so leaving the field out
        // changes nothing.
        t.diskSignature = static_cast<uint32_t>(o.UInt("diskSignature", UINT32_MAX, t.diskSignature));
    }
    EachOf(o, "entries", [&](const json& e, const std::string& ep) {
        Obj x(e, ep);
        if (gpt) {
            GptEntry g;
            g.type = ReadGuid(x.Need("type"), x.Sub("type"), true);
            if (const json* u = x.Get("unique")) g.unique = ReadGuid(*u, x.Sub("unique"), false);
            // Start and size are each held to half the 64-bit range so that first + size - 1 below
            // cannot wrap.
            g.first = x.NeedUInt("start", UINT64_MAX / 2);
            const uint64_t size = x.NeedUInt("size", UINT64_MAX / 2);
            if (size == 0) Fail(x.Sub("size"), "at least one sector");
            // The last sector is inclusive: start 2048 with size 204800 ends at 206847. A size of
            // 0 would put the end before the start, hence the check above.
            g.last = g.first + size - 1;
            g.attributes = x.UInt("attributes", UINT64_MAX, 0);
            g.name = x.Str("name", "", 36);
            // Slots go into a list of their own, which lines up with t.gpt by position only if
            // each entry gives one. The count check after the loop enforces that: three entries
            // with two slots are refused, and an empty list means no slots were given.
            if (const json* s = x.Get("slot")) t.gptSlots.push_back(static_cast<uint32_t>(Obj::ToUInt(*s, x.Sub("slot"), 65535)));
            t.gpt.push_back(g);
        } else {
            MbrEntry m;
            m.type = static_cast<uint8_t>(x.NeedUInt("type", 255));
            m.boot = x.Bool("boot", false);
            m.first = static_cast<uint32_t>(x.UInt("start", UINT32_MAX, 2048));
            m.sectors = static_cast<uint32_t>(x.NeedUInt("size", UINT32_MAX));
            t.mbr.push_back(m);
        }
        x.Done();
    });
    o.Done();
    if (!t.gptSlots.empty() && t.gptSlots.size() != t.gpt.size()) Fail(o.Sub("entries"), "give every entry a slot or none");
    return t;
}

// Geometry that WritePartitionTable rejects with invalid_argument is reported against the JSON
// path, together with the disk's size. There is no return after Fail, so Fail must not come back
// to its caller.
std::shared_ptr<SparseImage> WriteTable(const PartitionTable& t, const std::string& path, uint32_t sectorSize,
                                        uint64_t sectors) {
    try {
        return WritePartitionTable(t, sectorSize, sectors);
    } catch (const std::invalid_argument& e) {
        Fail(path, std::string("cannot be written on a disk of ") + std::to_string(sectors) + " sectors of " +
                       std::to_string(sectorSize) + " bytes: " + e.what());
    }
}

// The view is appended only after its checks, so the index test compares it with earlier views
// alone. The volume it names must already be in pop.
void ReadView(const json& v, const std::string& path, Population& pop) {
    Obj o(v, path);
    View x;
    x.index = static_cast<uint8_t>(o.NeedUInt("index", 255));
    if (pop.FindView(x.index)) Fail(o.Sub("index"), "view index used twice");
    x.targetId = static_cast<uint8_t>(o.NeedUInt("targetId", 255));
    if (!pop.FindVolume(x.targetId)) Fail(o.Sub("targetId"), "no volume with target id " + std::to_string(x.targetId));
    x.name = o.Str("name", "", QX_VIEW_LEN_NAME);
    o.Done();
    pop.views.push_back(x);
}

HostDisk ReadHostDisk(const json& v, const std::string& path, const std::string& baseDir,
                      const std::map<uint32_t, std::shared_ptr<const Population>>& pops) {
    Obj o(v, path);
    HostDisk d;
    d.number = static_cast<uint32_t>(o.NeedUInt("number", 0xFFFF));
    const json* vol = o.Get("volume");
    const json* drv = o.Get("drive");
    const json* view = o.Get("view");
    // Each comparison counts as 0 or 1, so naming both a volume and a drive gives 2 and is
    // refused, while naming none gives a standalone disk.
    if ((vol != nullptr) + (drv != nullptr) + (view != nullptr) > 1) Fail(path, "a disk shows one volume, drive or view");
    const Population* pop = nullptr;
    if (vol || drv || view) {
        d.port = static_cast<uint32_t>(o.NeedUInt("port", 255));
        auto it = pops.find(d.port);
        if (it == pops.end()) Fail(o.Sub("port"), "no controller with a population on port " + std::to_string(d.port));
        // A plain pointer is enough here, since pops keeps the population alive for the whole
        // call. It stays null for a standalone disk, and the branches that use it below run only
        // when one of the three fields was given.
        pop = it->second.get();
    } else {
        d.presents = HostDisk::Presents::Standalone;
        d.port = static_cast<uint32_t>(o.UInt("port", 255, 0));
    }
    // This branch leaves presents at the HostDisk default, whereas the drive and view branches set
    // it. The 255 limit keeps the cast to the 8-bit target id from losing bits.
    if (vol) {
        d.id = static_cast<uint16_t>(Obj::ToUInt(*vol, o.Sub("volume"), 255));
        if (!pop->FindVolume(static_cast<uint8_t>(d.id))) Fail(o.Sub("volume"), "no volume with target id " + std::to_string(d.id));
    } else if (drv) {
        d.presents = HostDisk::Presents::Drive;
        d.id = static_cast<uint16_t>(Obj::ToUInt(*drv, o.Sub("drive"), 0xFFFE));
        if (!pop->FindDrive(d.id)) Fail(o.Sub("drive"), "no drive with device id " + std::to_string(d.id));
    } else if (view) {
        d.presents = HostDisk::Presents::View;
        d.id = static_cast<uint16_t>(Obj::ToUInt(*view, o.Sub("view"), 255));
        if (!pop->FindView(static_cast<uint8_t>(d.id))) Fail(o.Sub("view"), "no view with index " + std::to_string(d.id));
    }
    if (o.Get("path")) d.path = static_cast<uint8_t>(o.UInt("path", 255, 0));
    if (o.Get("target")) d.target = static_cast<uint8_t>(o.UInt("target", 255, 0));
    if (o.Get("lun")) d.lun = static_cast<uint8_t>(o.UInt("lun", 255, 0));
    d.sectorSize = static_cast<uint32_t>(o.UInt("sectorSize", 32768, 0));
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0 and passes, while
    // 520 & 519 is 512 and fails. 0 is let through as "not given".
    if (d.sectorSize && (d.sectorSize < 512 || (d.sectorSize & (d.sectorSize - 1))))
        Fail(o.Sub("sectorSize"), "a power of two from 512 to 32768");
    // With this limit, sectors times the largest sector size still fits 64 bits.
    d.sectors = o.UInt("sectors", UINT64_MAX / 65536, 0);
    d.vendor = o.Str("vendor", "", 8);
    d.product = o.Str("product", "", 16);
    d.serial = o.Str("serial", "", 64);
    d.wwn = o.UInt("wwn", UINT64_MAX, 0);
    const std::string image = o.Str("image", "", 4096);
    const json* parts = o.Get("partitions");
    if (!image.empty() && parts) Fail(path, "an image file or partitions, not both");
    if (!image.empty()) {
        std::filesystem::path p(image);
        if (p.is_relative()) p = std::filesystem::path(baseDir) / p;
        d.imageFile = p.string();
        // Passing an error_code keeps the test from throwing, so a path that cannot be examined is
        // also reported as a missing file.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(d.imageFile, ec)) Fail(o.Sub("image"), "no such file: \"" + Clip(d.imageFile) + "\"");
    }
    if (const json* e = o.Get("openError")) d.openError = static_cast<uint32_t>(Named(*e, o.Sub("openError"), kOpenErrors, UINT32_MAX, "open error"));
    EachOf(o, "unreadable", [&](const json& u, const std::string& up) {
        Obj r(u, up);
        const uint64_t first = r.NeedUInt("first", UINT64_MAX / 2);
        const uint64_t count = r.UInt("count", UINT64_MAX / 2, 1);
        if (count == 0) Fail(r.Sub("count"), "at least one sector");
        r.Done();
        // Ranges are stored as first sector and count, not first and last as in GptEntry.
        // Half-range limits keep first + count within 64 bits.
        d.unreadable.emplace_back(first, count);
    });
    d.visibleAfterMs = o.UInt("visibleAfterMs", 24ull * 3600 * 1000, 0);
    d.identifierCheckCondition = o.Bool("identifierCheckCondition", false);
    if (parts) {
        // The table goes on this disk alone: its size is its own or, for a
        // disk showing a volume, the volume's.
        const PartitionTable t = ReadPartitionTable(*parts, o.Sub("partitions"));
        uint32_t ss = d.sectorSize;
        uint64_t n = d.sectors;
        // A table needs real geometry before it can be written. A standalone disk falls back to
        // 512-byte sectors and 2^21 of them, which is 1 GiB; these defaults live in ss and n only,
        // and d keeps its zeros. A disk showing something else must state both numbers itself.
        if (d.presents == HostDisk::Presents::Standalone) {
            if (!ss) ss = 512;
            if (!n) n = uint64_t{1} << 21;
        } else if (!ss || !n) {
            Fail(o.Sub("partitions"), "a disk showing a volume, drive or view takes partitions with sectorSize and sectors (or put them on the volume)");
        }
        d.image = WriteTable(t, o.Sub("partitions"), ss, n);
    }
    o.Done();
    return d;
}

}  // namespace qx::sim::loader
