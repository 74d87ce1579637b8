// export prometheus: the state an operator alerts on, in the Prometheus text
// exposition format, on standard output or written atomically into a file for
// node_exporter's textfile collector.
//
// A scrape reads what it can: a record that cannot be read is named on
// standard error, the metrics it would have given are left out, and the
// output ends with quorix_scrape_success 0 and a non-zero exit. An empty or
// partial answer is never shown as a healthy system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "bytes.h"
#include "command_util.h"
#include "enclosure_status.h"
#include "files.h"

namespace qxctl {

namespace {


// ---- Exposition ------------------------------------------------------------------

struct Family {
    // Exposition keys its samples by the address of the Family object, not by this text. Two
    // families must still differ here, because the text starts every series and is what the
    // duplicate check compares.
    const char* name;
    const char* type;  // "gauge" or "counter"
    // Text() writes the help as it stands, without escaping, so it must hold no line feed and no
    // backslash. The type above is likewise copied straight into the TYPE line.
    const char* help;
};

// Every family the export writes, in output order.
constexpr Family kScrapeSuccess{"quorix_scrape_success", "gauge",
                                "1 if every record the export needs was read; 0 if the output is partial"};
constexpr Family kScrapeDuration{"quorix_scrape_duration_seconds", "gauge",
                                 "Time taken to read the records, after the library was initialised"};
constexpr Family kControllers{"quorix_controllers", "gauge", "Controllers the library found"};
constexpr Family kCtrlScrapeSuccess{"quorix_controller_scrape_success", "gauge",
                                    "1 if every record of the controller was read and agreed with the others; 0 if "
                                    "its metrics are partial"};
constexpr Family kCtrlInfo{"quorix_controller_info", "gauge", "Identity of a controller; the value is always 1"};
constexpr Family kDrives{"quorix_drives", "gauge", "Physical drives of a controller by state"};
constexpr Family kDriveInfo{"quorix_drive_info", "gauge", "Identity of a physical drive; the value is always 1"};
constexpr Family kDriveState{"quorix_drive_state", "gauge",
                             "1 for the state the physical drive is in, 0 for the others"};
constexpr Family kDriveTemp{"quorix_drive_temperature_celsius", "gauge", "Temperature the drive reports"};
constexpr Family kDriveSize{"quorix_drive_size_bytes", "gauge", "Usable (coerced) size of the drive"};
constexpr Family kDriveMediaErrors{"quorix_drive_media_errors_total", "counter", "Media errors the drive counted"};
constexpr Family kDriveOtherErrors{"quorix_drive_other_errors_total", "counter", "Other errors the drive counted"};
constexpr Family kDrivePredictive{"quorix_drive_predictive_failures_total", "counter",
                                  "Predictive failure reports of the drive"};
constexpr Family kVolumes{"quorix_volumes", "gauge", "Volumes of a controller by state"};
constexpr Family kVolumeInfo{"quorix_volume_info", "gauge", "Identity of a volume; the value is always 1"};
constexpr Family kVolumeState{"quorix_volume_state", "gauge", "1 for the state the volume is in, 0 for the others"};
constexpr Family kVolumeSize{"quorix_volume_size_bytes", "gauge",
                             "Size of the volume, where its member drives agree on a block size"};
constexpr Family kVolumeMembers{"quorix_volume_members", "gauge",
                                "Member drives the volume lists, missing ones not counted"};
constexpr Family kVolumeMembersRequired{"quorix_volume_members_required", "gauge",
                                        "Member drives the volume's layout holds: drives per span times spans"};
constexpr Family kVolumeDiskInfo{"quorix_volume_disk_info", "gauge",
                                 "Host disk the volume is, as the host's disk map finds it; the value is always 1"};
constexpr Family kVolumeOpRunning{"quorix_volume_operation_running", "gauge",
                                  "1 while the background operation runs on the volume"};
constexpr Family kVolumeOpProgress{"quorix_volume_operation_progress_ratio", "gauge",
                                   "Completed part of a running background operation, 0 to 1"};
constexpr Family kVolumeOpElapsed{"quorix_volume_operation_elapsed_seconds", "gauge",
                                  "Time a running background operation has taken so far"};
constexpr Family kBatteryPresent{"quorix_battery_present", "gauge", "1 if the controller has a battery"};
constexpr Family kBatteryInfo{"quorix_battery_info", "gauge", "Identity of a battery; the value is always 1"};
constexpr Family kBatteryCharge{"quorix_battery_charge_ratio", "gauge", "Charge of the battery, 0 to 1"};
constexpr Family kBatteryTemp{"quorix_battery_temperature_celsius", "gauge", "Temperature of the battery"};
constexpr Family kBatteryVoltage{"quorix_battery_voltage_volts", "gauge", "Voltage of the battery"};
constexpr Family kBatteryCurrent{"quorix_battery_current_amperes", "gauge",
                                 "Current into the battery; negative while it discharges"};
constexpr Family kBatteryCharging{"quorix_battery_charging", "gauge", "1 while the battery charges"};
constexpr Family kBatteryDischarging{"quorix_battery_discharging", "gauge", "1 while the battery discharges"};
constexpr Family kBatteryReplace{"quorix_battery_replace_required", "gauge", "1 if the battery must be replaced"};
constexpr Family kBatteryCycles{"quorix_battery_charge_cycles_total", "counter",
                                "Charge cycles the battery has gone through"};
constexpr Family kEnclInfo{"quorix_enclosure_info", "gauge", "Identity of an enclosure; the value is always 1"};
constexpr Family kEnclUp{"quorix_enclosure_up", "gauge", "1 if the enclosure answered its status request"};
constexpr Family kEnclElementState{"quorix_enclosure_element_state", "gauge",
                                   "1 for the status an enclosure element reports, 0 for the others"};
constexpr Family kEnclTemp{"quorix_enclosure_temperature_celsius", "gauge",
                           "Reading of an enclosure temperature sensor"};
constexpr Family kEnclFan{"quorix_enclosure_fan_speed_rpm", "gauge", "Speed of an enclosure fan"};
constexpr Family kEventsNewest{"quorix_events_newest_sequence_number", "gauge",
                               "Sequence number of the newest entry in the controller's event log"};

// Exposition::Text() walks this table and prints nothing for a family that is absent from it, even
// if samples were added. A new family therefore needs a definition above and an entry here. The
// position in the table decides the position in the output.
constexpr const Family* kFamilies[] = {
    &kScrapeSuccess,  &kScrapeDuration,   &kControllers,     &kCtrlScrapeSuccess, &kCtrlInfo,        &kDrives,
    &kDriveInfo,      &kDriveState,       &kDriveTemp,       &kDriveSize,        &kDriveMediaErrors,
    &kDriveOtherErrors, &kDrivePredictive, &kVolumes,        &kVolumeInfo,       &kVolumeState,
    &kVolumeSize,     &kVolumeMembers,    &kVolumeMembersRequired, &kVolumeDiskInfo, &kVolumeOpRunning,
    &kVolumeOpProgress, &kVolumeOpElapsed, &kBatteryPresent,
    &kBatteryInfo,    &kBatteryCharge,    &kBatteryTemp,     &kBatteryVoltage,   &kBatteryCurrent,
    &kBatteryCharging, &kBatteryDischarging, &kBatteryReplace, &kBatteryCycles,  &kEnclInfo,
    &kEnclUp,         &kEnclElementState, &kEnclTemp,        &kEnclFan,          &kEventsNewest,
};

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Label values may hold any text the firmware sent: backslash, double quote
// and line feed are escaped as the format requires.
std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    // A lower bound: each escaped character adds one more, and the string grows when needed. A
    // value of five characters with one double quote in it comes out with six. Other bytes pass
    // through unchanged.
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Integers as integers; other values with as many digits as they need.
std::string ValueText(double v) {
    // NaN and the infinities are handled first because printf would spell them nan and inf, not as
    // the format does. NaN would also fail the whole-number test below and reach the %.15g branch.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[40];
    // Below 1e15 a double holds whole numbers exactly, and the text is at most 15 digits and a
    // sign, well inside buf. A drive size of 1000204886016 is thus written in full, without an
    // exponent. The other branch keeps 15 significant digits, so 0.1 prints as 0.1, where 17
    // digits would give 0.10000000000000001.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.15g", v);
    }
    return buf;
}

// The samples of each family, kept together as the format requires and
// written in the order of kFamilies.
class Exposition {
public:
    // A series the output already holds is not written twice; it is kept
    // in Repeated() for the scrape to fail on.
    void Add(const Family& f, const Labels& labels, double value) {
        // The key is the family name with sorted labels and leaves the value out, so a second
        // sample of a series is a repeat even if its value is the same. The first one stays in the
        // output. Text is written in the caller's label order, since sorting works on a copy.
        if (!written_.insert(Series(f, Sorted(labels))).second) {
            repeated_.push_back(Series(f, labels));
            return;
        }
        // The sample becomes text at once, so a caller may change its Labels object and add it
        // again, as StateSet and the enclosure loop do.
        samples_[&f] += Series(f, labels) + ' ' + ValueText(value) + '\n';
    }
    const std::vector<std::string>& Repeated() const { return repeated_; }

