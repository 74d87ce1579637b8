/*
 * Answers the two diagnostic SCSI commands of a simulated enclosure by building status pages from
 * the model and writing accepted control pages back into it. Serve hands a command to Execute,
 * which finds the enclosure and passes it to Receive or Send. The element order comes from Layout:
 * the configuration page announces it, and the status and threshold pages and the parsing of sent
 * pages walk it through ForEachElement, so an element is known only by its position. Pages also
 * carry the enclosure's generation number, and Send refuses a page whose number differs from the
 * current one.
 */
#include "ses.h"

#include "devices.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "qxsim/firmware.h"
#include "qxsim/wire.h"

namespace qx::sim::ses {

namespace {

constexpr uint8_t kGood = 0x00, kCheckCondition = 0x02;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24, kAscInvalidFieldInParams = 0x26, kAscParamListLength = 0x1A;

// SES element status codes.
constexpr uint8_t kOk = 1, kCritical = 2, kNoncritical = 3, kUnrecoverable = 4, kNotInstalled = 5,
                  kNotAvailable = 7;

// Page code, one page-specific byte, a two-byte length and the four-byte generation; elements or
// descriptors start after these.
constexpr size_t kHeader = 8;
// Counts the bytes after a descriptor's own first four: address 8, vendor 8, product 16 and
// revision 4 make 36. It has to change together with the fields ConfigurationPage writes.
constexpr size_t kDescriptorLength = 36;  // no vendor-specific bytes

Reply Check(uint8_t asc) { return {kCheckCondition, kIllegalRequest, asc, 0, {}}; }

// Appends exactly `width` bytes, cutting a longer string and padding a shorter one with spaces, so
// the fields after it keep their offsets.
void Text(std::vector<uint8_t>& b, std::string_view s, size_t width) {
    for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : ' ');
}
// The length field leaves out the first four bytes, so a page of 8 bytes stores 4. Call it last,
// once nothing more will be appended.
void FinishLength(std::vector<uint8_t>& b) { PutBe16(b, 2, static_cast<uint16_t>(b.size() - 4)); }

// ConfigurationPage writes the size of this text in the type header and the text itself later on,
// so both must come from here. An empty string gives a length of 0 and no text.
std::string_view TypeText(uint8_t type) {
    switch (type) {
        case kSesDeviceSlot: return "Drive Slots";
        case kSesArrayDeviceSlot: return "Array Device Slots";
        case kSesPowerSupply: return "Power Supplies";
        case kSesCooling: return "Cooling Fans";
        case kSesTemperature: return "Temperature Sensors";
        case kSesAlarm: return "Audible Alarm";
        case kSesEscElectronics: return "Enclosure Electronics";
        case kSesVoltage: return "Voltage Sensors";
        case kSesCurrent: return "Current Sensors";
        default: return "";
    }
}

bool IsSensor(uint8_t type) { return type == kSesTemperature || type == kSesVoltage || type == kSesCurrent; }
bool IsSlot(uint8_t type) { return type == kSesDeviceSlot || type == kSesArrayDeviceSlot; }
bool Contains(const std::vector<uint8_t>& v, uint8_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The pointer leads into pop.drives and holds only as long as that vector is not changed; null
// means the slot is empty.
const Drive* DriveIn(const Population& pop, const Enclosure& e, uint8_t slot) {
    for (const auto& d : pop.drives)
        if (d.enclDeviceId == e.deviceId && d.slot == slot) return &d;
    return nullptr;
}

// A status stored in the model for this element wins over the one the caller derived, which is
// passed as the fallback.
uint8_t StatusOf(const Enclosure& e, uint8_t type, uint8_t index, uint8_t fallback) {
    auto it = e.ses.status.find({type, index});
    return it == e.ses.status.end() ? fallback : it->second;
}

int16_t ReadingOf(const Enclosure& e, uint8_t type, uint8_t index) {
    auto it = e.ses.reading.find({type, index});
    return it == e.ses.reading.end() ? SesDefaultReading(type) : it->second;
}

// Derives the code from the drive in the slot, lets a stored status replace it, then sets the flag
// bits. An empty slot without a stored status reports not installed.
std::array<uint8_t, 4> SlotStatus(const Population& pop, const Enclosure& e, uint8_t type, uint8_t index) {
    std::array<uint8_t, 4> b{};
    const Drive* d = DriveIn(pop, e, index);
    uint8_t code = kNotInstalled;
    if (d) {
        switch (d->state) {
            case QX_PD_STATE_FAILED:
            case QX_PD_STATE_UNCONFIGURED_BAD: code = kCritical; break;
            case QX_PD_STATE_OFFLINE: code = kNoncritical; break;
            default: code = kOk; break;
        }
    }
    // Has to precede the flags below: OK and FAULT SENSED follow the final code, so a failed drive
    // with a stored status of 1 shows no fault. The hot spare and rebuild bits still follow the
    // drive itself.
    code = StatusOf(e, type, index, code);
    b[0] = code;
    if (type == kSesArrayDeviceSlot) {
        if (code == kOk) b[1] |= 0x80;  // OK
        if (d && d->state == QX_PD_STATE_HOT_SPARE) b[1] |= 0x20;
        if (d && d->state == QX_PD_STATE_REBUILD) b[1] |= 0x02;  // REBUILD/REMAP
    } else {
        b[1] = index;  // slot address
    }
    if (Contains(e.ses.identify, index)) b[2] |= 0x02;  // IDENT
    if (code == kCritical) b[3] |= 0x40;                // FAULT SENSED
    return b;
}

// With `primary` false the stored readings and statuses are left out, since their keys hold only
// type and index and describe the primary subenclosure; the kind's default reading is used
// instead.
std::array<uint8_t, 4> SensorStatus(const Enclosure& e, uint8_t type, uint8_t index, bool primary) {
    std::array<uint8_t, 4> b{};
    const int16_t r = primary ? ReadingOf(e, type, index) : SesDefaultReading(type);
    uint8_t code = kOk;
    if (type == kSesTemperature) {
        // Temperature travels in one byte with an offset of 20: a reading of 25 becomes 45, and
        // anything below -20 becomes 0. The thresholds are compared with this offset value, so
        // they are in the same form.
        const uint8_t w = static_cast<uint8_t>(std::clamp<int>(r + 20, 0, 255));
        b[2] = w;
        const SesThresholds t = EffectiveThresholds(e, type, index);
        // Critical is tested before warning on each side, because a value past the critical limit
        // is normally past the warning limit too. A threshold of 0 switches its test off.
        if (t.highCritical && w >= t.highCritical) {
            code = kCritical;
            b[3] |= 0x08;  // OT FAILURE
        } else if (t.highWarning && w >= t.highWarning) {
            code = kNoncritical;
            b[3] |= 0x04;  // OT WARNING
        } else if (t.lowCritical && w <= t.lowCritical) {
            code = kCritical;
            b[3] |= 0x02;  // UT FAILURE
        } else if (t.lowWarning && w <= t.lowWarning) {
            code = kNoncritical;
            b[3] |= 0x01;  // UT WARNING
        }
    } else {
        // Voltage and current go out as a signed 16-bit value, high byte first: 1200 (0x04B0)
        // gives 0x04, 0xB0.
        b[2] = static_cast<uint8_t>(static_cast<uint16_t>(r) >> 8);
        b[3] = static_cast<uint8_t>(r);
    }
    // Only the code is replaced; the temperature bits in b[3] still follow the reading.
    b[0] = primary ? StatusOf(e, type, index, code) : code;
    // No threshold is tested for voltage and current above, so critical can come only from a
    // stored status here.
    if (type != kSesTemperature && b[0] == kCritical) b[1] |= 0x02;  // CRIT OVER
    return b;
}

std::array<uint8_t, 4> OtherStatus(const Enclosure& e, uint8_t type, uint8_t index, bool primary) {
    std::array<uint8_t, 4> b{};
    switch (type) {
        case kSesPowerSupply: {
            const bool off = primary && Contains(e.ses.psOff, index);
            // A supply that was switched off reports not available unless a stored status says
            // otherwise; the OFF bit below is set in either case.
            uint8_t code = primary ? StatusOf(e, type, index, off ? kNotAvailable : kOk) : kOk;
            b[0] = code;
            b[3] = off ? 0x10 : 0x20;  // OFF, or REQUESTED ON
            if (code == kCritical || code == kUnrecoverable) b[3] |= 0x41;  // FAIL, DC FAIL
            break;
        }
        case kSesCooling: {
            const uint8_t code = primary ? StatusOf(e, type, index, kOk) : kOk;
            auto it = e.ses.fanRpm.find(index);
            // A stored speed wins, even for a critical fan. Without one, a critical fan stands
            // still and others run at 5000 rpm.
            const uint16_t rpm = primary && it != e.ses.fanRpm.end() ? it->second : (code == kCritical ? 0 : 5000);
            // The speed is sent in units of 10 rpm in 11 bits, capped at 0x7FF (20470 rpm). 5000
            // rpm gives 500 = 0x1F4, so b[1] is 0x01 and b[2] is 0xF4.
            const uint16_t speed = std::min<uint16_t>(rpm / 10, 0x7FF);
            b[0] = code;
            b[1] = static_cast<uint8_t>(speed >> 8);
            b[2] = static_cast<uint8_t>(speed);
            // Code 0 means stopped; a turning fan gets 1 to 7 in steps of 1500 rpm. 5000 rpm gives
            // 1 + 3 = 4, and 9000 rpm or more gives 7.
            const uint8_t speedCode = rpm == 0 ? 0 : static_cast<uint8_t>(std::min(7, 1 + rpm / 1500));
            b[3] = static_cast<uint8_t>(speedCode | (rpm == 0 ? 0x10 : 0x20) | (code == kCritical ? 0x40 : 0));
            break;
        }
        case kSesEscElectronics:
            b[0] = primary ? StatusOf(e, type, index, kOk) : kOk;
            if (index == 0) b[2] = 0x01;  // REPORT: this one answers
            break;
        default: b[0] = primary ? StatusOf(e, type, index, kOk) : kOk; break;
    }
    return b;
}

// Writes the overall element and the individual elements of every group.
template <class F>
void ForEachElement(const Enclosure& e, F&& f) {
    // Layout is evaluated once, before the first call, so `f` may change the enclosure without
    // disturbing the walk.
    for (const TypeGroup& g : Layout(e)) {
        f(g, kSesOverall);
        for (uint8_t i = 0; i < g.count; ++i) f(g, i);
    }
}

// The header is only four bytes here, with no generation; the list of page codes follows directly.
std::vector<uint8_t> SupportedPages() {
    std::vector<uint8_t> p = {kPageSupported, 0, 0, 0, kPageSupported, kPageConfiguration, kPageEnclosure,
                              kPageThreshold};
    FinishLength(p);
    return p;
}

std::vector<uint8_t> ConfigurationPage(const Enclosure& e) {
    const std::vector<TypeGroup> groups = Layout(e);
    // The same cap as in Layout, because the subenclosure number must fit in one byte.
    const size_t subs = std::min<size_t>(e.ses.secondaries.size(), 255);
    std::vector<uint8_t> p(kHeader, 0);
    p[0] = kPageConfiguration;
    p[1] = static_cast<uint8_t>(subs);
    PutBe32(p, 4, e.ses.generation);
    // Writes one descriptor per subenclosure, with s = 0 for the primary. `headers` tells how many
    // of the type headers below belong to it.
    for (size_t s = 0; s <= subs; ++s) {
        uint8_t headers = 0;
        for (const TypeGroup& g : groups) headers += g.subenclosure == s ? 1 : 0;
        p.push_back(0x11);  // relative process 1 of 1
        p.push_back(static_cast<uint8_t>(s));
        p.push_back(headers);
        p.push_back(kDescriptorLength);
        // High byte first. A secondary has no address of its own in the page's source data, so it
        // gets the primary's plus its number.
        for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>((e.sasAddress + s) >> (8 * i)));
        Text(p, e.vendor, 8);
        Text(p, s == 0 ? std::string_view(e.product) : std::string_view("Subenclosure"), 16);
        Text(p, e.revision, 4);
    }
    // All the type headers come first and then all their texts, in the same group order, since a
    // reader finds a text by adding up the lengths before it.
    for (const TypeGroup& g : groups) {
        p.push_back(g.type);
        p.push_back(g.count);
        p.push_back(g.subenclosure);
        p.push_back(static_cast<uint8_t>(TypeText(g.type).size()));
    }
    for (const TypeGroup& g : groups) Text(p, TypeText(g.type), TypeText(g.type).size());
    FinishLength(p);
    return p;
}

std::vector<uint8_t> EnclosureStatusPage(const Population& pop, const Enclosure& e) {
    std::vector<uint8_t> p(kHeader, 0);
    p[0] = kPageEnclosure;
    PutBe32(p, 4, e.ses.generation);
    ForEachElement(e, [&](const TypeGroup& g, uint8_t i) {
        // The overall element stays four zero bytes; individual elements fill theirs in and raise
        // the summary bits in p[1], of which several can be set at once.
        std::array<uint8_t, 4> b{};
        if (i != kSesOverall) {
            if (g.subenclosure == 0 && IsSlot(g.type)) b = SlotStatus(pop, e, g.type, i);
            else if (IsSensor(g.type)) b = SensorStatus(e, g.type, i, g.subenclosure == 0);
            else b = OtherStatus(e, g.type, i, g.subenclosure == 0);
            const uint8_t code = b[0] & 0x0F;
            if (code == kCritical) p[1] |= 0x02;     // CRIT
            if (code == kNoncritical) p[1] |= 0x04;  // NON-CRIT
            if (code == kUnrecoverable) p[1] |= 0x01;
        }
        p.insert(p.end(), b.begin(), b.end());
    });
    FinishLength(p);
    return p;
}

std::vector<uint8_t> ThresholdInPage(const Enclosure& e) {
    std::vector<uint8_t> p(kHeader, 0);
    p[0] = kPageThreshold;
    PutBe32(p, 4, e.ses.generation);
    ForEachElement(e, [&](const TypeGroup& g, uint8_t i) {
        SesThresholds t{};
        // Elements that are not sensors still take four zero bytes, which keeps the positions in
        // step with the other pages.
        if (IsSensor(g.type)) {
            if (g.subenclosure != 0) {
                t = i == kSesOverall ? SesThresholds{} : SesDefaultThresholds(g.type);
            } else if (i == kSesOverall) {
                // The overall element shows only what was stored for it, and zeros otherwise; the
                // kind's defaults appear on the individual sensors.
                auto it = e.ses.thresholds.find({g.type, kSesOverall});
                if (it != e.ses.thresholds.end()) t = it->second;
            } else {
                t = EffectiveThresholds(e, g.type, i);
            }
        }
        p.insert(p.end(), {t.highCritical, t.highWarning, t.lowWarning, t.lowCritical});
    });
    FinishLength(p);
    return p;
}

// Walks the elements of a control or threshold out page that arrived whole.
template <class F>
void ForEachSentElement(const Enclosure& e, std::span<const uint8_t> page, F&& f) {
    // The offset advances for every element, used or not. A first group of 2 slots has its overall
    // element at 8 and its slots at 12 and 16, and the next group starts at 20. Elements past the
    // end of a shorter page are skipped.
    size_t off = kHeader;
    ForEachElement(e, [&](const TypeGroup& g, uint8_t i) {
        if (off + 4 <= page.size()) f(g, i, page.subspan(off, 4));
        off += 4;
    });
}

void ApplyControl(Enclosure& e, std::span<const uint8_t> page) {
    ForEachSentElement(e, page, [&](const TypeGroup& g, uint8_t i, std::span<const uint8_t> c) {
        // Without SELECT an element leaves its state as it was, so a host can address one slot and
        // send zeros for the rest.
        if (g.subenclosure != 0 || !(c[0] & 0x80)) return;  // SELECT
        // The overall element acts on the whole group. It is walked before the individual ones, so
        // those have the last word: overall IDENT on, then slot 2 selected with it off, lights
        // every slot but 2.
        auto apply = [&](auto&& one) {
            if (i != kSesOverall) return one(i);
            for (uint8_t k = 0; k < g.count; ++k) one(k);
        };
        if (IsSlot(g.type)) {
            apply([&](uint8_t k) {
                // Erasing first keeps an index in the list at most once, however often the light
                // is requested.
                std::erase(e.ses.identify, k);
                if (c[2] & 0x02) e.ses.identify.push_back(k);  // RQST IDENT
            });
        } else if (g.type == kSesPowerSupply) {
            apply([&](uint8_t k) {
                std::erase(e.ses.psOff, k);
                if (!(c[3] & 0x20)) e.ses.psOff.push_back(k);  // RQST ON clear: switch off
            });
        }
    });
}

// A sensor sent back with the thresholds it reported keeps following the
// overall element; one sent with others gets its own.
void ApplyThresholds(Enclosure& e, std::span<const uint8_t> page) {
    // The overall element is stored before its sensors are compared, so the comparison needs the
    // old state. If the overall limit goes from 60 to 70 and a sensor returns its reported 60, it
    // counts as unchanged and follows to 70; compared with the updated state, it would be pinned
    // at 60.
    const Enclosure before = e;
    ForEachSentElement(e, page, [&](const TypeGroup& g, uint8_t i, std::span<const uint8_t> c) {
        if (g.subenclosure != 0 || !IsSensor(g.type)) return;
        const SesThresholds t{c[0], c[1], c[2], c[3]};
        if (i == kSesOverall) {
            e.ses.thresholds[{g.type, i}] = t;
            return;
        }
        const SesThresholds was = EffectiveThresholds(before, g.type, i);
        const bool same = t.highCritical == was.highCritical && t.highWarning == was.highWarning &&
                          t.lowWarning == was.lowWarning && t.lowCritical == was.lowCritical;
        // An unchanged sensor is left alone, which also means that an entry it already had stays.
        if (!same) e.ses.thresholds[{g.type, i}] = t;
    });
}

Reply Receive(Population& pop, Enclosure& e, std::span<const uint8_t> cdb) {
    // The page code counts only when bit 0 of byte 1 is set. Without that bit the supported-pages
    // list is returned, and a nonzero page code is an error.
    const uint8_t code = (cdb[1] & 0x01) ? cdb[2] : kPageSupported;
    if (!(cdb[1] & 0x01) && cdb[2] != 0) return Check(kAscInvalidFieldInCdb);
    const size_t alloc = static_cast<size_t>(cdb[3]) << 8 | cdb[4];
    std::vector<uint8_t> page;
    // A raw page replaces the generated one, even for a code that Page does not support.
    if (auto it = e.ses.rawPages.find(code); it != e.ses.rawPages.end()) {
        // Copied first, because the erase below can destroy the entry. A count of 2 serves the
        // page twice and then drops it; a count of 0 never runs out.
        page = it->second.bytes;
        if (it->second.uses > 0 && --it->second.uses == 0) e.ses.rawPages.erase(it);
    } else {
        page = Page(pop, e, code);
        if (page.empty()) return Check(kAscInvalidFieldInCdb);
    }
    // Only the data is cut; the length field keeps the full size, so a host can see how much to
    // allocate on the next try.
    if (page.size() > alloc) page.resize(alloc);
    return {kGood, 0, 0, 0, std::move(page)};
}

Reply Send(Enclosure& e, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut) {
    const size_t len = static_cast<size_t>(cdb[3]) << 8 | cdb[4];
    // Tested before the PF bit, so an empty transfer succeeds whatever the other bits say.
    if (len == 0) return {};                             // nothing to deliver
    if (!(cdb[1] & 0x10)) return Check(kAscInvalidFieldInCdb);  // pages need PF
    // The reads of page[0] and of the generation at bytes 4 to 7 rely on this check. Data beyond
    // the stated length is ignored.
    if (dataOut.size() < len || len < kHeader) return Check(kAscParamListLength);
    const std::span<const uint8_t> page = dataOut.first(len);
    const uint8_t code = page[0];
    if (code != kPageEnclosure && code != kPageThreshold) return Check(kAscInvalidFieldInParams);
    // A page built from an older configuration is refused whole.
    if (GetBe32(page, 4) != e.ses.generation) return Check(kAscInvalidFieldInParams);
    if (code == kPageEnclosure) ApplyControl(e, page);
    else ApplyThresholds(e, page);
    return {};
}

}  // namespace

