// enclosure list/show/thresholds/set-warning/shutdown and health: enclosures
// with their elements as a person reads them, and the system at a glance
// with an exit status a monitoring script can test.
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "bytes.h"
#include "args.h"
#include "views.h"
#include "enclosure_status.h"

namespace qxctl {


// Reads enclosure element states and controller health counts and turns them into views, problems
// and an exit code. ReadStatus decodes a status record into groups of elements, which the list,
// show and threshold commands use directly. Health starts from counts instead: DecodeHealth
// unpacks them, Judge turns the bad ones into problems and uses Namer and ReadStatus to find the
// objects behind them, and HealthView takes the worst level as verdict. Counts in the records are
// treated as claims: decoding stops at what the buffer holds, and the difference is reported as
// truncation. Element codes from 8 up have no name here and show as reserved.
std::string ElementStatusName(uint32_t code) {
    static const char* const kNames[] = {"unsupported", "OK",      "critical", "noncritical",
                                         "unrecoverable", "not installed", "unknown", "not available"};
    return code < 8 ? kNames[code] : "reserved (" + std::to_string(code) + ")";
}

// Zeroes the whole reference before setting the id, so the other bytes sent with the command are
// defined.
QX_CMD_REF EnclRef(uint16_t encl) {
    QX_CMD_REF r{};
    r.encl.deviceId = encl;
    return r;
}

namespace {
std::string EnclLabel(uint32_t ctrl, uint16_t encl) { return CtrlLabel(ctrl) + ", enclosure " + std::to_string(encl); }
}  // namespace

// Throws CommandError if the read fails or the answer is shorter than the header; HealthView
// catches that and goes on without names. An answer with fewer entries than it claims is returned
// as it is, with the claim beside it.
EnclList ReadEnclList(Session& s, uint32_t ctrl) {
    std::vector<uint8_t> buf;
    size_t returned = 0;
    const std::string what = CtrlLabel(ctrl) + ": enclosure list";
    Require(s.DirectRead(ctrl, QX_OP_ENCL_LIST, 0, buf, QX_ENCL_LIST_SIZE, &returned), what);
    // Decoding sees only the bytes that were returned. The rest of the buffer is not part of the
    // answer and would otherwise read as enclosures.
    const ByteReader r(std::span<const uint8_t>(buf).first(returned));
    if (!r.Fits(0, QX_ENCL_LIST_OFF_ENTRIES))
        throw CommandError(kExitFirmware, what + ": the firmware returned " + std::to_string(returned) +
                                              " bytes, shorter than the list's " +
                                              std::to_string(QX_ENCL_LIST_OFF_ENTRIES) + "-byte header");
    EnclList out;
    out.claimed = r.U32(QX_ENCL_LIST_OFF_COUNT);
    // The claimed count is limited both by the bytes present and by QX_ENCL_LIST_MAX, so the reads
    // in the loop stay inside the answer.
    const size_t n = r.EntriesThatFit(QX_ENCL_LIST_OFF_ENTRIES, QX_ENCL_LIST_ENTRY_SIZE, out.claimed, QX_ENCL_LIST_MAX);
    std::map<uint16_t, size_t> seen;
    for (size_t i = 0; i < n; ++i) {
        const size_t e = QX_ENCL_LIST_OFF_ENTRIES + i * QX_ENCL_LIST_ENTRY_SIZE;
        EnclListEntry x;
        x.id = r.U16(e + QX_ENCL_E_OFF_DEVICE_ID);
        x.vendor = r.Text(e + QX_ENCL_E_OFF_VENDOR, QX_ENCL_LEN_VENDOR);
        x.product = r.Text(e + QX_ENCL_E_OFF_PRODUCT, QX_ENCL_LEN_PRODUCT);
        x.revision = r.Text(e + QX_ENCL_E_OFF_REVISION, QX_ENCL_LEN_REVISION);
        x.ps = r.U8(e + QX_ENCL_E_OFF_PS_COUNT);
        x.fans = r.U8(e + QX_ENCL_E_OFF_FAN_COUNT);
        x.temps = r.U8(e + QX_ENCL_E_OFF_TEMP_COUNT);
        x.alarms = r.U8(e + QX_ENCL_E_OFF_ALARM_COUNT);
        x.escs = r.U8(e + QX_ENCL_E_OFF_ESM_COUNT);
        x.slots = r.U8(e + QX_ENCL_E_OFF_SLOT_COUNT);
        // Testing for exactly 2 records the contradiction once per id, even if it appears three
        // times. The repeated entry is still added, so the list shows what the firmware sent.
        if (++seen[x.id] == 2) {
            out.contradictions.push_back("enclosure " + std::to_string(x.id) + " is listed more than once");
            out.doubtful.insert(x.id);
        }
        out.entries.push_back(x);
    }
    return out;
}

// Reads twice: the header alone to learn the full size, then the whole record. Both record kinds
// end up in the same form, a list of groups, but with different numbering: six fixed groups for
// the compact one, and element type minus one for the extended one. A failed read is returned in
// status, not thrown.
StatusRecord ReadStatus(Session& s, uint32_t ctrl, uint16_t encl, bool extended) {
    StatusRecord rec;
    const uint8_t cmd = extended ? QX_ENCL_GET_STATUS_EX : QX_ENCL_GET_STATUS;
    const size_t hdr = extended ? QX_ENCL_STATUS_EX_HDR_SIZE : QX_ENCL_STATUS_HDR_SIZE;
    std::vector<uint8_t> head;
    rec.status = s.Read(QX_ENCL_CMD_TYPE, cmd, ctrl, head, hdr, EnclRef(encl));
    if (rec.status != QX_SUCCESS) return rec;
    const uint32_t size = ByteReader(head).U32(0);
    std::vector<uint8_t> buf;
    // At least a full header is asked for, even if the stated size is smaller, because the counts
    // below are read from it without another check.
    rec.status = s.Read(QX_ENCL_CMD_TYPE, cmd, ctrl, buf, std::max<size_t>(size, hdr), EnclRef(encl));
    if (rec.status != QX_SUCCESS) return rec;
    const ByteReader r(buf);
    if (extended) {
        // The extended header has one count byte per element type, with type 1 at byte 6. Type t
        // therefore lands at index t - 1.
        for (size_t t = 1; t <= QX_ENCL_STATUS_EX_TYPES; ++t) rec.counts.push_back(r.U8(5 + t));
    } else {
        // The compact header has six 32-bit counts at bytes 4, 8 and so on up to 24.
        for (size_t g = 0; g < 6; ++g) rec.counts.push_back(r.U32(4 + 4 * g));
    }
    // The counts are the firmware's word: only the entries the record holds
    // are taken, so a hostile count can neither run past it nor make qxctl
    // build billions of empty elements.
    size_t at = hdr;
    for (uint32_t n : rec.counts) {
        std::vector<Element> group;
        rec.claimedElements += n;
        // The position carries on from group to group, as the elements lie back to back. With
        // counts of 24, 2 and 4 but room for 25 elements, the groups hold 24, 1 and 0, and 25 held
        // against 30 claimed marks the record as truncated.
        for (uint32_t k = 0; k < n && at + QX_ENCL_STATUS_ENTRY_SIZE <= buf.size();
             ++k, at += QX_ENCL_STATUS_ENTRY_SIZE) {
            Element e;
            for (size_t i = 0; i < 4; ++i) e.b[i] = r.U8(at + i);
            e.code = r.U32(at + 4);
            group.push_back(e);
        }
        rec.heldElements += group.size();
        // Pushed even when empty, so groups always has as many members as counts and the callers'
        // fixed indexes stay right.
        rec.groups.push_back(std::move(group));
    }
    rec.truncated = rec.heldElements < rec.claimedElements;
    return rec;
}

namespace {

// Drives by slot of one enclosure, from the drive list.
// A slot two entries claim holds no drive the list can name.
std::map<uint8_t, uint16_t> DrivesIn(Session& s, uint32_t ctrl, uint16_t encl) {
    std::map<uint8_t, uint16_t> out;
    const Part<PdList> l = ReadDriveList(s, ctrl);
    // An unreadable drive list gives an empty map: the slots are still shown, just without drives.
    if (!l.value) return out;
    for (const auto& d : l.value->drives)
        if (d.enclDeviceId == encl && !l.value->doubtful.count(d.deviceId)) out[d.slot] = d.deviceId;
    return out;
}

std::string FanSpeed(const Element& e) { return std::to_string(FanRpm(e)) + " rpm"; }
// Extended-record voltage and current entries carry the value little-endian.
double SensorValue(const Element& e, double unit) {
    // Bytes 2 and 3 form a signed 16-bit number, low byte first. B0 04 is 1200, which at a unit of
    // 0.01 is 12.00; 38 FF is -200 and gives -2.00.
    return static_cast<int16_t>(e.b[2] | e.b[3] << 8) * unit;
}
std::string Fixed(double v, const char* unit) {
    // A local stream is used so that the fixed notation and the precision do not stick to the
    // output stream.
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(2);
    os << v << ' ' << unit;
    return os.str();
}

json ElementJson(const Element& e) {
    char hex[12];
    // The four status bytes go out undecoded as eight hex digits, which leaves room for the
    // terminator in 12 bytes.
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", e.b[0], e.b[1], e.b[2], e.b[3]);
    return {{"status", EnumJson(ElementStatusName(e.code), e.code)}, {"raw", hex}};
}

// The worst element state of a compact record: 0 fine, 1 degraded, 2 failed or missing.
int Worst(const StatusRecord& r, bool countSlots) {
    // Group 0 holds the slots and is skipped unless countSlots is set. Even then codes 5 to 7 are
    // ignored for it, since an empty slot is normal, while a missing fan or power supply counts as
    // 2. Codes 0 and 1 leave the result alone.
    int worst = 0;
    for (size_t g = countSlots ? 0 : 1; g < r.groups.size(); ++g)
        for (const Element& e : r.groups[g]) {
            if (e.code == 3) worst = std::max(worst, 1);
            if (e.code == 2 || e.code == 4) worst = std::max(worst, 2);
            if (g != 0 && (e.code == 5 || e.code == 6 || e.code == 7)) worst = std::max(worst, 2);
        }
    return worst;
}
const char* VerdictName(int v) { return v == 0 ? "ok" : v == 1 ? "degraded" : "failed"; }

// A status record that holds fewer elements than its header counts.
void NoteStatusTruncated(Context& c, uint32_t ctrl, uint16_t encl, const StatusRecord& st, const char* which) {
    // Stays silent after a failed read, because the record then holds no counts to compare.
    if (st.status == QX_SUCCESS && st.truncated)
        NoteTruncated(c, EnclLabel(ctrl, encl) + ": " + which, st.claimedElements, st.heldElements);
}

// Reads the status of each enclosure in turn. One that does not answer keeps its row, with the
// reason as its state in the table and a null verdict plus an error in the JSON.
void CmdEnclList(Context& c, uint32_t ctrl) {
    const EnclList list = ReadEnclList(c.session, ctrl);
    Findings f;
    if (list.Truncated()) f.Truncated(CtrlLabel(ctrl) + ": enclosure list", list.claimed, list.entries.size());
    f.Inconsistent(CtrlLabel(ctrl) + ": enclosure list", list.contradictions);
    json arr = json::array();
    Table t({"Id", "Vendor", "Product", "Firmware", "Slots", "PSU", "Fans", "Temps", "State"});
    t.Shortenable("Product").Shortenable("State");
    for (const auto& e : list.entries) {
        const StatusRecord st = ReadStatus(c.session, ctrl, e.id, false);
        if (st.status == QX_SUCCESS && st.truncated)
            f.Truncated(EnclLabel(ctrl, e.id) + ": status", st.claimedElements, st.heldElements);
        const std::string state =
            st.status == QX_SUCCESS ? VerdictName(Worst(st, false)) : "not answering (" + DescribeStatus(st.status) + ")";
        json x = {{"enclosureId", e.id},       {"vendor", e.vendor},        {"product", e.product},
                  {"firmwareVersion", e.revision}, {"slotCount", e.slots},  {"powerSupplyCount", e.ps},
                  {"fanCount", e.fans},        {"temperatureSensorCount", e.temps},
                  {"verdict", st.status == QX_SUCCESS ? json(VerdictName(Worst(st, false))) : json(nullptr)},
                  {"inconsistent", list.doubtful.count(e.id) != 0}};
        if (st.status != QX_SUCCESS) x["errors"]["enclosureStatus"] = {{"status", StatusJson(st.status)}};
        // Left out after a failed read, where nothing is known about truncation.
        if (st.status == QX_SUCCESS) x["truncated"] = st.truncated;
        arr.push_back(x);
        t.Row({std::to_string(e.id) + (list.doubtful.count(e.id) ? "!" : ""), Cell(e.vendor), Cell(e.product),
               Cell(e.revision), std::to_string(e.slots), std::to_string(e.ps), std::to_string(e.fans),
               std::to_string(e.temps), state});
    }
    // Comes before either form of output, once the loop has added its own findings.
    Report(c, f);
    if (c.json) {
        json out = {{"controller", ctrl}, {"count", list.entries.size()}, {"countReported", list.claimed},
                    {"truncated", list.Truncated()}, {"enclosures", arr}};
        PutConsistency(out, list.contradictions);
        PrintJson(c, out);
        return;
    }
    c.io.out << CtrlLabel(ctrl) << ": " << list.entries.size() << " enclosure(s)";
    if (list.Truncated()) c.io.out << " (record claims " << list.claimed << "; truncated)";
    if (!list.contradictions.empty()) c.io.out << " (inconsistent)";
    c.io.out << '\n';
    if (!list.entries.empty()) t.Print(c.io.out, TextWidth(c));
    for (const std::string& p : list.contradictions) c.io.out << "inconsistent (!): " << p << '\n';
}

// The compact record is required and carries the six element groups. The extended record only adds
// sensors, so its failure is not an error here: the voltage part is simply absent.
void CmdEnclShow(Context& c, uint32_t ctrl, uint16_t encl) {
    const StatusRecord st = ReadStatus(c.session, ctrl, encl, false);
    Require(st.status, EnclLabel(ctrl, encl) + ": status");
    NoteStatusTruncated(c, ctrl, encl, st, "status");
    const StatusRecord ex = ReadStatus(c.session, ctrl, encl, true);
    NoteStatusTruncated(c, ctrl, encl, ex, "extended status");
    const auto drives = DrivesIn(c.session, ctrl, encl);
    // Named in the order of the compact record's groups. ReadStatus yields exactly six after a
    // success, which keeps the index below within this array.
    static const char* const kGroupNames[] = {"slots", "powerSupplies", "fans", "temperatureSensors", "alarms",
                                              "enclosureControllers"};
    if (c.json) {
        json j = {{"controller", ctrl}, {"enclosureId", encl}};
        for (size_t g = 0; g < st.groups.size(); ++g) {
            json arr = json::array();
            for (size_t k = 0; k < st.groups[g].size(); ++k) {
                const Element& e = st.groups[g][k];
                json x = ElementJson(e);
                x["index"] = k;
                if (g == 0) {
                    // Drives are matched by position: element k of the slot group is taken to be
                    // slot number k of the drive list.
                    auto it = drives.find(static_cast<uint8_t>(k));
                    x["deviceId"] = it == drives.end() ? json(nullptr) : json(it->second);
                    // The meaning of the four status bytes depends on the element type, so each
                    // test applies to its own group: here bit 1 of byte 2, for power supplies bit
                    // 4 of byte 3.
                    x["identify"] = (e.b[2] & 0x02) != 0;
                }
                if (g == 1) x["off"] = (e.b[3] & 0x10) != 0;
                if (g == 2) x["rpm"] = FanRpm(e);
                if (g == 3) x["temperatureC"] = TemperatureC(e);
                arr.push_back(x);
            }
            j[kGroupNames[g]] = arr;
        }
        // Extended groups are indexed by element type minus one, so 17 is type 18, the voltage
        // sensors, and 18 is type 19, the current sensors. The size test covers both indexes.
        if (ex.status == QX_SUCCESS && ex.groups.size() >= 19) {
            json v = json::array();
            for (const Element& e : ex.groups[17]) {
                json x = ElementJson(e);
                x["volts"] = SensorValue(e, 0.01);
                v.push_back(x);
            }
            j["voltageSensors"] = v;
            j["currentSensorCount"] = ex.counts[18];
        }
        PrintJson(c, j);
        return;
    }
    c.io.out << EnclLabel(ctrl, encl) << "\n";
    // Prints one table per group and leaves out a group without elements, title included. The row
    // callback gets the position in the group and the element.
    auto section = [&](const char* title, std::vector<std::string> header, size_t g, auto&& row) {
        if (g >= st.groups.size() || st.groups[g].empty()) return;
        c.io.out << title << "\n";
        Table t(std::move(header));
        for (size_t k = 0; k < st.groups[g].size(); ++k) t.Row(row(k, st.groups[g][k]));
        t.Print(c.io.out, TextWidth(c));
    };
    section("Slots", {"Slot", "Status", "Drive", "Identify"}, 0, [&](size_t k, const Element& e) {
        auto it = drives.find(static_cast<uint8_t>(k));
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code),
                                        it == drives.end() ? "-" : std::to_string(it->second),
                                        (e.b[2] & 0x02) ? "on" : "off"};
    });
    section("Power supplies", {"#", "Status", "Power"}, 1, [&](size_t k, const Element& e) {
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code), (e.b[3] & 0x10) ? "off" : "on"};
    });
    section("Fans", {"#", "Status", "Speed"}, 2, [&](size_t k, const Element& e) {
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code), FanSpeed(e)};
    });
    section("Temperature sensors", {"#", "Status", "Temperature"}, 3, [&](size_t k, const Element& e) {
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code),
                                        std::to_string(TemperatureC(e)) + " C"};
    });
    section("Alarms", {"#", "Status"}, 4, [&](size_t k, const Element& e) {
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code)};
    });
    section("Controller electronics", {"#", "Status"}, 5, [&](size_t k, const Element& e) {
        return std::vector<std::string>{std::to_string(k), ElementStatusName(e.code)};
    });
    // Only index 17 is used here, so 18 groups are enough, where the JSON branch needs 19.
    if (ex.status == QX_SUCCESS && ex.groups.size() >= 18 && !ex.groups[17].empty()) {
        c.io.out << "Voltage sensors\n";
        Table t({"#", "Status", "Voltage"});
        for (size_t k = 0; k < ex.groups[17].size(); ++k)
            t.Row({std::to_string(k), ElementStatusName(ex.groups[17][k].code), Fixed(SensorValue(ex.groups[17][k], 0.01), "V")});
        t.Print(c.io.out, TextWidth(c));
    }
}

