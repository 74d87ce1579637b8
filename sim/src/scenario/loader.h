// What the scenario loader's sections share: reading JSON objects whose
// every field must be known, numbers and names with limits, and errors that
// name the field they are about. Each section of the document is read by its
// own file (load_<section>.cpp) into a PortPlan; only load.cpp touches the
// system, and only with a document that has no fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qxsim/model.h"
#include "qxsim/system.h"

namespace qx::sim::loader {

using nlohmann::json;

// Deeper documents are refused before anything is built from them.
constexpr size_t kMaxDepth = 64;
// User texts echoed into an error line are cut to this many bytes.
constexpr size_t kEchoMax = 64;

struct Pos {
    size_t line = 1, col = 1;
};

// A user text fit for a one-line message: cut (on a character boundary) and
// A user text fit for a one-line message: cut (on a character boundary) and
// with control characters replaced.
std::string Clip(std::string_view s, size_t max = kEchoMax);

std::string JoinKey(const std::string& path, std::string_view key);

struct FieldError {
    std::string path;
    std::string message;
    std::string shown;  // the path as the message spells it; empty: `path`
};

// Reports a fault in the field at `path` (a FieldError).
[[noreturn]] void Fail(const std::string& path, const std::string& msg, const std::string& shown = "");

// A JSON object being read: every field must be known, so a misspelt field
// is reported instead of silently ignored.
class Obj {
public:
    Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) Fail(path_, "expected an object");
    }
    ~Obj() = default;
    const std::string& Path() const { return path_; }
    std::string Sub(const char* key) const { return JoinKey(path_, key); }

    const json* Get(const char* key) {
        seen_.insert(key);
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& Need(const char* key) {
        const json* v = Get(key);
        if (!v) Fail(path_, std::string("missing field \"") + key + "\"");
        return *v;
    }
    void Done() const {
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!seen_.count(it.key())) Fail(JoinKey(path_, it.key()), "unknown field", JoinKey(path_, Clip(it.key())));
    }

    uint64_t UInt(const char* key, uint64_t max, uint64_t def) {
        const json* v = Get(key);
        return v ? ToUInt(*v, Sub(key), max) : def;
    }
    uint64_t NeedUInt(const char* key, uint64_t max) { return ToUInt(Need(key), Sub(key), max); }
    bool Bool(const char* key, bool def) {
        const json* v = Get(key);
        if (!v) return def;
        if (!v->is_boolean()) Fail(Sub(key), "expected true or false");
        return v->get<bool>();
    }
    std::string Str(const char* key, const std::string& def, size_t maxLen = 255) {
        const json* v = Get(key);
        if (!v) return def;
        if (!v->is_string()) Fail(Sub(key), "expected a text");
        std::string s = v->get<std::string>();
        if (s.size() > maxLen) Fail(Sub(key), "text longer than " + std::to_string(maxLen) + " characters");
        return s;
    }

    // Numbers may also be written as texts, "0x5000C500A1B2C3D4" or "1234".
    static uint64_t ToUInt(const json& v, const std::string& path, uint64_t max);

private:
    const json& j_;
    std::string path_;
    std::set<std::string> seen_;
};

template <typename F>
void EachOf(Obj& o, const char* key, F&& f) {
    const json* a = o.Get(key);
    if (!a) return;
    if (!a->is_array()) Fail(o.Sub(key), "expected a list");
    for (size_t i = 0; i < a->size(); ++i) f((*a)[i], o.Sub(key) + "[" + std::to_string(i) + "]");
}

// A name from `names`, or a number up to `max`; `what` names the kind in the error.
uint64_t Named(const json& v, const std::string& path, const std::map<std::string, uint64_t>& names,
               uint64_t max, const char* what);

// What one port will hold, read whole before anything is built.
struct PortPlan {
    uint32_t port = 0;
    std::optional<Controller::Kind> kind;
    uint8_t target = 0x40;
    std::optional<std::vector<Bus>> buses;
    uint32_t openError = 0;
    std::vector<std::function<void(Controller&)>> edits;
    std::vector<Fault> faults;
    uint8_t volumesPerArray = kDefaultVolumesPerArray;  // as the firmware counts it, never 0
    bool answersAllowedOps = false;                     // set on the model once the population is in
    std::optional<uint64_t> sasAddress;  // the controller's, when the scenario names it
    std::shared_ptr<const Population> population;  // as read, for the host disks to check against
};

// ---- Sections -------------------------------------------------------------------------
PortPlan ReadPort(const json& v, const std::string& path);
std::vector<Bus> ReadBuses(const json& v, const std::string& path);
Fault ReadFault(const json& v, const std::string& path);
void ReadController(Obj& c, PortPlan& plan);
void ReadPopulation(Obj& p, PortPlan& plan, Controller::Kind kind);
void ReadEnclosureSes(Obj& o, Enclosure& x);  // the SES fields of population.enclosures[]
void ReadEvents(Obj& ev, PortPlan& plan);

// Device ids and enclosure slots taken so far by the population's enclosures and drives.
struct Places {
    std::set<uint16_t> ids;
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> slots;  // (enclosure, slot) -> drive
};
void ReadEnclosure(const json& e, const std::string& path, Population& pop);
void ReadDrive(const json& e, const std::string& path, Population& pop, Places& places);
void ReadVolume(const json& e, const std::string& path, Population& pop, uint8_t volumesPerArray);
void ReadBattery(const json& b, const std::string& path, Battery& x);
// The fabric (after the drives and enclosures it cables) and the two-wire bus.
void ReadExpander(const json& v, const std::string& path, Population& pop);
void ReadLink(const json& v, const std::string& path, Population& pop);
void ReadSwitch(const json& v, const std::string& path, Population& pop, Places& places);
void ReadTwoWire(const json& v, const std::string& path, Population& pop);
void ReadGenerated(const json& v, const std::string& path, Population& pop);
// What the host sees (load_host_disks.cpp).
PartitionTable ReadPartitionTable(const json& v, const std::string& path);
std::shared_ptr<SparseImage> WriteTable(const PartitionTable& t, const std::string& path, uint32_t sectorSize,
                                        uint64_t sectors);
void ReadView(const json& v, const std::string& path, Population& pop);
// `baseDir`: where relative image paths start (the scenario file's directory);
// `pops`: each port's population, to check what a disk shows.
HostDisk ReadHostDisk(const json& v, const std::string& path, const std::string& baseDir,
                      const std::map<uint32_t, std::shared_ptr<const Population>>& pops);

// ---- Positions in the text ----------------------------------------------------------------
// What a walk of the text found wrong: a container nested too deep, or a key
// given twice in one object.
struct TextProblem {
    Pos pos;
    std::string path;  // of the container, or of the object holding the key
    std::string key;   // the key given twice; empty for nesting
    bool duplicate = false;
};


// What a walk of the text found: the first problem, and the position of the
// deepest value on `target`'s path (the document's start without a target).
struct TextFindings {
    std::optional<TextProblem> problem;
    Pos at;
};
// One pass over JSON text that the parser accepted (at least up to where it
// stopped), iterative and bounded by kMaxDepth. Paths are spelt as the loader
// spells them ("ports[1].drives[3].state").
TextFindings WalkText(std::string_view text, const std::string* target);

// "file:line:col: "
std::string Where(std::string_view file, Pos p);
// The position of the 1-based byte `byte`, as the parser counts it.
Pos PosOfByte(std::string_view text, size_t byte);

}  // namespace qx::sim::loader