    std::string Text() const {
        std::string out;
        for (const Family* f : kFamilies) {
            auto it = samples_.find(f);
            // A family without samples gets no HELP or TYPE line either, so a metric that was left
            // out leaves no trace that could be taken for a zero.
            if (it == samples_.end()) continue;
            out += std::string("# HELP ") + f->name + ' ' + f->help + '\n';
            out += std::string("# TYPE ") + f->name + ' ' + f->type + '\n';
            out += it->second;
        }
        return out;
    }

private:
    // Builds the part of a sample line before the value, for example
    // quorix_volume_size_bytes{controller="0",volume="2"}. Without labels it is the bare name,
    // with no empty braces. Label names are not escaped, so they must be plain literals that are
    // valid in the format.
    static std::string Series(const Family& f, const Labels& labels) {
        std::string out = f.name;
        if (labels.empty()) return out;
        out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i) out += ',';
            out += labels[i].first;
            out += "=\"" + EscapeLabelValue(labels[i].second) + '"';
        }
        return out + '}';
    }
    // The same labels in another order are the same series.
    static Labels Sorted(Labels l) {
        std::sort(l.begin(), l.end());
        return l;
    }

    // Pointers as keys work because the Scrape and kFamilies refer to the same constants; a copy
    // of a Family would be a different key and would not be printed. The map's own order follows
    // addresses and does not reach the output.
    std::map<const Family*, std::string> samples_;
    std::set<std::string> written_;
    // Series that Add refused, in the caller's label order. Scrape::Run turns each of them into a
    // failure once the controllers are done.
    std::vector<std::string> repeated_;
};