// The extended record tells how many sensors there are, then one command per sensor fetches its
// thresholds. Nothing is printed until the loops are done, so a sensor that fails ends the command
// without a partial table.
void CmdEnclThresholds(Context& c, uint32_t ctrl, uint16_t encl) {
    const StatusRecord ex = ReadStatus(c.session, ctrl, encl, true);
    Require(ex.status, EnclLabel(ctrl, encl) + ": status");
    NoteStatusTruncated(c, ctrl, encl, ex, "extended status");
    struct Kind {
        uint8_t type;
        const char* name;
    };
    json arr = json::array();
    Table t({"Sensor", "#", "High critical", "High warning", "Low warning", "Low critical"});
    for (Kind k : {Kind{QX_SES_ET_TEMPERATURE, "temperature"}, Kind{QX_SES_ET_VOLTAGE, "voltage"},
                   Kind{QX_SES_ET_CURRENT, "current"}}) {
        // Sensors that came back, not the count the header states.
        const size_t n = ex.groups.size() >= k.type ? ex.groups[k.type - 1].size() : 0;
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> buf(QX_ENCL_THRESHOLDS_MIN_SIZE, 0);
            QX_CMD_PACKET p = Session::Packet(QX_ENCL_CMD_TYPE, QX_ENCL_GET_ELEMENT, ctrl, buf);
            p.ref = EnclRef(encl);
            p.cmdParam.u8[0] = k.type;
            // The extended header counts each type in one byte, so an index stays below 255 and
            // the cast loses nothing.
            p.cmdParam.u8[1] = static_cast<uint8_t>(i);
            Require(c.session.Send(p), EnclLabel(ctrl, encl) + ": thresholds of " + k.name + " sensor " + std::to_string(i));
            // Record order: high warning, low warning, high critical, low critical.
            auto show = [&](uint8_t v) {
                // Temperatures are stored with 20 added, so a byte of 70 is 50 C. The other kinds
                // count in half percents: 30 is 15.00 %.
                return k.type == QX_SES_ET_TEMPERATURE ? std::to_string(int{v} - 20) + " C" : Fixed(v * 0.5, "%");
            };
            // The JSON carries the bytes as they are and the table the converted values: a
            // temperature byte of 70 is 70 in one and "50 C" in the other.
            arr.push_back({{"sensor", k.name}, {"index", i}, {"highCritical", buf[2]}, {"highWarning", buf[0]},
                           {"lowWarning", buf[1]}, {"lowCritical", buf[3]}});
            t.Row({k.name, std::to_string(i), show(buf[2]), show(buf[0]), show(buf[1]), show(buf[3])});
        }
    }
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"enclosureId", encl}, {"thresholds", arr}});
        return;
    }
    c.io.out << EnclLabel(ctrl, encl) << ": sensor thresholds\n";
    t.Print(c.io.out, TextWidth(c));
}

