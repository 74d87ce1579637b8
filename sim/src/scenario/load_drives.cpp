// A population's drives.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "loader.h"

namespace qx::sim::loader {

namespace {

// Reads one drive of a population from JSON, checks it against what was read before it and appends
// it to the population. Names for state, interface and media are looked up in the tables here, and
// sizes are turned into blocks of the drive's own block size. The enclosures must already be in
// the population, because a drive's slot is checked against the enclosure it names. Places carries
// the device ids and slots taken so far from one call to the next, which is how a clash between
// two drives is found.
const std::map<std::string, uint64_t> kDriveStates = {
    {"unconfigured-good", QX_PD_STATE_UNCONFIGURED_GOOD}, {"unconfigured-bad", QX_PD_STATE_UNCONFIGURED_BAD},
    {"hot-spare", QX_PD_STATE_HOT_SPARE}, {"offline", QX_PD_STATE_OFFLINE}, {"failed", QX_PD_STATE_FAILED},
    {"rebuild", QX_PD_STATE_REBUILD}, {"online", QX_PD_STATE_ONLINE}};
const std::map<std::string, uint64_t> kInterfaces = {
    {"sas", QX_PD_INTF_SAS}, {"sata", QX_PD_INTF_SATA}, {"nvme", QX_PD_INTF_NVME}};
const std::map<std::string, uint64_t> kMedia = {{"hdd", 0}, {"ssd", 1}};

// "960GB", "3.84TB" (powers of ten), "512GiB", "8TiB", or a block count.
uint64_t SizeInBlocks(const json& v, const std::string& path, uint32_t blockSize) {
    // A bare number is already a count of blocks, so the block size plays no part in it.
    if (!v.is_string()) return Obj::ToUInt(v, path, UINT64_MAX / 2);
    const std::string s = v.get<std::string>();
    static const std::pair<const char*, double> kUnits[] = {
        {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"TB", 1e12}, {"GB", 1e9}, {"MB", 1e6}};
    for (const auto& [unit, scale] : kUnits) {
        const std::string u = unit;
        // The text must be longer than the unit, so num holds at least one character and front()
        // and back() below are valid. No unit in the table is the ending of another, so their
        // order does not matter.
        if (s.size() > u.size() && s.compare(s.size() - u.size(), u.size(), u) == 0) {
            const std::string num = s.substr(0, s.size() - u.size());
            // Digits with at most one decimal point inside: no sign, blank or exponent.
            const bool shaped = std::isdigit(static_cast<unsigned char>(num.front())) &&
                                std::isdigit(static_cast<unsigned char>(num.back())) &&
                                std::count(num.begin(), num.end(), '.') <= 1 &&
                                std::all_of(num.begin(), num.end(), [](char c) {
                                    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
                                });
            // With the number held to 1e6, even the largest unit gives about 1.1e18 bytes, which
            // fits 64 bits. As an example, "960GB" is 960e9 bytes, which makes 1875000000 blocks
            // of 512 or 234375000 blocks of 4096. A part block is dropped, so a tiny size can come
            // out as 0 blocks.
            const double d = shaped ? std::strtod(num.c_str(), nullptr) : 0;
            if (!shaped || !(d > 0) || d > 1e6) Fail(path, "\"" + Clip(s) + "\" is not a size");
            return static_cast<uint64_t>(d * scale / blockSize);
        }
    }
    // A string that ends in none of the units gets the same treatment as a bare number.
    return Obj::ToUInt(v, path, UINT64_MAX / 2);
}

}  // namespace

void ReadDrive(const json& e, const std::string& path, Population& pop, Places& places) {
    Obj o(e, path);
    Drive d;
    d.deviceId = static_cast<uint16_t>(o.NeedUInt("deviceId", 0xFFFE));
    if (!places.ids.insert(d.deviceId).second) Fail(path + ".deviceId", "device id used twice");
    d.seqNum = static_cast<uint16_t>(o.UInt("seqNum", 0xFFFF, 1));
    if (const json* s = o.Get("state")) {
        d.state = static_cast<uint16_t>(Named(*s, o.Sub("state"), kDriveStates, 0xFFFF, "drive state"));
        // Only codes the firmware itself would set (as 0x02030100 checks them).
        if (!IsKnownDriveState(d.state))
            Fail(o.Sub("state"), "drive state code " + std::to_string(d.state) +
                                     " is not one the firmware knows (0, 1, 2, 16, 17, 20, 24)");
    }
    d.blockSize = static_cast<uint16_t>(o.UInt("blockSize", 4096, 512));
    if (d.blockSize != 512 && d.blockSize != 4096) Fail(o.Sub("blockSize"), "expected 512 or 4096");
    d.rawSize = SizeInBlocks(o.Need("size"), o.Sub("size"), d.blockSize);
    if (d.rawSize == 0) Fail(o.Sub("size"), "a drive holds at least one block");
    if (o.Get("coercedSize")) {
        d.coercedSize = SizeInBlocks(*o.Get("coercedSize"), o.Sub("coercedSize"), d.blockSize);
        if (d.coercedSize > d.rawSize)
            Fail(o.Sub("coercedSize"), std::to_string(d.coercedSize) + " blocks, more than the drive's size of " +
                                           std::to_string(d.rawSize));
    }
    if (const json* en = o.Get("enclosure"); en && en->is_string() && en->get<std::string>() == "self") {
        // The drive is the enclosure's own device (an enclosure processor
        // reported as a drive); it sits in no slot.
        d.enclDeviceId = d.deviceId;
        d.slot = static_cast<uint8_t>(o.UInt("slot", 255, 0));
    } else if (const json* en = o.Get("enclosure")) {
        d.enclDeviceId = static_cast<uint16_t>(Obj::ToUInt(*en, o.Sub("enclosure"), 0xFFFE));
        const Enclosure* x = pop.FindEnclosure(d.enclDeviceId);
        if (!x) Fail(o.Sub("enclosure"), "no enclosure with device id " + std::to_string(d.enclDeviceId));
        d.slot = static_cast<uint8_t>(o.UInt("slot", 255, 0));
        if (d.slot >= x->slots) Fail(o.Sub("slot"), "the enclosure has " + std::to_string(x->slots) + " slots");
        if (auto [it, fresh] = places.slots.emplace(std::pair{d.enclDeviceId, d.slot}, d.deviceId); !fresh)
            Fail(o.Sub("slot"), "slot " + std::to_string(d.slot) + " of enclosure " + std::to_string(d.enclDeviceId) +
                                    " already holds drive " + std::to_string(it->second));
    } else {
        d.slot = static_cast<uint8_t>(o.UInt("slot", 255, 0));
    }
    if (const json* a = o.Get("sasAddress")) {
        if (a->is_array()) {
            if (a->size() > 2) Fail(o.Sub("sasAddress"), "a drive has at most two ports");
            for (size_t i = 0; i < a->size(); ++i)
                d.sasAddress[i] = Obj::ToUInt((*a)[i], o.Sub("sasAddress") + "[" + std::to_string(i) + "]", UINT64_MAX);
        } else {
            d.sasAddress[0] = Obj::ToUInt(*a, o.Sub("sasAddress"), UINT64_MAX);
        }
    }
    if (const json* s = o.Get("interface")) d.interface = static_cast<uint8_t>(Named(*s, o.Sub("interface"), kInterfaces, 255, "interface"));
    if (const json* s = o.Get("media")) d.mediaType = static_cast<uint8_t>(Named(*s, o.Sub("media"), kMedia, 255, "media type"));
    d.temperature = static_cast<uint16_t>(o.UInt("temperature", 200, 30));
    d.mediaErrors = static_cast<uint32_t>(o.UInt("mediaErrors", UINT32_MAX, 0));
    d.otherErrors = static_cast<uint32_t>(o.UInt("otherErrors", UINT32_MAX, 0));
    d.predictiveFailures = static_cast<uint32_t>(o.UInt("predictiveFailures", UINT32_MAX, 0));
    d.foreign = o.Bool("foreign", false);
    d.notADisk = o.Bool("notADisk", false);
    d.vendor = o.Str("vendor", "QXSIM", QX_PD_INFO_LEN_VENDOR);
    d.product = o.Str("product", "", QX_PD_INFO_LEN_PRODUCT);
    d.revision = o.Str("revision", "", QX_PD_INFO_LEN_REVISION);
    d.serial = o.Str("serial", "", QX_PD_INFO_LEN_SERIAL);
    d.wwn = o.UInt("wwn", UINT64_MAX, 0);
    if (o.Get("nguid")) {
        if (!d.IsNvme()) Fail(o.Sub("nguid"), "only an NVMe namespace has an NGUID");
        const std::string hex = o.Str("nguid", "", 2 * d.nguid.size());
        if (hex.size() != 2 * d.nguid.size() ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            Fail(o.Sub("nguid"), "expected 32 hexadecimal digits");
        for (size_t i = 0; i < d.nguid.size(); ++i)
            d.nguid[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    o.Done();
    if (pop.drives.size() >= QX_PD_LIST_MAX) Fail(path, "more than 256 drives");
    pop.drives.push_back(d);
}

}  // namespace qx::sim::loader
