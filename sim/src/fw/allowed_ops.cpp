// Allowed operations answered by the firmware itself, from its own model,
// when the scenario switches it on (ControllerState::answersAllowedOps);
// otherwise these opcodes are unknown, as on firmware that predates them, and
// the library generates the words. The rules are the firmware's, stated over
// the model rather than over the records, so that a comparison with the
// library's generated words checks both.
#include <algorithm>

#include "fw_util.h"

namespace qx::sim {
namespace {

// The bit number has to be below 32, the width of the shifted type.
constexpr uint32_t B(unsigned n) { return uint32_t{1} << n; }

bool Offline(uint16_t s) { return s == QX_PD_STATE_OFFLINE || s == QX_PD_STATE_FAILED; }

// What the words are made of, gathered once per answer.
struct View {
    // Members are initialised in the order declared, and each later one uses an earlier one: m
    // needs fw, kept needs m, layout refers to what kept points to. Holding the shared pointer
    // keeps the layout alive as long as the View, and with it the pointers that SpansOf and
    // ArrayHolding return.
    const FirmwareState& fw;
    const Population& m;
    std::shared_ptr<const ArrayLayout> kept;
    const ArrayLayout& layout;
    explicit View(const FirmwareState& f) : fw(f), m(f.Model()), kept(m.SharedLayout()), layout(*kept) {}