// Limits are checked before anything is sent. The command acts on temperature sensors and takes
// the two warnings in degrees C.
void CmdEnclSetWarning(Context& c, uint32_t ctrl, uint16_t encl, int high, int low) {
    if (high <= low) throw CommandError(kExitUsage, "set-warning: the high warning must be above the low warning");
    // With 20 added, -20 to 235 becomes 0 to 255, exactly what one byte holds. A value outside
    // would wrap in the casts below and set a different threshold.
    if (high < -20 || high > 235 || low < -20 || low > 235)
        throw CommandError(kExitUsage, "set-warning: temperatures run from -20 to 235 C");
    std::vector<uint8_t> buf(QX_ENCL_THRESHOLDS_MIN_SIZE, 0);
    // Same byte order as in the thresholds command: high warning first, then low. For 50 and 5 the
    // bytes are 70 and 25, and the two critical bytes go out as 0.
    buf[0] = static_cast<uint8_t>(high + 20);
    buf[1] = static_cast<uint8_t>(low + 20);
    QX_CMD_PACKET p = Session::Packet(QX_ENCL_CMD_TYPE, QX_ENCL_SET_ELEMENT, ctrl, buf);
    p.ref = EnclRef(encl);
    p.cmdParam.u8[0] = QX_SES_ET_TEMPERATURE;
    const uint32_t rv = c.session.Send(p);
    // Tested before the general check so that this status gets a message explaining the likely
    // causes.
    if (rv == QX_ERR_INVALID_PARAM)
        throw CommandError(kExitLibrary,
                           EnclLabel(ctrl, encl) + ": warnings refused; they must lie between the critical thresholds "
                                                   "(see 'enclosure thresholds'), or the enclosure has no sensor",
                           rv);
    Require(rv, EnclLabel(ctrl, encl) + ": temperature warning");
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"enclosureId", encl}, {"highWarningC", high}, {"lowWarningC", low}});
        return;
    }
    c.io.out << EnclLabel(ctrl, encl) << ": temperature warning set to " << low << " .. " << high << " C\n";
}