std::vector<TypeGroup> Layout(const Enclosure& e) {
    std::vector<TypeGroup> g;
    auto add = [&](uint8_t type, uint8_t count, uint8_t sub) {
        // A kind with no elements gets no group at all, not even an overall element, so the groups
        // after it move up.
        if (count) g.push_back({type, count, sub});
    };
    add(e.ses.arraySlots ? kSesArrayDeviceSlot : kSesDeviceSlot, e.slots, 0);
    add(kSesPowerSupply, e.powerSupplies, 0);
    add(kSesCooling, e.fans, 0);
    add(kSesTemperature, e.tempSensors, 0);
    add(kSesAlarm, e.alarms, 0);
    add(kSesEscElectronics, e.esms, 0);
    add(kSesVoltage, e.ses.voltageSensors, 0);
    add(kSesCurrent, e.ses.currentSensors, 0);
    for (size_t s = 0; s < e.ses.secondaries.size() && s < 255; ++s) {
        const SesSubenclosure& x = e.ses.secondaries[s];
        // Secondary numbers start at 1 because 0 marks the primary.
        const uint8_t id = static_cast<uint8_t>(s + 1);
        add(kSesPowerSupply, x.powerSupplies, id);
        add(kSesCooling, x.fans, id);
        add(kSesTemperature, x.tempSensors, id);
        add(kSesVoltage, x.voltageSensors, id);
        add(kSesCurrent, x.currentSensors, id);
    }
    return g;
}