// ---- Names used as label values ------------------------------------------------------

constexpr uint16_t kPdStates[] = {QX_PD_STATE_UNCONFIGURED_GOOD, QX_PD_STATE_UNCONFIGURED_BAD, QX_PD_STATE_HOT_SPARE,
                                  QX_PD_STATE_OFFLINE,           QX_PD_STATE_FAILED,           QX_PD_STATE_REBUILD,
                                  QX_PD_STATE_ONLINE};
// This table and kPdStates decide which states a state set lists and which start at zero in the
// counts. A code that is not listed is counted as unknown until it is added here.
constexpr uint8_t kLdStates[] = {QX_LD_STATE_OFFLINE, QX_LD_STATE_PARTIALLY_DEGRADED, QX_LD_STATE_DEGRADED,
                                 QX_LD_STATE_OPTIMAL};
// A code outside the known ones is counted as this state, so that a state
// set still has exactly one member at 1.
constexpr const char* kUnknownState = "unknown";

// Looks the code up in the table and calls name only on a match, so the result is the name of a
// listed state or kUnknownState. StateSet must be given the same table and name function, or no
// member of its set would equal this label.
template <typename Code, size_t N>
std::string StateLabel(Code code, const Code (&known)[N], std::string (*name)(Code)) {
    for (Code k : known)
        if (k == code) return name(code);
    return kUnknownState;
}

// SES element status codes 0 to 7; 8 to 15 are reserved.
const char* const kElementStates[] = {"unsupported", "ok",      "critical",      "noncritical",
                                      "unrecoverable", "not-installed", "unknown", "not-available"};
constexpr const char* kReservedElementState = "reserved";

struct ElementGroup {
    EnclGroup group;
    const char* label;
};
// Pairs a group's index in the decoded status record with the value of its element label. The
// order here is just the order of the output; groups not listed are not exported.
constexpr ElementGroup kElementGroups[] = {{kGroupPowerSupplies, "power-supply"},
                                           {kGroupFans, "fan"},
                                           {kGroupTemperatureSensors, "temperature-sensor"},
                                           {kGroupAlarms, "alarm"},
                                           {kGroupControllers, "controller-electronics"}};

// The index is the operation's bit number in the activity word and its position in the progress
// and elapsed arrays, so reordering these names would attach figures to the wrong operation.
constexpr const char* kOperations[QX_LD_PRG_OPS] = {"consistency-check", "background-initialisation",
                                                     "initialisation", "reconstruction"};

std::string RaidLabel(uint8_t level, uint8_t spans) {
    // A spanned RAID 1, 5 or 6 is RAID 10, 50 or 60.
    std::string s = "raid" + std::to_string(level);
    // Level 6 with two spans gives raid60 and level 5 with one span gives raid5. Other levels keep
    // their number however many spans they have: level 0 with two spans stays raid0.
    if (spans > 1 && (level == 1 || level == 5 || level == 6)) s += '0';
    return s;
}

// ---- Scrape ------------------------------------------------------------------------------

class Scrape {
public:
    // Keeps references only, so the Context must outlive this object. Run() is for one call per
    // object: samples and failures accumulate, and a second run would find its series already
    // written.
    explicit Scrape(Context& c) : c_(c), s_(c.session) {}

    void Run() {
        const auto start = std::chrono::steady_clock::now();
        // Without an open library the output holds just the success figure 0 and the duration. The
        // controller count is left out and not written as 0, which would look like a host that has
        // no controllers.
        if (c_.openFailure) {
            Fail(*c_.openFailure);
        } else {
            // A controller listed twice is scraped once: its series would
            // otherwise be written twice.
            for (const std::string& p : ControllerListContradictions(s_.Controllers()))
                Inconsistent("controller list", p);
            std::set<uint32_t> seen;
            for (uint32_t ctrl : s_.Controllers())
                if (seen.insert(ctrl).second) Controller(ctrl);
            // Counts distinct controllers, including those whose records could not be read; their
            // own success figure tells the difference.
            out_.Add(kControllers, {}, static_cast<double>(seen.size()));
        }
        // Placed after the last controller, when the list of repeats is complete, and before
        // kScrapeSuccess is added, so that a repeat still turns that figure to 0.
        for (const std::string& series : out_.Repeated())
            Fail(CommandError(kExitFirmware, "series written twice, the second left out: " + series));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Must come after everything that can call Fail, because the figure is fixed when it is
        // added. The duration is taken just before, from a steady clock that changes to the system
        // time do not disturb.
        out_.Add(kScrapeSuccess, {}, failures_ == 0 ? 1 : 0);
        out_.Add(kScrapeDuration, {}, took.count());
    }