// The confirmation must come before the command is sent, since the drives stop as soon as the
// power goes. The yes flag is handed to Confirm, which gets the warning text as well.
void CmdEnclShutdown(Context& c, uint32_t ctrl, uint16_t encl, bool yes) {
    Confirm(c, yes, "shutdown",
            "about to switch off every power supply of " + EnclLabel(ctrl, encl) +
                ".\nThe drives in it stop, and volumes on them go offline.\n",
            "shut the enclosure down without it");
    // The command has no data, so the packet is built around an empty buffer.
    std::vector<uint8_t> none;
    QX_CMD_PACKET p = Session::Packet(QX_ENCL_CMD_TYPE, QX_ENCL_SHUTDOWN, ctrl, none);
    p.ref = EnclRef(encl);
    Require(c.session.Send(p), EnclLabel(ctrl, encl) + ": shutdown");
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"enclosureId", encl}, {"shutdown", true}});
        return;
    }
    c.io.out << EnclLabel(ctrl, encl) << ": shutdown sent\n";
}

// ---- health -----------------------------------------------------------------------

struct CtrlHealth {
    uint32_t ctrl = 0;
    uint16_t ldOptimal = 0, ldDegraded = 0, ldOffline = 0, pdGood = 0, pdCritical = 0, pdFailed = 0;
    bool bbuPresent = false;
    uint16_t bbuStatus = 0;
    struct Encl {
        // Indexed by group and then by status code minus one, so counts[1][1] is the number of
        // fans with code 2. The groups are power supplies, fans, temperature sensors and enclosure
        // controllers.
        uint16_t counts[4][8] = {};
    };
    std::vector<Encl> encls;
};