SesThresholds EffectiveThresholds(const Enclosure& e, uint8_t type, uint8_t index) {
    auto own = e.ses.thresholds.find({type, index});
    // A stored set that counts as Zero() is treated as absent, so sending such a set to a sensor
    // puts it back on the overall element or the defaults.
    if (own != e.ses.thresholds.end() && !own->second.Zero()) return own->second;
    auto overall = e.ses.thresholds.find({type, kSesOverall});
    if (overall != e.ses.thresholds.end() && !overall->second.Zero()) return overall->second;
    return SesDefaultThresholds(type);
}

std::array<uint8_t, 4> ElementStatus(const Population& pop, const Enclosure& e, uint8_t type, uint8_t index) {
    if (IsSlot(type)) return SlotStatus(pop, e, type, index);
    if (IsSensor(type)) return SensorStatus(e, type, index, true);
    return OtherStatus(e, type, index, true);
}

// An empty result is how Receive learns that a page is not supported, so a supported page must
// never come out empty.
std::vector<uint8_t> Page(const Population& pop, const Enclosure& e, uint8_t pageCode) {
    switch (pageCode) {
        case kPageSupported: return SupportedPages();
        case kPageConfiguration: return ConfigurationPage(e);
        case kPageEnclosure: return EnclosureStatusPage(pop, e);
        case kPageThreshold: return ThresholdInPage(e);
        default: return {};
    }
}