    std::string Text() const { return out_.Text(); }
    int ExitCode() const { return exitCode_; }

private:
    void Fail(const CommandError& e) {
        // The first failure decides the exit code; later ones are counted and printed but do not
        // change it. With a firmware error followed by a library error, the command ends with the
        // firmware code.
        if (failures_++ == 0) exitCode_ = e.ExitCode();
        c_.io.err << "qxctl: " << Printable(e.what()) << '\n';
    }
    // Takes the message and exit code from the CommandError that Require throws for this status,
    // and catches it here so that one unreadable record does not end the scrape. If Require does
    // not throw, nothing is counted.
    void Fail(uint32_t status, const std::string& what) {
        try {
            Require(status, what);
        } catch (const CommandError& e) {
            Fail(e);
        }
    }
    void Fail(const std::string& message) { Fail(CommandError(kExitLibrary, message)); }
    // A record that contradicts itself or another: what it concerns is left out.
    void Inconsistent(const std::string& what, const std::string& problem) {
        Fail(CommandError(kExitFirmware, what + ": inconsistent: " + problem));
    }

    // Reads the parts of one controller in turn. Each part reports its own failures and returns,
    // so an unreadable drive list, for instance, does not keep the battery or the event log from
    // being exported.
    void Controller(uint32_t ctrl) {
        // failures_ runs on across controllers, so this controller's success is judged by the
        // difference. If two failures came before it and there are still two at the end, it gets
        // 1; with three it gets 0.
        const unsigned before = failures_;
        const std::string id = std::to_string(ctrl);
        const std::string label = CtrlLabel(ctrl);
        Part<CtrlInfo> info = ReadCtrlInfo(s_, ctrl);
        if (info.value) {
            out_.Add(kCtrlInfo,
                     {{"controller", id},
                      {"product", info.value->productName},
                      {"serial", info.value->serial},
                      {"firmware_version", info.value->firmwareVersion},
                      {"package_version", info.value->packageVersion}},
                     1);
        } else {
            Fail(info.status, label + ": controller information");
        }
        // Drives must run before Volumes, which takes the members' block sizes from this map.
        // Drives that could not be read or did not match their list entry are absent from it.
        const std::map<uint16_t, PdInfo> drives = Drives(ctrl, id);
        Volumes(ctrl, id, drives);
        Battery(ctrl, id);
        Enclosures(ctrl, id);
        Events(ctrl, id);
        out_.Add(kCtrlScrapeSuccess, {{"controller", id}}, failures_ == before ? 1 : 0);
    }

    // Exports the drives of one controller and returns those whose records were read and agreed
    // with the list. On an unusable list the map is empty, which later also costs the volumes
    // their size metric.
    std::map<uint16_t, PdInfo> Drives(uint32_t ctrl, const std::string& id) {
        std::map<uint16_t, PdInfo> drives;
        const std::string label = CtrlLabel(ctrl);
        const Part<PdList> read = ReadDriveList(s_, ctrl);
        if (!read.value) {
            Fail(read.status, label + ": drive list");
            return drives;
        }
        const PdList& list = *read.value;
        // Checked before the other fields: without a header there is no count to compare with, so
        // neither drives nor zero counts are written.
        if (list.headerShort) {
            Fail(label + ": drive list: " + std::to_string(list.received) + " bytes, shorter than the list's header");
            return drives;
        }
        // Drives that arrived are still reported; the counts by state would
        // understate the system and are left out.
        bool complete = true;
        if (list.truncated) {
            complete = false;
            Fail(label + ": drive list: the record holds " + std::to_string(list.drives.size()) + " of the " +
                 std::to_string(list.claimedCount) + " drives it counts");
        }
        for (const std::string& p : list.contradictions) {
            complete = false;
            Inconsistent(label + ": drive list", p);
        }
        std::map<std::string, unsigned> byState;
        // States without drives start at 0 so that they are exported as 0. An alert on failed
        // drives then sees a series go from 0 to 1, not one that appears from nowhere.
        for (uint16_t s : kPdStates) byState[PdStateName(s)] = 0;
        byState[kUnknownState] = 0;
        for (const PdListEntry& e : list.drives) {
            // Ids the list itself puts in doubt get no series. This line prints nothing; the
            // messages come from the contradictions above.
            if (list.doubtful.count(e.deviceId)) continue;
            const std::string dev = std::to_string(e.deviceId);
            Part<PdInfo> p = ReadPdInfo(s_, ctrl, e.deviceId);
            if (!p.value) {
                // One unreadable drive drops the counts by state for the whole controller, since
                // the sum would be one short, but the remaining drives still get their own series.
                complete = false;
                Fail(p.status, label + ": drive " + dev + " information");
                continue;
            }
            // The list entry and the drive's own record must tell the same story. If they do not,
            // each difference is a failure of its own, and the drive is left out of the series and
            // of the returned map.
            const std::vector<std::string> differ = CompareWithRecord(e, *p.value);
            if (!differ.empty()) {
                complete = false;
                for (const std::string& d : differ) Inconsistent(label + ": drive list", d);
                continue;
            }
            const PdInfo& d = *p.value;
            drives.emplace(e.deviceId, d);
            const std::string state = StateLabel(d.fwState, kPdStates, PdStateName);
            ++byState[state];
            // 0xFFFF marks a drive that sits in no enclosure, where a slot number would mean
            // nothing, so both labels are left empty. Prometheus treats an empty label value like
            // a label that is not there.
            const bool inEnclosure = d.enclDeviceId != 0xFFFF;
            // The drive's own name for itself; a drive that does not answer
            // (one that failed, say) has none, which is no failed scrape.
            const std::optional<std::string> wwn = DriveIdentifier(s_, ctrl, e.deviceId);
            // The descriptive labels sit on this one series, and the measurements below carry just
            // controller and drive. A firmware update then starts a new info series without
            // breaking the history of the temperature or the error counters; queries join the two
            // on those labels.
            out_.Add(kDriveInfo,
                     {{"controller", id},
                      {"drive", dev},
                      {"enclosure", inEnclosure ? std::to_string(d.enclDeviceId) : ""},
                      {"slot", inEnclosure ? std::to_string(d.slot) : ""},
                      {"interface", PdInterfaceName(d.interface)},
                      {"vendor", d.vendor},
                      {"product", d.product},
                      {"serial", d.serial},
                      {"firmware_version", d.revision},
                      {"sas_address", d.sasAddress0 != 0 ? SasAddressJson(d.sasAddress0) : ""},
                      {"wwn", wwn.value_or("")}},
                     1);
            const Labels drive{{"controller", id}, {"drive", dev}};
            StateSet(kDriveState, drive, state, kPdStates, PdStateName);
            out_.Add(kDriveTemp, drive, d.temperatureC);
            // The cast makes the product a double, so it cannot overflow an integer type. For
            // example, 1953525168 blocks of 512 bytes give 1000204886016.
            out_.Add(kDriveSize, drive, static_cast<double>(d.coercedSize) * d.blockSize);
            out_.Add(kDriveMediaErrors, drive, d.mediaErrors);
            out_.Add(kDriveOtherErrors, drive, d.otherErrors);
            out_.Add(kDrivePredictive, drive, d.predictiveFailures);
        }
        if (complete)
            for (const auto& [state, n] : byState) out_.Add(kDrives, {{"controller", id}, {"state", state}}, n);
        return drives;
    }