// Decodes one controller's record beginning at byte at, which is 0 for a single record and further
// in for the system record. Bytes 6 and 7 are passed over.
CtrlHealth DecodeHealth(uint32_t ctrl, const ByteReader& r, size_t at) {
    CtrlHealth h;
    h.ctrl = ctrl;
    h.ldOptimal = r.U16(at + 0);
    h.ldDegraded = r.U16(at + 2);
    h.ldOffline = r.U16(at + 4);
    h.pdGood = r.U16(at + 8);
    h.pdCritical = r.U16(at + 10);
    h.pdFailed = r.U16(at + 12);
    // Capped because the enclosure blocks have a fixed area: 64 bytes each from offset 16 up to
    // the battery fields at 2064, which is room for 32.
    const uint16_t n = std::min<uint16_t>(r.U16(at + 14), QX_ENCL_HEALTH_MAX);
    for (uint16_t i = 0; i < n; ++i) {
        CtrlHealth::Encl e;
        for (size_t g = 0; g < 4; ++g)
            for (size_t s = 0; s < 8; ++s) e.counts[g][s] = r.U16(at + 16 + 64 * size_t{i} + 16 * g + 2 * s);
        h.encls.push_back(e);
    }
    h.bbuPresent = (r.U16(at + 2064) & 1) != 0;
    h.bbuStatus = r.U16(at + 2066);
    return h;
}

// One problem the health records show, named by the objects it concerns
// as the other views name them.
struct Problem {
    int level = 0;  // 1 degraded, 2 failed or missing
    json j;         // "message" and the identifiers
};

// The objects behind a controller's counts: read only when a count says
// there is something to name, each list at most once.
class Namer {
public:
    // Keeps a reference to the session, so a Namer must not outlive it. Nothing is read yet.
    Namer(Session& s, uint32_t ctrl) : s_(s), ctrl_(ctrl) {}

    // Volumes of the list in `states`; none when the list cannot be read.
    std::optional<std::vector<uint8_t>> Volumes(std::initializer_list<uint8_t> states) {
        // The result is kept whether it succeeded or not, so a list that failed once is not asked
        // for again by the next call.
        if (!volumes_) volumes_ = ReadVolumeList(s_, ctrl_);
        // No value tells the caller that the list is unusable; an empty vector means it was read
        // and no volume matches. Judge words the two differently.
        if (!volumes_->value || volumes_->value->headerShort) return std::nullopt;
        std::vector<uint8_t> out;
        for (const LdListEntry& v : volumes_->value->volumes)
            if (std::find(states.begin(), states.end(), v.state) != states.end()) out.push_back(v.targetId);
        return out;
    }

    struct Drive {
        PdListEntry entry;
        PdInfo info;
    };
    // Drives for which `pick` holds; none when the list cannot be read.
    std::optional<std::vector<Drive>> Drives(bool (*pick)(const PdInfo&)) {
        if (!drives_) {
            // Set before the read, so that a failure is remembered as well. The separate
            // drivesRead_ then tells a failed read from a controller without drives.
            drives_.emplace();
            const Part<PdList> l = ReadDriveList(s_, ctrl_);
            if (l.value && !l.value->headerShort) {
                drivesRead_ = true;
                for (const PdListEntry& e : l.value->drives) {
                    const Part<PdInfo> p = ReadPdInfo(s_, ctrl_, e.deviceId);
                    // A drive whose information cannot be read is left out, since its state is
                    // unknown. The drives named can therefore be fewer than the health record
                    // counts.
                    if (p.value) drives_->push_back({e, *p.value});
                }
            }
        }
        if (!drivesRead_) return std::nullopt;
        std::vector<Drive> out;
        for (const Drive& d : *drives_)
            if (pick(d.info)) out.push_back(d);
        return out;
    }

private:
    Session& s_;
    uint32_t ctrl_;
    std::optional<Part<LdList>> volumes_;
    std::optional<std::vector<Drive>> drives_;
    bool drivesRead_ = false;
};