std::optional<Reply> Execute(Population& pop, uint16_t deviceId, std::span<const uint8_t> cdb,
                             std::span<const uint8_t> dataOut) {
    // Receive and Send read up to cdb[4] without a check of their own, so a shorter CDB has to
    // stop here.
    if (cdb.size() < 6) return std::nullopt;
    Enclosure* e = pop.FindEnclosure(deviceId);
    if (!e) return std::nullopt;
    if (cdb[0] == kOpReceiveDiagnostic) return Receive(pop, *e, cdb);
    if (cdb[0] == kOpSendDiagnostic) return Send(*e, cdb, dataOut);
    return std::nullopt;
}

// Has the signature of the `extra` hook in scsi::Target. A nullopt passes through, which that hook
// defines as an invalid operation code; a refused page keeps its own sense, and a successful SEND
// DIAGNOSTIC returns no data.
std::optional<scsi::Answer> Serve(const scsi::Target& t, std::span<const uint8_t> cdb,
                                  std::span<const uint8_t> dataOut, FirmwareState& fw) {
    std::optional<Reply> r = Execute(fw.Model(), t.deviceId, cdb, dataOut);
    if (!r) return std::nullopt;
    if (r->status != kGood) return scsi::Answer::Check(r->key, r->asc, r->ascq);
    return scsi::Answer::Data(std::move(r->data));
}

}  // namespace qx::sim::ses