    // Writes one series per known state and one for unknown: eight for a drive, of which the one
    // equal to current is 1. The labels come by value because the state label is appended to them.
    // Two codes with the same name would give a repeated series and fail the scrape.
    template <typename Code, size_t N>
    void StateSet(const Family& f, Labels labels, const std::string& current, const Code (&known)[N],
                  std::string (*name)(Code)) {
        labels.emplace_back("state", "");
        auto one = [&](const std::string& state) {
            labels.back().second = state;
            out_.Add(f, labels, state == current ? 1 : 0);
        };
        for (Code k : known) one(name(k));
        one(kUnknownState);
    }

    // Follows the same steps as Drives: unusable list, then partial list, then entry by entry,
    // with the counts by state written only if nothing was missing. It takes the drives map
    // because a volume's size is known in blocks and the block size comes from its members.
    void Volumes(uint32_t ctrl, const std::string& id, const std::map<uint16_t, PdInfo>& drives) {
        const std::string label = CtrlLabel(ctrl);
        const Part<LdList> read = ReadVolumeList(s_, ctrl);
        if (!read.value) {
            Fail(read.status, label + ": volume list");
            return;
        }
        const LdList& list = *read.value;
        if (list.headerShort) {
            // Without its count the answer says nothing: no volume metrics.
            Fail(label + ": volume list: " + std::to_string(list.received) + " bytes, shorter than the list's header");
            return;
        }
        bool complete = true;
        if (list.truncated) {
            complete = false;
            Fail(label + ": volume list: the record holds " + std::to_string(list.volumes.size()) + " of the " +
                 std::to_string(list.claimedCount) + " volumes it counts");
        }
        for (const std::string& p : list.contradictions) {
            complete = false;
            Inconsistent(label + ": volume list", p);
        }
        std::map<std::string, unsigned> byState;
        for (uint8_t s : kLdStates) byState[LdStateName(s)] = 0;
        byState[kUnknownState] = 0;
        // Volumes that got an info series. HostDisks is limited to these, so a disk is not tied to
        // a volume whose record was rejected.
        std::set<uint8_t> exported;
        for (const LdListEntry& e : list.volumes) {
            if (list.doubtful.count(e.targetId)) continue;
            // The braces zero the rest of the reference before the target id is set. Progress
            // hands it to the library to say which volume is meant.
            QX_CMD_REF ref{};
            ref.ld.targetId = e.targetId;
            const std::string tid = std::to_string(e.targetId);
            const std::string what = label + ": volume " + tid;
            Part<LdInfo> p = ReadLdInfo(s_, ctrl, e.targetId);
            if (!p.value) {
                complete = false;
                Fail(p.status, what + " information");
                continue;
            }
            const std::vector<std::string> differ = CompareWithRecord(e, *p.value);
            if (!differ.empty()) {
                complete = false;
                for (const std::string& d : differ) Inconsistent(label + ": volume list", d);
                continue;
            }
            const LdInfo& v = *p.value;
            exported.insert(e.targetId);
            const std::string state = StateLabel(v.state, kLdStates, LdStateName);
            ++byState[state];
            const Labels volume{{"controller", id}, {"volume", tid}};
            out_.Add(kVolumeInfo,
                     {{"controller", id},
                      {"volume", tid},
                      {"name", v.name},
                      {"raid_level", RaidLabel(v.raidLevel, v.spanCount)}},
                     1);
            StateSet(kVolumeState, volume, state, kLdStates, LdStateName);
            // Without a common block size the size is simply left out and no failure is counted
            // here; a member whose record could not be read has already been reported by Drives.
            if (std::optional<uint32_t> bs = CommonBlockSize(v.members, drives))
                out_.Add(kVolumeSize, volume, static_cast<double>(v.sizeBlocks) * *bs);
            size_t present = 0;
            // Each comparison adds 0 or 1, so members 4, 0xFFFF and 6 give 2.
            for (uint16_t m : v.members) present += m != kMissingMember;
            out_.Add(kVolumeMembers, volume, static_cast<double>(present));
            // Meant to be compared with the member count above. Two drives per span in two spans
            // give 4, and with one member missing the other series shows 3.
            out_.Add(kVolumeMembersRequired, volume, static_cast<double>(unsigned{v.drivesPerSpan} * v.spanCount));
            Progress(ctrl, ref, volume, what);
        }
        if (complete)
            for (const auto& [state, n] : byState) out_.Add(kVolumes, {{"controller", id}, {"state", state}}, n);
        // With no volume exported there is nothing a disk could be matched to, so the map is not
        // read.
        if (!exported.empty()) HostDisks(ctrl, id, exported);
    }