bool IsCritical(const PdInfo& d) {
    // Tested first so that a failed drive with predictive failures is named once, as failed, and
    // not as critical too.
    if (d.fwState == QX_PD_STATE_FAILED) return false;
    return d.fwState == QX_PD_STATE_OFFLINE || d.fwState == QX_PD_STATE_REBUILD || d.predictiveFailures != 0;
}
bool IsFailed(const PdInfo& d) { return d.fwState == QX_PD_STATE_FAILED; }

// Gives text such as "drive 12 (252:3, STATE, 2 predictive failure(s))". The enclosure and slot
// drop out for a drive with enclosure 0xFFFF, and the last part drops out when the number is 0.
std::string DriveName(const Namer::Drive& d) {
    std::string s = "drive " + std::to_string(d.entry.deviceId) + " (";
    if (d.info.enclDeviceId != 0xFFFF) s += std::to_string(d.info.enclDeviceId) + ":" + std::to_string(d.info.slot) + ", ";
    s += PdStateName(d.info.fwState);
    if (d.info.predictiveFailures != 0) s += ", " + std::to_string(d.info.predictiveFailures) + " predictive failure(s)";
    return s + ")";
}

// Whether there is a problem is decided by the counts in the health record; the other reads only
// name the objects. A failed lookup thus changes the wording but not the verdict. enclosureIds
// must have one entry per enclosure in h, with -1 for one that cannot be named.
std::vector<Problem> Judge(Session& s, const CtrlHealth& h, const std::vector<int>& enclosureIds) {
    std::vector<Problem> out;
    Namer names(s, h.ctrl);
    const std::string who = CtrlLabel(h.ctrl) + ": ";
    // Adds the fields every problem shares, so the callers pass only the identifiers of their own
    // kind.
    auto add = [&](int level, const std::string& what, json ids) {
        ids["controller"] = h.ctrl;
        ids["severity"] = level == 1 ? "degraded" : "failed";
        ids["message"] = who + what;
        out.push_back({level, std::move(ids)});
    };
    auto volumes = [&](int level, uint16_t count, const char* word, std::initializer_list<uint8_t> states) {
        // Returning before names is used means that a healthy controller costs no list read.
        if (count == 0) return;
        const auto found = names.Volumes(states);
        std::string what = std::to_string(count) + " " + word + " volume(s)";
        json ids = {{"kind", "volume"}, {"count", count}};
        if (!found) {
            what += " (the volume list could not be read to name them)";
            // Null says the volumes could not be determined, while an empty array says the list
            // was read and names none. The list is read separately from the counts, so the two can
            // disagree.
            ids["targetIds"] = nullptr;
        } else {
            std::string list;
            for (uint8_t t : *found) list += (list.empty() ? "" : ", ") + std::to_string(t);
            what += found->empty() ? " (the volume list names none)" : ": volume " + list;
            ids["targetIds"] = *found;
        }
        add(level, what, ids);
    };
    volumes(1, h.ldDegraded, "degraded", {QX_LD_STATE_DEGRADED, QX_LD_STATE_PARTIALLY_DEGRADED});
    volumes(2, h.ldOffline, "offline", {QX_LD_STATE_OFFLINE});
    // Works like volumes above, but selects by a predicate on the information record, because
    // critical depends on more than the state.
    auto drives = [&](int level, uint16_t count, const char* word, bool (*pick)(const PdInfo&)) {
        if (count == 0) return;
        const auto found = names.Drives(pick);
        std::string what = std::to_string(count) + " " + word + " drive(s)";
        json ids = {{"kind", "drive"}, {"count", count}};
        if (!found) {
            what += " (the drive list could not be read to name them)";
            ids["drives"] = nullptr;
        } else {
            std::string list;
            json arr = json::array();
            for (const Namer::Drive& d : *found) {
                list += (list.empty() ? "" : ", ") + DriveName(d);
                arr.push_back({{"deviceId", d.entry.deviceId},
                               {"enclosureId", d.info.enclDeviceId == 0xFFFF ? json(nullptr) : json(d.info.enclDeviceId)},
                               {"slot", d.info.enclDeviceId == 0xFFFF ? json(nullptr) : json(d.info.slot)},
                               {"state", EnumJson(PdStateName(d.info.fwState), d.info.fwState)}});
            }
            what += found->empty() ? " (the drive list names none)" : ": " + list;
            ids["drives"] = arr;
        }
        add(level, what, ids);
    };
    drives(1, h.pdCritical, "critical", IsCritical);
    drives(2, h.pdFailed, "failed", IsFailed);
    // The status bits are looked at only when a battery is present.
    if (h.bbuPresent && (h.bbuStatus & (1u << QX_BBU_STATUS_REPLACE_BIT)))
        add(1, "battery needs replacing", {{"kind", "battery"}});
    static const char* const kGroups[] = {"power supply", "fan", "temperature sensor", "enclosure controller"};
    static const char* const kGroupKeys[] = {"powerSupplies", "fans", "temperatureSensors", "enclosureControllers"};
    // The health record has four groups where the compact status record has six, including slots
    // and alarms, so its index must be translated before looking up elements.
    static const EnclGroup kStatusGroups[] = {kGroupPowerSupplies, kGroupFans, kGroupTemperatureSensors,
                                              kGroupControllers};
    for (size_t i = 0; i < h.encls.size(); ++i) {
        const int id = enclosureIds[i];
        // Shared by all groups of this enclosure, so its status is read at most once and only if
        // some count is bad.
        std::optional<StatusRecord> status;
        for (size_t g = 0; g < 4; ++g) {
            const auto& c = h.encls[i].counts[g];
            struct Condition {
                int level;
                const char* word;
                std::vector<uint32_t> codes;
            };
            // Sorts the codes into levels: 2 and 4 are failed, 3 is degraded, and 5, 6 and 7 count
            // as failed because a part that should be there is not known to work. One group can
            // give up to three problems.
            const Condition conditions[] = {{2, "failed", {2, 4}}, {1, "noncritical", {3}},
                                            {2, "missing or unknown", {5, 6, 7}}};
            for (const Condition& k : conditions) {
                unsigned n = 0;
                // The counts begin at code 1, hence the minus one. For codes 2 and 4 with c[1] = 1
                // and c[3] = 2, n is 3.
                for (uint32_t code : k.codes) n += c[code - 1];
                if (n == 0) continue;
                std::string what = (id < 0 ? std::string("an enclosure the list does not name")
                                           : "enclosure " + std::to_string(id)) +
                                   ": " + std::to_string(n) + " " + kGroups[g] + "(s) " + k.word;
                json ids = {{"kind", "enclosure"},
                            {"enclosureId", id < 0 ? json(nullptr) : json(id)},
                            {"element", kGroupKeys[g]},
                            {"count", n},
                            {"indexes", nullptr}};
                // Which elements: the enclosure's own status, read by its id.
                if (id >= 0) {
                    if (!status) status = ReadStatus(s, h.ctrl, static_cast<uint16_t>(id), false);
                    // If the status cannot be read or lacks the group, indexes stays null and the
                    // message keeps just the number.
                    if (status->status == QX_SUCCESS && kStatusGroups[g] < status->groups.size()) {
                        json idx = json::array();
                        std::string list;
                        const auto& els = status->groups[kStatusGroups[g]];
                        for (size_t e = 0; e < els.size(); ++e)
                            if (std::find(k.codes.begin(), k.codes.end(), els[e].code) != k.codes.end()) {
                                idx.push_back(e);
                                list += (list.empty() ? "" : ", ") + std::to_string(e);
                            }
                        ids["indexes"] = idx;
                        if (!list.empty()) what += " (" + std::string(kGroups[g]) + " " + list + ")";
                    }
                }
                add(k.level, what, ids);
            }
        }
    }
    return out;
}