    uint32_t Support() const { return fw.U32(QX_CI_OFF_SUPPORT_FLAGS); }
    uint32_t PdOpFlags() const { return fw.U32(QX_CI_OFF_PD_OP_FLAGS); }
    // Null when the layout has no entry for the volume, so callers test it before use.
    const std::vector<ArrayLayout::Span>* SpansOf(uint8_t target) const {
        auto it = layout.spans.find(target);
        return it == layout.spans.end() ? nullptr : &it->second;
    }
    // Counts spans, not volumes: a volume with two spans on the same array adds 2.
    size_t SpansOn(uint16_t ref) const {
        size_t n = 0;
        for (const auto& [t, spans] : layout.spans)
            for (const auto& s : spans) n += s.arrayRef == ref;
        return n;
    }
    bool AnyReconstruction() const {
        for (const Volume& v : m.volumes)
            if (v.activity & B(QX_LD_ACT_RECON_BIT)) return true;
        return false;
    }
    // Looks at the members of every array the volume spans. arrayRef serves as an index into
    // layout.arrays here but is compared with Array::ref elsewhere, so an array's ref has to equal
    // its position. A member whose drive is not found is passed over.
    bool MemberRebuilding(const Volume& v) const {
        const auto* spans = SpansOf(v.targetId);
        if (!spans) return false;
        for (const auto& s : *spans)
            for (const auto& mem : layout.arrays[s.arrayRef].members) {
                const Drive* d = m.FindDrive(mem.deviceId);
                if (d && d->state == QX_PD_STATE_REBUILD) return true;
            }
        return false;
    }
    // Null when no array lists the drive as a member.
    const ArrayLayout::Array* ArrayHolding(uint16_t id) const {
        for (const auto& a : layout.arrays)
            for (const auto& mem : a.members)
                if (mem.deviceId == id) return &a;
        return nullptr;
    }
    // Volumes with a span on the array, in configuration order.
    const Volume* FirstVolumeOn(uint16_t ref) const {
        // When several volumes share an array, the earliest in the list decides the RAID level and
        // state that DriveWord goes by.
        for (const Volume& v : m.volumes)
            if (const auto* spans = SpansOf(v.targetId))
                for (const auto& s : *spans)
                    if (s.arrayRef == ref) return &v;
        return nullptr;
    }
    // Room for a new volume: fewer volumes than allowed and an uncovered
    // stretch (inner ones of 2048 blocks at least after the stripe rounding,
    // or any tail).
    bool HasRoom(const ArrayLayout::Array& a) const {
        std::vector<std::pair<uint64_t, uint64_t>> ext;
        size_t volumes = 0;
        uint64_t stripe = 0;
        for (const Volume& v : m.volumes) {
            const auto* spans = SpansOf(v.targetId);
            if (!spans) continue;
            // Makes a volume count once towards the limit, however many spans it has on this
            // array.
            bool here = false;
            for (const auto& s : *spans)
                if (s.arrayRef == a.ref) {
                    ext.emplace_back(s.start, s.start + s.blocks);
                    here = true;
                }
            if (here) {
                ++volumes;
                // With several volumes on the array the last one in the list sets the stripe. An
                // exponent of 7 gives 128 blocks; the remainder by 32 bounds the shift.
                stripe = uint64_t{1} << (v.stripeSizeExp % 32);
            }
        }
        if (volumes >= fw.VolumesPerArray()) return false;
        std::sort(ext.begin(), ext.end());
        uint64_t pos = 0;
        for (const auto& [start, end] : ext) {
            if (start > pos) {
                // Both ends are clamped to the drive size, so a gap beyond it has length 0. With a
                // stripe of 128, a gap of 2100 blocks is rounded down to 2048 and passes, while
                // one of 2047 becomes 1920 and does not.
                uint64_t len = std::min(start, a.driveSize) - std::min(pos, a.driveSize);
                if (stripe) len -= len % stripe;
                if (len >= 2048) return true;
            }
            // The maximum matters when extents overlap: a short one inside a longer one must not
            // move the position back.
            pos = std::max(pos, end);
        }
        return pos < a.driveSize;
    }
};

uint32_t VolumeWord(const View& x, const Volume& v) {
    const uint32_t a = v.activity;
    // Any of the four low activity bits makes the volume busy, which withholds initialisation,
    // check and reconstruction.
    const bool busy = (a & 0x0F) != 0;
    const uint8_t s = x.m.VolumeState(v);
    uint32_t w = 0;
    if (a & (B(QX_LD_ACT_CHECK_BIT) | B(QX_LD_ACT_BGI_BIT))) w |= B(QX_LD_OP_STOP_BACKGROUND_BIT);
    if (a & B(QX_LD_ACT_INIT_BIT)) w |= B(QX_LD_OP_STOP_INIT_BIT);
    if (!busy && s == QX_LD_STATE_OPTIMAL) w |= B(QX_LD_OP_INITIALIZE_BIT);
    // RAID 0 has no redundancy to compare, so a check is not offered for it.
    if (!busy && (s == QX_LD_STATE_PARTIALLY_DEGRADED || s == QX_LD_STATE_OPTIMAL) && v.raidLevel != 0)
        w |= B(QX_LD_OP_CHECK_BIT);
    // Of the activities only initialisation blocks deletion; a busy volume can otherwise still be
    // deleted.
    if (!(a & B(QX_LD_ACT_INIT_BIT))) w |= B(QX_LD_OP_DELETE_BIT);
    if (x.Support() & B(QX_CI_SUPPORT_RECON_BIT)) {
        const auto* spans = x.SpansOf(v.targetId);
        // True when the volume has a single span and nothing else lies on that array. The size
        // test has to precede the access to element 0.
        const bool alone = spans && spans->size() == 1 && x.SpansOn((*spans)[0].arrayRef) == 1 &&
                           x.m.volumes.size() < QX_LD_LIST_MAX;
        // A reconstruction on another volume blocks this one as well, since AnyReconstruction
        // looks at the whole controller.
        if (!busy && s != QX_LD_STATE_OFFLINE && alone && !x.MemberRebuilding(v) && !x.AnyReconstruction())
            w |= B(QX_LD_OP_RECONSTRUCT_BIT);
    }
    return w;
}

uint32_t DriveWord(const View& x, const Drive& d) {
    if (d.enclDeviceId == d.deviceId) return B(QX_PD_OP_LOCATE_BIT);  // the enclosure's own device
    const uint16_t s = d.state;
    const ArrayLayout::Array* arr = x.ArrayHolding(d.deviceId);
    const Volume* v = arr ? x.FirstVolumeOn(arr->ref) : nullptr;
    // Level 0 stands both for RAID 0 and for a drive without a volume, so neither is offered the
    // offline or failed operations below.
    const uint8_t r = v ? v->raidLevel : 0;
    const uint8_t vs = v ? x.m.VolumeState(*v) : 0;
    const uint64_t size = d.CoercedSize();
    uint32_t w = 0;
    if (Offline(s)) w |= B(QX_PD_OP_MAKE_ONLINE_BIT);
    if ((s == QX_PD_STATE_FAILED || s == QX_PD_STATE_ONLINE) && r) w |= B(QX_PD_OP_MAKE_OFFLINE_BIT);
    if ((s == QX_PD_STATE_OFFLINE || s == QX_PD_STATE_ONLINE) && r) w |= B(QX_PD_OP_MARK_FAILED_BIT);
    if (s == QX_PD_STATE_UNCONFIGURED_BAD) w |= B(QX_PD_OP_MAKE_GOOD_BIT);
    if (s == QX_PD_STATE_UNCONFIGURED_GOOD) w |= B(QX_PD_OP_MAKE_BAD_BIT);
    if (s == QX_PD_STATE_HOT_SPARE) w |= B(QX_PD_OP_REMOVE_SPARE_BIT);
    // These flags are negative: a set bit withdraws the operations, and a word of zero allows
    // them.
    if (!(x.PdOpFlags() & B(QX_CI_PD_OP_NO_BIT7_8_BIT))) {
        if (s == QX_PD_STATE_UNCONFIGURED_GOOD)
            for (const auto& a : x.layout.arrays) {
                const bool missing = std::any_of(a.members.begin(), a.members.end(),
                                                 [](const ArrayLayout::Member& mem) { return mem.deviceId == kMissingDrive; });
                // The drive has to be at least as large as the array's share of each member. One
                // array that it fits is enough, so the search stops there.
                if (missing && size >= a.driveSize) {
                    w |= B(QX_PD_OP_REPLACE_MISSING_BIT);
                    break;
                }
            }
        if (Offline(s)) w |= B(QX_PD_OP_MARK_MISSING_BIT);
    }
    if (!(x.PdOpFlags() & B(QX_CI_PD_OP_NO_BIT3_BIT)) && s == QX_PD_STATE_UNCONFIGURED_GOOD)
        w |= B(QX_PD_OP_MAKE_HOT_SPARE_BIT);
    // A non-null v implies a non-null arr, since v was looked up through it; that is what allows
    // the access to arr->driveSize.
    if (v && Offline(s) && (vs == QX_LD_STATE_PARTIALLY_DEGRADED || vs == QX_LD_STATE_DEGRADED) &&
        size >= arr->driveSize)
        w |= B(QX_PD_OP_REBUILD_BIT);
    if (s == QX_PD_STATE_REBUILD) w |= B(QX_PD_OP_STOP_REBUILD_BIT);
    if (d.enclDeviceId != kNoEnclosure) w |= B(QX_PD_OP_LOCATE_BIT);
    return w;
}

uint32_t ConfigWord(const View& x) {
    const size_t volumes = std::min<size_t>(x.m.volumes.size(), QX_LD_LIST_MAX);
    uint32_t w = volumes ? B(QX_CFG_OP_REMOVE_CONFIG_BIT) : 0;
    // With the volume list full or a reconstruction running nothing can be added, and only removal
    // may remain.
    if (volumes >= QX_LD_LIST_MAX || x.AnyReconstruction()) return w;
    bool add = std::any_of(x.m.drives.begin(), x.m.drives.end(),
                           [](const Drive& d) { return d.state == QX_PD_STATE_UNCONFIGURED_GOOD && !d.foreign; });
    // Once add is true, HasRoom is not evaluated for the remaining arrays.
    for (const auto& a : x.layout.arrays) add = add || x.HasRoom(a);
    return add ? w | B(QX_CFG_OP_ADD_CONFIG_BIT) : w;
}

DcmdResult Word(DcmdCall& c, uint32_t w) {
    // Little-endian whatever the host's byte order: 0x01020304 is sent as 04 03 02 01.
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(w >> (8 * i));
    return AnswerRead(c, b);
}

DcmdResult VolumeOps(DcmdCall& c) {
    // Tested before the volume is looked up, so with the switch off even a bad target id gets the
    // unknown opcode status.
    if (!fw::Read(c).ctrl.answersAllowedOps) return {kStatusInvalidCommand, 0};
    Volume* v = nullptr;
    if (uint8_t st = fw::CheckVolume(c, &v, false)) return {st, 0};
    return Word(c, VolumeWord(View(c.fw), *v));
}

// Mailbox byte 0 = 2: the extended record (u32 count, then u32 targetId and
// u32 word per volume in list order); otherwise the plain one (u32 count,
// u32 0, then a u32 word for each of the 256 target ids).
DcmdResult AllVolumeOps(DcmdCall& c) {
    if (!fw::Read(c).ctrl.answersAllowedOps) return {kStatusInvalidCommand, 0};
    // One View serves all volumes, so every word comes from the same layout.
    const View x(c.fw);
    const size_t n = std::min<size_t>(x.m.volumes.size(), QX_LD_LIST_MAX);
    std::vector<uint8_t> r;
    if (c.mbox[0] == 2) {
        // Three volumes give 4 + 8 * 3 = 28 bytes.
        r.assign(4 + 8 * n, 0);
        Put32(r, 0, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) {
            Put32(r, 4 + 8 * i, x.m.volumes[i].targetId);
            Put32(r, 8 + 8 * i, VolumeWord(x, x.m.volumes[i]));
        }
    } else {
        // Words here are placed by target id, not by list position: target 5 lands 20 bytes after
        // the start of the words. Ids without a volume keep the word 0.
        r.assign(QX_ALL_LD_PLAIN_SIZE, 0);
        Put32(r, 0, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i)
            Put32(r, QX_ALL_LD_PLAIN_OFF_WORDS + 4u * x.m.volumes[i].targetId, VolumeWord(x, x.m.volumes[i]));
    }
    return AnswerRead(c, r);
}

DcmdResult DriveOps(DcmdCall& c) {
    if (!fw::Read(c).ctrl.answersAllowedOps) return {kStatusInvalidCommand, 0};
    Drive* d = nullptr;
    if (uint8_t st = fw::CheckDrive(c, &d, false)) return {st, 0};
    return Word(c, DriveWord(View(c.fw), *d));
}

DcmdResult ConfigOps(DcmdCall& c) {
    if (!fw::Read(c).ctrl.answersAllowedOps) return {kStatusInvalidCommand, 0};
    return Word(c, ConfigWord(View(c.fw)));
}

const DcmdRegistration kVolume{QX_OP_LD_ALLOWED_OPS, VolumeOps};
const DcmdRegistration kAllVolumes{QX_OP_ALL_LD_ALLOWED_OPS, AllVolumeOps};
const DcmdRegistration kDrive{QX_OP_PD_ALLOWED_OPS, DriveOps};
const DcmdRegistration kConfig{QX_OP_CONFIG_ALLOWED_OPS, ConfigOps};

}  // namespace
}  // namespace qx::sim