    // The host disk of each volume exported, as `disk list` finds it.
    void HostDisks(uint32_t ctrl, const std::string& id, const std::set<uint8_t>& volumes) {
        const MapRead map = ReadMap(s_, QX_CTRL_GET_LD_DISTRIBUTION, ctrl);
        if (map.status != QX_SUCCESS) {
            // An incomplete map still holds the disks it found.
            Fail(map.status, CtrlLabel(ctrl) + ": volume map");
            // A count mismatch is still a failure, but the entries found are used. After any other
            // error the map is not looked at.
            if (map.status != QX_ERR_OS_DRIVE_COUNT_MISMATCH) return;
        }
        for (const MapEntry& e : map.entries) {
            // The range check must come before the cast. An id of 0x102 would otherwise shrink to
            // 2 and attach its disk to volume 2.
            if (e.id > 0xFF || !volumes.count(static_cast<uint8_t>(e.id))) continue;
            out_.Add(kVolumeDiskInfo,
                     {{"controller", id},
                      {"volume", std::to_string(e.id)},
                      {"disk", std::to_string(e.disk)},
                      {"device", "PhysicalDrive" + std::to_string(e.disk)}},
                     1);
        }
    }

    static constexpr uint16_t kMissingMember = 0xFFFF;

    // The block size the members agree on; none when one is unknown or they differ.
    static std::optional<uint32_t> CommonBlockSize(const std::vector<uint16_t>& members,
                                                   const std::map<uint16_t, PdInfo>& drives) {
        // Stays empty until the first member is found, so a volume without members has no block
        // size. Members of 512 and 4096 bytes give none. A missing member's id is looked up like
        // the others, so unless a drive carries that id, the volume gets no size.
        std::optional<uint32_t> common;
        for (uint16_t m : members) {
            auto it = drives.find(m);
            if (it == drives.end() || (common && *common != it->second.blockSize)) return std::nullopt;
            common = it->second.blockSize;
        }
        return common;
    }

    // Reads the progress record of one volume and writes its running flag for each operation, 0
    // included, so that the series does not vanish when an operation ends. Progress and elapsed
    // time appear only while it runs.
    void Progress(uint32_t ctrl, QX_CMD_REF ref, const Labels& volume, const std::string& what) {
        std::vector<uint8_t> buf;
        const uint32_t st = s_.Read(QX_LD_CMD_TYPE, QX_LD_GET_0308, ctrl, buf, QX_LD_PRG_SIZE, ref);
        if (st != QX_SUCCESS) {
            Fail(st, what + " progress");
            return;
        }
        const ByteReader r(buf);
        // One bit per operation, in the order of kOperations. An activity of 5 has bits 0 and 2
        // set: consistency-check and initialisation are running.
        const uint32_t activity = r.U32(QX_LD_PRG_OFF_ACTIVITY);
        for (size_t op = 0; op < QX_LD_PRG_OPS; ++op) {
            Labels l = volume;
            l.emplace_back("operation", kOperations[op]);
            const bool running = ((activity >> op) & 1u) != 0;
            out_.Add(kVolumeOpRunning, l, running ? 1 : 0);
            // Progress figures are two bytes wide and elapsed times four, hence the different
            // strides. For operation 3 they lie 6 and 12 bytes past their starts. A figure of 437
            // becomes 0.437.
            const uint16_t perMille = r.U16(QX_LD_PRG_OFF_PROGRESS + 2 * op);
            // 0xFFFF: the operation does not run; a figure past 1000 is no fraction.
            if (!running || perMille > 1000) continue;
            // The elapsed time shares the check above, so a running operation with an unusable
            // progress figure loses both series and keeps just the running flag.
            out_.Add(kVolumeOpProgress, l, perMille / 1000.0);
            out_.Add(kVolumeOpElapsed, l, r.U32(QX_LD_PRG_OFF_ELAPSED + 4 * op));
        }
    }