json HealthJson(const CtrlHealth& h, const std::vector<int>& enclosureIds) {
    json encls = json::array();
    static const char* const kGroups[] = {"powerSupplies", "fans", "temperatureSensors", "enclosureControllers"};
    static const char* const kCodes[] = {"ok", "critical", "noncritical", "unrecoverable", "notInstalled", "unknown",
                                         "notAvailable"};
    for (size_t i = 0; i < h.encls.size(); ++i) {
        json x = {{"enclosureId", enclosureIds[i] < 0 ? json(nullptr) : json(enclosureIds[i])}};
        // Covers codes 1 to 7 of the eight decoded; kCodes has a name for each of these, so the
        // limit and that array belong together.
        for (size_t g = 0; g < 4; ++g)
            for (size_t s = 0; s < 7; ++s) x[kGroups[g]][kCodes[s]] = h.encls[i].counts[g][s];
        encls.push_back(x);
    }
    return {{"controller", h.ctrl},
            {"volumes", {{"optimal", h.ldOptimal}, {"degraded", h.ldDegraded}, {"offline", h.ldOffline}}},
            {"drives", {{"good", h.pdGood}, {"critical", h.pdCritical}, {"failed", h.pdFailed}}},
            {"battery", h.bbuPresent ? json{{"present", true}, {"statusFlags", h.bbuStatus}} : json{{"present", false}}},
            {"enclosures", encls}};
}

}  // namespace

// Builds the whole health report without printing. With a controller given, its own record is
// read; otherwise the system record covers them all. What cannot be trusted to line up goes into
// f, while the verdict comes from the problems Judge returns.
json HealthView(Session& s, std::optional<uint32_t> only, Findings& f) {
    std::vector<CtrlHealth> all;
    if (only) {
        std::vector<uint8_t> buf =
            ReadRequired(s, QX_CTRL_CMD_TYPE, QX_CTRL_GET_HEALTH, *only, QX_CTRL_HEALTH_SIZE, "health");
        all.push_back(DecodeHealth(*only, ByteReader(buf), 0));
    } else {
        // The system record holds no controller numbers: its records follow
        // the controller list, so it must hold as many as the list names.
        std::vector<uint8_t> buf =
            ReadRequired(s, QX_SYSTEM_CMD_TYPE, QX_SYS_GET_HEALTH, 0, QX_SYSTEM_HEALTH_SIZE, "system health");
        const ByteReader r(buf);
        const auto& ids = s.Controllers();
        // Limited to the number of records the system record has room for, so the offsets below
        // stay within the buffer.
        const uint16_t held = std::min<uint16_t>(r.U16(0), QX_SYSTEM_HEALTH_CTRL_MAX);
        std::vector<std::string> problems = ControllerListContradictions(ids);
        if (held != ids.size())
            problems.push_back("the record holds " + std::to_string(held) + " controller(s), the controller list " +
                               std::to_string(ids.size()));
        f.Inconsistent("system health", problems);
        // Records are matched to controllers by position alone. After any mismatch none are
        // decoded, because counts could end up under the wrong controller; the finding above says
        // so.
        if (problems.empty())
            for (uint16_t i = 0; i < held; ++i) all.push_back(DecodeHealth(ids[i], r, 4 + size_t{QX_CTRL_HEALTH_SIZE} * i));
    }
    std::vector<Problem> problems;
    json arr = json::array();
    for (const auto& h : all) {
        // The record's enclosure blocks follow the enclosure list; their ids
        // come from it, and only when the two agree on the count.
        std::vector<int> ids(h.encls.size(), -1);
        if (!h.encls.empty()) {
            std::optional<EnclList> list;
            // The list serves only to put ids on the counts, so failing to read it must not cost
            // the health report. Judge then speaks of an enclosure the list does not name.
            try {
                list = ReadEnclList(s, h.ctrl);
            } catch (const CommandError&) {
            }
            if (list && list->entries.size() == h.encls.size() && !list->Truncated() && list->contradictions.empty()) {
                for (size_t i = 0; i < ids.size(); ++i) ids[i] = list->entries[i].id;
            } else if (list) {
                std::vector<std::string> why = list->contradictions;
                // The count is given as a reason only if it differs or the list was cut off;
                // otherwise the list's own contradictions are the whole reason.
                if (list->entries.size() != h.encls.size() || list->Truncated())
                    why.push_back("the record holds " + std::to_string(h.encls.size()) +
                                  " enclosure(s), the enclosure list " + std::to_string(list->claimed));
                f.Inconsistent(CtrlLabel(h.ctrl) + ": health", why);
            }
        }
        for (Problem& p : Judge(s, h, ids)) problems.push_back(std::move(p));
        arr.push_back(HealthJson(h, ids));
    }
    int verdict = 0;
    json list = json::array();
    for (const Problem& p : problems) {
        // The worst problem decides: one at level 2 makes the result failed, however many are at
        // level 1.
        verdict = std::max(verdict, p.level);
        list.push_back(p.j);
    }
    // The exit code follows the verdict so that a script can test it without reading the output;
    // the command's help text gives 6 for degraded and 7 for failed.
    const int exitCode = verdict == 0 ? kExitOk : verdict == 1 ? kExitDegraded : kExitFailed;
    json out = {{"verdict", VerdictName(verdict)}, {"exitCode", exitCode}, {"problems", list}, {"controllers", arr}};
    return out;
}