    void Battery(uint32_t ctrl, const std::string& id) {
        std::vector<uint8_t> buf;
        const uint32_t st = s_.Read(QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, ctrl, buf, QX_BBU_STATUS_SIZE);
        const Labels c{{"controller", id}};
        // Tested ahead of the general error check, because having no battery is a valid state and
        // not a failed read. It gives a single series with 0. After a real read error even that
        // series is missing, so the two cases can be told apart.
        if (st == QX_FW_STATUS_NOT_FOUND) {  // the firmware's answer when there is no battery
            out_.Add(kBatteryPresent, c, 0);
            return;
        }
        if (st != QX_SUCCESS) {
            Fail(st, CtrlLabel(ctrl) + ": battery status");
            return;
        }
        const BbuStatus b = DecodeBbuStatus(buf);
        out_.Add(kBatteryPresent, c, 1);
        out_.Add(kBatteryInfo,
                 {{"controller", id}, {"type", BbuTypeName(b.type)}, {"name", b.name}, {"serial", b.serial}}, 1);
        // Percent, millivolts and milliamperes are turned into the base units the metric names
        // promise: 95 becomes 0.95, 3950 becomes 3.95 and -250 becomes -0.25. Dividing by a
        // floating-point constant keeps the fraction.
        out_.Add(kBatteryCharge, c, b.chargePct / 100.0);
        out_.Add(kBatteryTemp, c, b.temperatureC);
        out_.Add(kBatteryVoltage, c, b.voltageMv / 1000.0);
        out_.Add(kBatteryCurrent, c, b.currentMa / 1000.0);
        out_.Add(kBatteryCharging, c, b.charging ? 1 : 0);
        out_.Add(kBatteryDischarging, c, b.discharging ? 1 : 0);
        out_.Add(kBatteryReplace, c, b.replace ? 1 : 0);
        out_.Add(kBatteryCycles, c, b.cycleCount);
    }

    void Enclosures(uint32_t ctrl, const std::string& id) {
        EnclList list;
        // This reader reports errors by throwing, unlike the Part results used for drives and
        // volumes. Catching here lets the event log and the remaining controllers still be read.
        try {
            list = ReadEnclList(s_, ctrl);
        } catch (const CommandError& e) {
            Fail(e);
            return;
        }
        if (list.Truncated())
            Fail(CommandError(kExitFirmware, CtrlLabel(ctrl) + ": enclosure list: truncated: the record claims " +
                                                 std::to_string(list.claimed) + " entries and holds " +
                                                 std::to_string(list.entries.size())));
        for (const std::string& p : list.contradictions) Inconsistent(CtrlLabel(ctrl) + ": enclosure list", p);
        for (const EnclListEntry& e : list.entries) {
            if (list.doubtful.count(e.id)) continue;
            const std::string eid = std::to_string(e.id);
            // Written before the status is requested, so an enclosure that does not answer can
            // still be identified beside its up value of 0.
            out_.Add(kEnclInfo,
                     {{"controller", id},
                      {"enclosure", eid},
                      {"vendor", e.vendor},
                      {"product", e.product},
                      {"revision", e.revision}},
                     1);
            // An enclosure that does not answer is the enclosure's failure,
            // not the export's: it shows as quorix_enclosure_up 0.
            const StatusRecord st = ReadStatus(s_, ctrl, e.id, false);
            const Labels encl{{"controller", id}, {"enclosure", eid}};
            out_.Add(kEnclUp, encl, st.status == QX_SUCCESS ? 1 : 0);
            if (st.status != QX_SUCCESS) {
                // Goes straight to standard error and not through Fail, which leaves the failure
                // count and the exit code as they were.
                c_.io.err << "qxctl: " << CtrlLabel(ctrl) << ", enclosure " << eid
                          << ": status: " << DescribeStatus(st.status) << '\n';
                continue;
            }
            // What came back is still exported; the scrape is marked partial.
            if (st.truncated)
                Fail(CommandError(kExitFirmware, CtrlLabel(ctrl) + ", enclosure " + eid +
                                                     ": status: truncated: the record claims " +
                                                     std::to_string(st.claimedElements) + " elements and holds " +
                                                     std::to_string(st.heldElements)));
            for (const ElementGroup& g : kElementGroups) {
                // A record may hold fewer groups than the table names. The check keeps the index
                // inside the vector, and such a group gets no series.
                if (g.group >= st.groups.size()) continue;
                const std::vector<Element>& elements = st.groups[g.group];
                // The index is the element's position within its group, from 0. The sensor and fan
                // labels below use the same number, so a reading can be matched to the state of
                // its element.
                for (size_t k = 0; k < elements.size(); ++k) {
                    const Element& el = elements[k];
                    Labels l = encl;
                    l.emplace_back("element", g.label);
                    l.emplace_back("index", std::to_string(k));
                    l.emplace_back("state", "");
                    // The comparison also guards the array, which has eight names. Code 1 gives
                    // ok, and code 9 gives reserved.
                    const char* current = el.code < 8 ? kElementStates[el.code] : kReservedElementState;
                    for (const char* s : kElementStates) {
                        l.back().second = s;
                        // Comparing through string_view compares the text; two plain char pointers
                        // would be compared by address.
                        out_.Add(kEnclElementState, l, std::string_view(s) == current ? 1 : 0);
                    }
                    l.back().second = kReservedElementState;
                    out_.Add(kEnclElementState, l, std::string_view(current) == kReservedElementState ? 1 : 0);

                    // A zero in this byte is taken as no reading: the sensor keeps its state
                    // series but gets no temperature, where a made-up figure would mislead.
                    if (g.group == kGroupTemperatureSensors && el.b[2] != 0)
                        out_.Add(kEnclTemp, {{"controller", id}, {"enclosure", eid}, {"sensor", std::to_string(k)}},
                                 TemperatureC(el));
                    if (g.group == kGroupFans)
                        out_.Add(kEnclFan, {{"controller", id}, {"enclosure", eid}, {"fan", std::to_string(k)}},
                                 FanRpm(el));
                }
            }
        }
    }