namespace {

// Renders the object HealthView returns and reads nothing from the controller, so text and JSON
// show the same state.
void PrintHealth(std::ostream& os, const json& d, size_t width) {
    const std::string verdict = d["verdict"];
    os << "Overall health: " << (verdict == "ok" ? "PASSED" : verdict == "degraded" ? "DEGRADED" : "FAILED") << "\n";
    Table t({"Controller", "Volumes ok/deg/off", "Drives ok/crit/fail", "Battery", "Enclosures"});
    for (const json& h : d["controllers"]) {
        std::string bbu = "none";
        if (h["battery"]["present"].get<bool>())
            bbu = (h["battery"]["statusFlags"].get<uint32_t>() & (1u << QX_BBU_STATUS_REPLACE_BIT)) ? "replace" : "ok";
        const json& v = h["volumes"];
        const json& dr = h["drives"];
        t.Row({CtrlLabel(h["controller"]), v["optimal"].dump() + "/" + v["degraded"].dump() + "/" + v["offline"].dump(),
               dr["good"].dump() + "/" + dr["critical"].dump() + "/" + dr["failed"].dump(), bbu,
               std::to_string(h["enclosures"].size())});
    }
    if (t.RowCount()) t.Print(os, width);
    for (const json& p : d["problems"]) PrintWrapped(os, "  ", "    ", p["message"].get<std::string>(), width);
}

void CmdHealth(Context& c, std::optional<uint32_t> only) {
    Findings f;
    const json d = HealthView(c.session, only, f);
    // Set before Report, which gets the same Context, so an exit code set there would not be
    // overwritten by the verdict.
    c.exitCode = d["exitCode"];
    Report(c, f);
    if (c.json) {
        PrintJson(c, d);
        return;
    }
    PrintHealth(c.io.out, d, TextWidth(c));
}

}  // namespace

// The callbacks store an action and run nothing themselves. The health command is added to app
// directly, not below enclosure.
void AddEnclosureCommands(CLI::App& app, Action& action) {
    auto* encl = app.add_subcommand("enclosure", "Enclosures: elements, thresholds, shutdown");
    encl->require_subcommand(1);
    struct Args {
        uint32_t ctrl = 0;
        uint16_t encl = 0;
        int high = 0, low = 0;
        bool yes = false;
    };
    // One set of arguments serves all enclosure subcommands, which works because exactly one is
    // chosen per run. The lambdas hold it by shared pointer, as parsing happens after this
    // function has returned.
    auto a = std::make_shared<Args>();
    // Captures by reference, which is fine for a helper called only within this function; the
    // stored callbacks take a copy of the pointer instead.
    auto withEncl = [&](const char* name, const char* help) {
        auto* s = encl->add_subcommand(name, help);
        AddNumber(s, "ctrl", a->ctrl, "Controller number")->required();
        AddNumber(s, "encl", a->encl, "Enclosure device id")->required();
        return s;
    };
    auto* list = encl->add_subcommand("list", "Enclosures of a controller");
    AddNumber(list, "ctrl", a->ctrl, "Controller number")->required();
    list->callback([&action, a] { action = [a](Context& c) { CmdEnclList(c, a->ctrl); }; });
    withEncl("show", "Every element of an enclosure and its state")->callback([&action, a] {
        action = [a](Context& c) { CmdEnclShow(c, a->ctrl, a->encl); };
    });
    withEncl("thresholds", "Sensor thresholds")->callback([&action, a] {
        action = [a](Context& c) { CmdEnclThresholds(c, a->ctrl, a->encl); };
    });
    auto* warn = withEncl("set-warning", "Set the temperature warning thresholds (degrees C)");
    AddNumber(warn, "--high", a->high, "High warning, C")->required();
    AddNumber(warn, "--low", a->low, "Low warning, C")->required();
    warn->callback([&action, a] { action = [a](Context& c) { CmdEnclSetWarning(c, a->ctrl, a->encl, a->high, a->low); }; });
    auto* down = withEncl("shutdown", "Switch the enclosure's power supplies off");
    down->add_flag("--yes", a->yes, "Do not ask for confirmation");
    down->callback([&action, a] { action = [a](Context& c) { CmdEnclShutdown(c, a->ctrl, a->encl, a->yes); }; });

    auto* health = app.add_subcommand("health", "Health of every controller (or one); exit 6 degraded, 7 failed");
    // Stays without a value when no number is given, and HealthView takes that as a request for
    // every controller. A plain number could not be told from controller 0.
    auto only = std::make_shared<std::optional<uint32_t>>();
    AddNumber(health, "ctrl", *only, "Controller number (default: all)");
    health->callback([&action, only] { action = [only](Context& c) { CmdHealth(c, *only); }; });
}

}  // namespace qxctl