    // Reads just the log's sequence information, not its entries, so the cost does not grow with
    // the log. The number lets a monitor notice new events by its change.
    void Events(uint32_t ctrl, const std::string& id) {
        std::vector<uint8_t> buf;
        const uint32_t st = s_.Read(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, ctrl, buf, QX_EVT_SEQ_INFO_SIZE);
        if (st != QX_SUCCESS) {
            Fail(st, CtrlLabel(ctrl) + ": event sequence information");
            return;
        }
        out_.Add(kEventsNewest, {{"controller", id}}, ByteReader(buf).U32(QX_EVT_SI_OFF_NEWEST));
    }

    Context& c_;
    Session& s_;
    Exposition out_;
    // Counts failures over the whole run. Controller compares it before and after its work, and
    // Run derives the overall success from it.
    unsigned failures_ = 0;
    int exitCode_ = kExitOk;
};

struct ExportRequest {
    // Empty when the option was not given, which sends the text to standard output.
    std::optional<std::string> textfile;
};

// Checks the request first, so that a wrong option or target is reported before any controller is
// read. Then it scrapes, writes the text and sets the exit code.
void CmdExportPrometheus(Context& c, const ExportRequest& r) {
    if (c.json)
        throw CommandError(kExitUsage, "export prometheus writes the Prometheus text format; --json does not apply");
    if (r.textfile) {
        // A path that is empty or ends in a slash, such as /tmp/metrics/, has no file name part
        // and is refused here with a usage error.
        if (std::filesystem::path(*r.textfile).filename().empty())
            throw CommandError(kExitUsage, "--textfile '" + *r.textfile + "' names no file");
        // A device node, a FIFO or a link at the path is refused before the
        // controllers are read, and again when the file is put in place.
        if (auto why = CheckReplaceableFile(*r.textfile))
            throw CommandError(kExitFile, "cannot write '" + *r.textfile + "': " + *why + "; nothing was replaced");
    }
    Scrape scrape(c);
    scrape.Run();
    // The whole text is built in memory before a byte is written, so the success figure it
    // contains covers the complete run. A partial scrape is written too: its 0 is what tells the
    // monitor.
    const std::string text = scrape.Text();
    if (r.textfile) {
        ReplaceFileAtomically(*r.textfile, text);
    } else {
        // The flush comes before the test because a full disk or a closed output may show up only
        // when the buffer is really written.
        c.io.out << text << std::flush;
        if (!c.io.out) throw CommandError(kExitFile, "cannot write to standard output");
    }
    // Set, not thrown, since the output has been delivered and just the result is partial. If
    // writing failed, an exception has already left this function and its code applies instead.
    c.exitCode = scrape.ExitCode();
}

}  // namespace

void AddExportCommands(CLI::App& app, Action& action) {
    auto* exp = app.add_subcommand("export", "Metrics for monitoring systems");
    // Exactly one subcommand must follow, so a bare export is a parse error.
    exp->require_subcommand(1);
    // Shared because the parser fills the request after this function has returned. The option
    // refers to the field inside it, and the callback's copy of the pointer keeps it alive until
    // the command has run.
    auto r = std::make_shared<ExportRequest>();
    auto* prom = exp->add_subcommand(
        "prometheus", "Every controller's state in the Prometheus text format (exit non-zero if a read failed)");
    prom->add_option("--textfile", r->textfile,
                     "Write to FILE atomically (for node_exporter's textfile collector) instead of standard output")
        ->type_name("FILE");
    // Parsing only stores the command in action; the scrape starts when the caller runs it. action
    // is captured by reference and must therefore outlive the parse.
    prom->callback([&action, r] { action = RunsWithoutLibrary{[r](Context& c) { CmdExportPrometheus(c, *r); }}; });
}

}  // namespace qxctl
