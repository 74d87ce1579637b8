// Scenario loader. The document is parsed and checked whole into port
// descriptions first; only a document without a fault touches the system.
#include "qxsim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qx::sim {

namespace {

using nlohmann::json;

// Deeper documents are refused before anything is built from them.
constexpr size_t kMaxDepth = 64;
// User texts echoed into an error line are cut to this many bytes.
constexpr size_t kEchoMax = 64;

// A place in the text as a person counts it: both numbers start at 1, and a column is a character,
// since the code that advances it skips UTF-8 continuation bytes.
struct Pos {
    size_t line = 1, col = 1;
};

// A user text fit for a one-line message: cut (on a character boundary) and
// with control characters replaced.
std::string Clip(std::string_view s, size_t max = kEchoMax) {
    bool cut = false;
    // Cutting starts at byte max and steps back while that byte continues a character. With max 64
    // and a three-byte character at bytes 63 to 65, n goes from 64 to 63 and the whole character
    // is dropped. The "..." is added afterwards, so the result can be three bytes longer than max.
    if (s.size() > max) {
        size_t n = max;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n);
        cut = true;
    }
    std::string out(s);
    // A line break inside a user's key would otherwise split the error over two lines.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return cut ? out + "..." : out;
}

// The root object has an empty path, so its fields get no leading dot. TextWalk spells its
// segments the same way; if the two ever differ, the walk no longer finds the place an error
// belongs to.
std::string JoinKey(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// What a walk of the text found wrong: a container nested too deep, or a key
// given twice in one object.
struct TextProblem {
    // For nesting, the bracket that opens the container one too deep; for a duplicate, the second
    // appearance of the key.
    Pos pos;
    std::string path;  // of the container, or of the object holding the key
    std::string key;   // the key given twice; empty for nesting
    bool duplicate = false;
};

// One pass over JSON text that the parser accepted (at least up to where it
// stopped), iterative and bounded by kMaxDepth. Paths are spelt as the loader
// spells them ("ports[1].drives[3].state"); `at` ends as the position of the
// deepest value on the target's path, so an error names the closest place.
class TextWalk {
public:
    // The whole walk runs inside the constructor, so problem and at are final as soon as the
    // object exists. A null target means that the caller wants problems found but has no path to
    // locate.
    TextWalk(std::string_view text, const std::string* target) : t_(text), target_(target) { Run(); }
    std::optional<TextProblem> problem;
    Pos at;

private:
    // One open container. The stack of these takes the place of recursion, so the depth of the
    // text never uses up the call stack.
    struct Level {
        bool object;
        // Length of path_ when it names this container. Cutting path_ back to it removes whatever
        // child was walked last.
        size_t pathLen;
        bool matched;  // this container is on the target's path
        // Index the next array element will get; objects leave it at 0.
        size_t next = 0;
        // Decoded keys met so far in this object, kept to notice a repeated one.
        std::set<std::string> keys;
    };

    bool End() const { return i_ >= t_.size(); }
    // Moves by one byte and keeps line and column in step with it. It reads t_[i_] without a
    // check, so callers make sure first that the end is not reached.
    void Adv() {
        if (t_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else if ((static_cast<unsigned char>(t_[i_]) & 0xC0) != 0x80) {
            ++col_;
        }
        ++i_;
    }
    void Ws() {
        while (!End() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) Adv();
    }
    // Characters that end a bare token such as a number, true or null.
    static bool Stops(char c) {
        switch (c) {
            case ',': case ']': case '}': case ':': case '"': case ' ': case '\t': case '\r': case '\n': return true;
            default: return false;
        }
    }
    // Reads up to four hex digits and stops early at the end of the text or at another character,
    // because the walk may run into text the parser never got to.
    unsigned Hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4 && !End(); ++k) {
            const char c = t_[i_];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<unsigned>(d);
            Adv();
        }
        return v;
    }
    // Appends one code point as UTF-8. For example 0xE9 is below 0x800 and becomes the bytes C3
    // A9: 0xC0 | 3, then 0x80 | 0x29.
    static void Utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A string, decoded as the parser decodes it, so that keys compare equal.
    std::string Str() {
        std::string s;
        Adv();  // opening quote
        while (!End() && t_[i_] != '"') {
            if (t_[i_] != '\\') {
                s.push_back(t_[i_]);
                Adv();
                continue;
            }
            // The character after a backslash is taken here, so an escaped quote cannot end the
            // loop above.
            Adv();
            if (End()) break;
            const char e = t_[i_];
            Adv();
            switch (e) {
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    unsigned cp = Hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                        Adv();
                        Adv();
                        const unsigned lo = Hex4();
                        if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    Utf8(s, cp);
                    break;
                }
                default: s += e; break;  // \" \\ \/
            }
        }
        // Steps over the closing quote, which is absent if the text ended inside the string.
        if (!End()) Adv();
        return s;
    }
    // Keys are quoted in valid JSON. The bare form serves text beyond the point where the parser
    // stopped; its loop takes at least one byte, so the walk moves on even from a stray colon.
    std::string Key() {
        if (t_[i_] == '"') return Str();
        std::string s;
        do {
            s.push_back(t_[i_]);
            Adv();
        } while (!End() && !Stops(t_[i_]));
        return s;
    }
    // The child about to be walked, spelt `seg` after the current path, is on
    // the target's path when its parent is and the target goes on with it.
    bool OnTarget(bool parentMatched, const std::string& seg) const {
        // A matched parent means path_ already equals the start of the target, so comparing the
        // new segment is enough. The character after it must end a segment: for the target
        // "ports[1].port" the key "ports" matches because '[' follows, while a key "port" at the
        // root does not, because 's' follows.
        if (!parentMatched || !target_) return false;
        const std::string& t = *target_;
        const size_t p = path_.size(), end = p + seg.size();
        if (end > t.size() || t.compare(p, seg.size(), seg) != 0) return false;
        return end == t.size() || t[end] == '.' || t[end] == '[';
    }

    // Alternates between two steps: the outer loop takes the start of one value, the inner loop
    // closes finished containers and reads the key or index of the next value. It ends at the
    // first problem, at the end of the text, or when the outermost value is complete.
    void Run() {
        bool matched = true;  // the document itself is on every path
        for (;;) {
            // A value starts here.
            Ws();
            if (End()) return;
            const Pos here{line_, col_};
            // Overwritten each time the walk gets deeper along the target. If the target names a
            // field that does not exist, at stays on the closest container around it.
            if (matched) at = here;
            const char c = t_[i_];
            if (c == '{' || c == '[') {
                // With 64 containers open, the next opening bracket is the 65th and is reported.
                // DepthGuard draws the line at the same place, so a document refused there is also
                // found here.
                if (stack_.size() >= kMaxDepth) {
                    problem = TextProblem{here, path_, "", false};
                    return;
                }
                // The contents are not walked here. The inner loop below either closes an empty
                // container at once or finds its first child.
                stack_.push_back(Level{c == '{', path_.size(), matched, 0, {}});
                Adv();
            } else if (c == '"') {
                Str();
            } else if (c != ',' && c != ']' && c != '}') {
                // Skips a bare token whole. A separator or closing bracket in place of a value is
                // left alone for the inner loop to consume.
                do Adv();
                while (!End() && !Stops(t_[i_]));
            }
            // Close what is finished, up to the next value.
            for (;;) {
                // The outermost value is finished, and whatever follows it is not looked at.
                if (stack_.empty()) return;
                // This reference dies with pop_back below, which is why that branch continues and
                // fetches the new top of the stack.
                Level& lv = stack_.back();
                Ws();
                if (End()) return;
                const char d = t_[i_];
                if (d == '}' || d == ']') {
                    Adv();
                    // Must come before pop_back, as lv refers to the level being removed.
                    path_.resize(lv.pathLen);
                    stack_.pop_back();
                    continue;
                }
                if (d == ',') {
                    Adv();
                    continue;
                }
                // Drops the segment of the previous sibling. After "ports[0].drives" the level for
                // "ports[0]" has pathLen 8, so the path is "ports[0]" again before ".faults" is
                // appended.
                path_.resize(lv.pathLen);
                std::string seg;
                if (lv.object) {
                    // Taken before Key() moves on, so a repeated key is reported where it begins.
                    const Pos keyPos{line_, col_};
                    std::string key = Key();
                    if (!lv.keys.insert(key).second) {
                        problem = TextProblem{keyPos, path_, key, true};
                        return;
                    }
                    Ws();
                    if (!End() && t_[i_] == ':') Adv();
                    // An empty path gets no dot in front of the key, as in JoinKey.
                    seg = lv.pathLen == 0 ? key : "." + key;
                } else {
                    seg = "[" + std::to_string(lv.next++) + "]";
                }
                // OnTarget uses the length of path_ as the offset of the new segment in the
                // target, so it has to run before the segment is appended. The result is carried
                // into the next turn of the outer loop.
                matched = OnTarget(lv.matched, seg);
                path_ += seg;
                break;
            }
        }
    }

    std::string_view t_;
    const std::string* target_;
    size_t i_ = 0, line_ = 1, col_ = 1;
    std::string path_;
    std::vector<Level> stack_;
};

// Thrown out of the parser's callback. It is not a std::exception, so LoadScenarioText can tell it
// from a syntax error by type alone.
struct TooDeep {};

// Stops the parser at the first container beyond kMaxDepth, before it is built.
bool DepthGuard(int depth, json::parse_event_t event, json&) {
    // The parser counts the outermost container as depth 0, so the 64 containers at depths 0 to 63
    // pass and one at depth 64 is refused. Returning true keeps the value that was just parsed.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxDepth))
        throw TooDeep{};
    return true;
}

// Carries a fault in the content from wherever it is found up to LoadScenarioText, which adds the
// position in the text.
struct FieldError {
    // The exact, uncut path. TextWalk compares it with the text byte by byte, so a shortened key
    // belongs in shown instead.
    std::string path;
    std::string message;
    std::string shown;  // the path as the message spells it; empty: `path`
};

// Never returns, so callers go on after a failed check without an else, and may use a pointer or a
// range they have just tested.
[[noreturn]] void Fail(const std::string& path, const std::string& msg, const std::string& shown = "") {
    throw FieldError{path, msg, shown};
}

// Too big is kept apart from malformed so that the user is told which of the two it was.
enum class TextNumber { Ok, NotANumber, TooBig };

// Decimal, or hexadecimal after "0x": no sign, no blanks.
TextNumber ParseTextNumber(const std::string& s, uint64_t* out) {
    unsigned base = 10;
    size_t i = 0;
    // The size must exceed 2, so a bare "0x" stays decimal and is refused at its 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size()) return TextNumber::NotANumber;
    uint64_t n = 0;
    bool big = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        const unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                  : 99u;
        // Covers both a character that is no digit at all (99) and a hex letter in a decimal text.
        if (d >= base) return TextNumber::NotANumber;
        // Tests for overflow before multiplying: n * base + d fits exactly when n is at most
        // (UINT64_MAX - d) / base. The loop goes on after an overflow, so a very long text with a
        // letter near its end is still called malformed rather than too big.
        if (n > (UINT64_MAX - d) / base)
            big = true;
        else
            n = n * base + d;
    }
    *out = n;
    return big ? TextNumber::TooBig : TextNumber::Ok;
}

// A JSON object being read: every field must be known, so a misspelt field
// is reported instead of silently ignored.
class Obj {
public:
    // Holds a reference, so the parsed document must outlive this object. The intended order is to
    // read the fields, which notes each key asked for, and then to call Done(), which refuses the
    // rest.
    Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
        if (!j_.is_object()) Fail(path_, "expected an object");
    }
    ~Obj() = default;
    const std::string& Path() const { return path_; }
    std::string Sub(const char* key) const { return JoinKey(path_, key); }

    const json* Get(const char* key) {
        // Noted even when the field is absent or turns out wrong. A field that is never asked for
        // by name counts as unknown in Done().
        seen_.insert(key);
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& Need(const char* key) {
        // A missing field has no place in the text, so the error points at the object that should
        // hold it.
        const json* v = Get(key);
        if (!v) Fail(path_, std::string("missing field \"") + key + "\"");
        return *v;
    }
    void Done() const {
        // Has to run after the last Get for this object, or a valid field read later is refused.
        // The full key locates the error and the clipped one is printed.
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!seen_.count(it.key())) Fail(JoinKey(path_, it.key()), "unknown field", JoinKey(path_, Clip(it.key())));
    }

    // The limit applies to a value from the document; the default is returned as it is.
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
        // The length is measured in bytes of UTF-8.
        if (s.size() > maxLen) Fail(Sub(key), "text longer than " + std::to_string(maxLen) + " characters");
        return s;
    }

    // Numbers may also be written as texts, "0x5000C500A1B2C3D4" or "1234".
    static uint64_t ToUInt(const json& v, const std::string& path, uint64_t max) {
        uint64_t n = 0;
        // Must be asked first, because is_number_integer() is true for unsigned numbers as well.
        // What reaches the second test is a negative number. Fractions and exponent forms such as
        // 1e3 are stored as floating point and fall through to the last branch.
        if (v.is_number_unsigned()) {
            n = v.get<uint64_t>();
        } else if (v.is_number_integer()) {
            Fail(path, "expected a number of at least 0");
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            // Fail does not return, so the two error cases do not run into one another.
            switch (ParseTextNumber(s, &n)) {
                case TextNumber::Ok: break;
                case TextNumber::NotANumber: Fail(path, "\"" + Clip(s) + "\" is not a number");
                case TextNumber::TooBig: Fail(path, "\"" + Clip(s) + "\" is above the limit " + std::to_string(max));
            }
        } else {
            Fail(path, "expected a number");
        }
        // Applies to numbers and texts alike. Callers cast the result to a narrower type, and this
        // limit is what keeps the cast from losing bits: with max 255, a 256 is refused here
        // instead of becoming 0.
        if (n > max) Fail(path, std::to_string(n) + " is above the limit " + std::to_string(max));
        return n;
    }

private:
    const json& j_;
    std::string path_;
    std::set<std::string> seen_;
};

// Calls f with each element and its path, spelt like "ports[1]", in document order. A missing list
// counts as empty, so a caller that requires the list has to test for it itself.
template <typename F>
void EachOf(Obj& o, const char* key, F&& f) {
    const json* a = o.Get(key);
    if (!a) return;
    if (!a->is_array()) Fail(o.Sub(key), "expected a list");
    for (size_t i = 0; i < a->size(); ++i) f((*a)[i], o.Sub(key) + "[" + std::to_string(i) + "]");
}

uint64_t Named(const json& v, const std::string& path, const std::map<std::string, uint64_t>& names,
               uint64_t max, const char* what) {
    // A text has to be one of the names: a number written as a text is refused here, unlike in
    // ToUInt. A plain JSON number is accepted as the raw code, up to max.
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (auto it = names.find(s); it != names.end()) return it->second;
        std::string known;
        // The map is sorted, so the known names are listed alphabetically.
        for (const auto& [k, n] : names) known += (known.empty() ? "" : ", ") + k;
        Fail(path, "unknown " + std::string(what) + " \"" + Clip(s) + "\" (known: " + known + ")");
    }
    return Obj::ToUInt(v, path, max);
}

const std::map<std::string, uint64_t> kDriveStates = {
    {"unconfigured-good", QX_PD_STATE_UNCONFIGURED_GOOD}, {"unconfigured-bad", QX_PD_STATE_UNCONFIGURED_BAD},
    {"hot-spare", QX_PD_STATE_HOT_SPARE}, {"offline", QX_PD_STATE_OFFLINE}, {"failed", QX_PD_STATE_FAILED},
    {"rebuild", QX_PD_STATE_REBUILD}, {"online", QX_PD_STATE_ONLINE}};
const std::map<std::string, uint64_t> kVolumeStates = {
    {"offline", QX_LD_STATE_OFFLINE}, {"partially-degraded", QX_LD_STATE_PARTIALLY_DEGRADED},
    {"degraded", QX_LD_STATE_DEGRADED}, {"optimal", QX_LD_STATE_OPTIMAL}};
const std::map<std::string, uint64_t> kInterfaces = {
    {"sas", QX_PD_INTF_SAS}, {"sata", QX_PD_INTF_SATA}, {"nvme", QX_PD_INTF_NVME}};
const std::map<std::string, uint64_t> kMedia = {{"hdd", 0}, {"ssd", 1}};
// These are bit masks rather than codes, so several activities can be combined with OR.
const std::map<std::string, uint64_t> kActivities = {
    {"check", 1u << QX_LD_ACT_CHECK_BIT}, {"background-init", 1u << QX_LD_ACT_BGI_BIT},
    {"init", 1u << QX_LD_ACT_INIT_BIT}, {"reconstruction", 1u << QX_LD_ACT_RECON_BIT}};
const std::map<std::string, uint64_t> kOpenErrors = {
    {"access-denied", kErrAccessDenied}, {"not-found", kErrFileNotFound}, {"busy", kErrBusy},
    {"no-resources", kErrNoSystemResources}};

// "960GB", "3.84TB" (powers of ten), "512GiB", "8TiB", or a block count.
uint64_t SizeInBlocks(const json& v, const std::string& path, uint32_t blockSize) {
    // A number, or a text without one of the units below, is already a count of blocks.
    if (!v.is_string()) return Obj::ToUInt(v, path, UINT64_MAX / 2);
    const std::string s = v.get<std::string>();
    static const std::pair<const char*, double> kUnits[] = {
        {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"TB", 1e12}, {"GB", 1e9}, {"MB", 1e6}};
    for (const auto& [unit, scale] : kUnits) {
        const std::string u = unit;
        // The text must be longer than its unit, so num has at least one character and front() and
        // back() may be used on it.
        if (s.size() > u.size() && s.compare(s.size() - u.size(), u.size(), u) == 0) {
            const std::string num = s.substr(0, s.size() - u.size());
            // Digits with at most one decimal point inside: no sign, blank or exponent.
            const bool shaped = std::isdigit(static_cast<unsigned char>(num.front())) &&
                                std::isdigit(static_cast<unsigned char>(num.back())) &&
                                std::count(num.begin(), num.end(), '.') <= 1 &&
                                std::all_of(num.begin(), num.end(), [](char c) {
                                    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
                                });
            // strtod alone would also take forms such as "inf", "1e3" or "0x10"; the shape test
            // keeps them out.
            const double d = shaped ? std::strtod(num.c_str(), nullptr) : 0;
            // The comparison refuses zero. The upper bound of a million units keeps the result far
            // inside 64 bits: a million TiB in blocks of 512 bytes is about 2.1e15.
            if (!shaped || !(d > 0) || d > 1e6) Fail(path, "\"" + Clip(s) + "\" is not a size");
            // Rounds down to whole blocks. "960GB" with 512-byte blocks gives 960e9 / 512 =
            // 1875000000, while "1MB" with 4096-byte blocks gives 244 and drops the remainder.
            return static_cast<uint64_t>(d * scale / blockSize);
        }
    }
    return Obj::ToUInt(v, path, UINT64_MAX / 2);
}

// What one entry of "ports" asks for, already checked. Changes to the controller are kept as
// functions, because the controller they act on is built after the whole document has passed.
struct PortPlan {
    uint32_t port = 0;
    // Empty for a port without an adapter, which ReadPort accepts together with an open error.
    std::optional<Controller::Kind> kind;
    uint8_t target = 0x40;
    // An absent list leaves the buses of a new controller as they are; a list that is given, even
    // an empty one, is handed to it.
    std::optional<std::vector<Bus>> buses;
    uint32_t openError = 0;
    // Run in the order they were added: address, sort key and driver texts first, then firmware
    // fields, then the population.
    std::vector<std::function<void(Controller&)>> edits;
    std::vector<Fault> faults;
    uint8_t volumesPerArray = kDefaultVolumesPerArray;  // as the firmware counts it, never 0
};

// Turns the "inquiry" list into buses, keeping the order of the buses and of the entries on each.
std::vector<Bus> ReadBuses(const json& v, const std::string& path) {
    if (!v.is_array()) Fail(path, "expected a list of buses");
    if (v.size() > kMaxBuses) Fail(path, std::to_string(v.size()) + " buses: at most " + std::to_string(kMaxBuses));
    std::vector<Bus> buses;
    for (size_t i = 0; i < v.size(); ++i) {
        Obj b(v[i], path + "[" + std::to_string(i) + "]");
        Bus bus;
        bus.initiatorId = static_cast<uint8_t>(b.UInt("initiatorId", 255, 7));
        // The count is tested before the entries are read, so an oversized list is reported as
        // such and not by a fault in one of its entries. Anything that is not a list is left for
        // EachOf to refuse.
        if (const json* e = b.Get("entries"); e && e->is_array() && e->size() > kMaxBusEntries)
            Fail(b.Sub("entries"), std::to_string(e->size()) + " entries: at most " + std::to_string(kMaxBusEntries) +
                                       " on a bus");
        EachOf(b, "entries", [&](const json& e, const std::string& p) {
            Obj o(e, p);
            InquiryEntry en = InquiryEntry::At(static_cast<uint8_t>(o.NeedUInt("path", 255)),
                                               static_cast<uint8_t>(o.NeedUInt("target", 255)),
                                               static_cast<uint8_t>(o.UInt("lun", 255, 0)));
            en.claimed = o.Bool("claimed", false);
            o.Done();
            bus.entries.push_back(en);
        });
        b.Done();
        buses.push_back(std::move(bus));
    }
    return buses;
}

// Checks the "controller" object and turns each field that is present into a function on the
// firmware state. Absent fields add nothing, so the firmware's own defaults stay. It also sets
// plan.volumesPerArray, which ReadPopulation needs later.
void ReadController(Obj& c, PortPlan& plan) {
    std::vector<std::function<void(FirmwareState&)>> fw;
    auto text = [&](const char* key, size_t max, FirmwareState& (FirmwareState::*set)(std::string_view)) {
        if (c.Get(key)) {
            // The value is read and checked now and captured by copy, so the function can no
            // longer fail on the document when it runs.
            std::string s = c.Str(key, "", max);
            fw.push_back([s, set](FirmwareState& f) { (f.*set)(s); });
        }
    };
    text("productName", QX_CI_LEN_PRODUCT_NAME - 1, &FirmwareState::SetProductName);
    text("serial", QX_CI_LEN_SERIAL - 1, &FirmwareState::SetSerialNumber);
    text("packageVersion", QX_CI_LEN_PACKAGE_VERSION - 1, &FirmwareState::SetPackageVersion);
    text("firmwareVersion", QX_CI_IMAGE_LEN_VERSION, &FirmwareState::SetFirmwareVersion);
    std::vector<std::pair<std::string, std::string>> images;
    EachOf(c, "imageComponents", [&](const json& e, const std::string& p) {
        Obj o(e, p);
        images.emplace_back(o.Str("name", "", QX_CI_IMAGE_LEN_NAME), o.Str("version", "", QX_CI_IMAGE_LEN_VERSION));
        if (images.back().first.empty()) Fail(p, "missing field \"name\"");
        o.Done();
    });
    // One place is counted as taken besides the listed components, so a document may name one
    // fewer than the maximum.
    if (images.size() + 1 > FirmwareState::kMaxImageComponents)
        Fail(c.Sub("imageComponents"), "more than " + std::to_string(FirmwareState::kMaxImageComponents - 1) +
                                            " components");
    auto u32 = [&](const char* key, size_t off) {
        if (c.Get(key)) {
            uint32_t v = static_cast<uint32_t>(c.UInt(key, UINT32_MAX, 0));
            fw.push_back([v, off](FirmwareState& f) { f.SetU32(off, v); });
        }
    };
    u32("capabilities1504", QX_CI_OFF_CAPS_1504);
    u32("supportFlags", QX_CI_OFF_SUPPORT_FLAGS);
    u32("pdOpFlags", QX_CI_OFF_PD_OP_FLAGS);
    auto flag = [&](const char* key, std::function<void(FirmwareState&, bool)> set) {
        // Presence decides, not the value: an explicit false is also passed on and switches the
        // feature off.
        if (c.Get(key)) {
            bool on = c.Bool(key, false);
            fw.push_back([on, set](FirmwareState& f) { set(f, on); });
        }
    };
    flag("extMailbox", [](FirmwareState& f, bool on) { f.SetExtMailboxSupport(on); });
    flag("extLdAllowedOps", [](FirmwareState& f, bool on) { f.SetExtLdAllowedOps(on); });
    flag("enclosureEnumeration", [](FirmwareState& f, bool on) { f.SetEnclosureEnumeration(on); });
    flag("views", [](FirmwareState& f, bool on) { f.SetViewSupport(on); });
    flag("pcieTopology", [](FirmwareState& f, bool on) { f.SetPcieTopology(on); });
    if (c.Get("volumesPerArray")) {
        uint8_t n = static_cast<uint8_t>(c.UInt("volumesPerArray", 255, kDefaultVolumesPerArray));
        fw.push_back([n](FirmwareState& f) { f.SetVolumesPerArray(n); });
        // The firmware gets the number as written, including 0, while the plan replaces 0 by the
        // default so that CheckPlacement compares against the limit in force.
        plan.volumesPerArray = n ? n : kDefaultVolumesPerArray;
    }
    if (c.Get("memoryMB")) {
        uint16_t n = static_cast<uint16_t>(c.UInt("memoryMB", 65535, 0));
        fw.push_back([n](FirmwareState& f) { f.SetU16(QX_CI_OFF_MEMORY_MB, n); });
    }
    if (c.Get("portCount")) {
        uint8_t n = static_cast<uint8_t>(c.UInt("portCount", 255, 0));
        fw.push_back([n](FirmwareState& f) { f.SetU8(QX_CI_OFF_PORT_COUNT, n); });
    }
    c.Done();
    // All firmware edits travel as one entry of the plan. The functions own copies of their values
    // and refer to nothing in this call.
    plan.edits.push_back([fw = std::move(fw), images](Controller& ctl) {
        FirmwareState& f = ctl.Firmware();
        // Image components are added first, in document order, and the single fields are set after
        // them.
        for (const auto& [n, v] : images) f.AddImageComponent(n, v);
        for (const auto& e : fw) e(f);
    });
}

// The volume just added must fit beside those before it: its drives in no
// other array, room for it on its arrays, and a size that fits 64 bits.
void CheckPlacement(const Population& pop, const Obj& o, uint8_t volumesPerArray) {
    // The caller appends the volume before calling, so it is the last one. Earlier volumes have
    // passed this same check, and a fault found now is therefore due to this one.
    const Volume& v = pop.volumes.back();
    const std::string dpath = o.Sub("drives");
    // Computed afresh with the new volume included, so the checks below see the arrays as they
    // would really be.
    const ArrayLayout layout = pop.Layout();
    std::map<uint16_t, uint16_t> arrayOf;
    for (const auto& a : layout.arrays) {
        for (const auto& m : a.members) {
            // The insertion fails when the drive was already met in a different array. With one
            // volume on drives 1 and 2 and the new one on 2 and 3, drive 2 belongs to two arrays.
            if (arrayOf.emplace(m.deviceId, a.ref).second) continue;
            // Finds the drive in the new volume's list so that the error points at that element,
            // drives[0] in a list of 2 and 3.
            const size_t i = static_cast<size_t>(std::find(v.drives.begin(), v.drives.end(), m.deviceId) - v.drives.begin());
            Fail(dpath + "[" + std::to_string(i) + "]",
                 "drive " + std::to_string(m.deviceId) +
                     " is in another array already (volumes sharing an array list the same drives in the same order)");
        }
    }
    // Counts spans per array. A volume lists a drive at most once, so its spans lie on different
    // arrays and the count equals the number of volumes there.
    std::map<uint16_t, size_t> volumesOn;
    for (const auto& [target, spans] : layout.spans)
        for (const auto& sp : spans) ++volumesOn[sp.arrayRef];
    const auto& mine = layout.spans.at(v.targetId);
    for (const auto& sp : mine) {
        if (volumesOn[sp.arrayRef] > volumesPerArray)
            Fail(dpath, "more than " + std::to_string(volumesPerArray) + " volumes on one array (controller.volumesPerArray)");
        const uint64_t left = sp.blocks;  // what the array had left for this volume
        // A blocksPerDrive of 0 means no fixed size was asked for, so the volume is then refused
        // just when nothing is left at all.
        if (v.blocksPerDrive && left < v.blocksPerDrive)
            Fail(o.Sub("blocksPerDrive"), std::to_string(v.blocksPerDrive) + " blocks per drive, but the array has " +
                                              std::to_string(left) + " left");
        if (left == 0) Fail(o.Path(), "no room left on the array for this volume");
    }
    // VolumeSize reports a size beyond 64 bits as UINT64_MAX.
    if (pop.VolumeSize(v, layout) == UINT64_MAX) Fail(o.Path(), "the volume's size in blocks does not fit 64 bits");
}

// Reads enclosures, then drives, then volumes. The order matters: a drive looks up its enclosure
// and a volume looks up its drives among those already read, wherever the lists stand in the
// document. The caller calls Done() on p.
void ReadPopulation(Obj& p, PortPlan& plan, Controller::Kind kind) {
    // Shared, so the function stored in the plan can be copied without copying the population.
    auto pop = std::make_shared<Population>();
    EachOf(p, "enclosures", [&](const json& e, const std::string& path) {
        Obj o(e, path);
        Enclosure x;
        // The limit leaves out 0xFFFF, here and wherever a device id is read below.
        x.deviceId = static_cast<uint16_t>(o.NeedUInt("deviceId", 0xFFFE));
        x.slots = static_cast<uint8_t>(o.UInt("slots", 255, 8));
        x.powerSupplies = static_cast<uint8_t>(o.UInt("powerSupplies", 255, 2));
        x.fans = static_cast<uint8_t>(o.UInt("fans", 255, 3));
        x.tempSensors = static_cast<uint8_t>(o.UInt("temperatureSensors", 255, 2));
        x.alarms = static_cast<uint8_t>(o.UInt("alarms", 255, 1));
        x.esms = static_cast<uint8_t>(o.UInt("controllers", 255, 1));
        x.vendor = o.Str("vendor", "QXSIM", QX_ENCL_LEN_VENDOR);
        x.product = o.Str("product", "Backplane", QX_ENCL_LEN_PRODUCT);
        x.revision = o.Str("revision", "0100", QX_ENCL_LEN_REVISION);
        x.sasAddress = o.UInt("sasAddress", UINT64_MAX, 0);
        o.Done();
        if (pop->FindEnclosure(x.deviceId)) Fail(path + ".deviceId", "device id used twice");
        if (pop->enclosures.size() >= QX_ENCL_LIST_MAX) Fail(path, "more than 32 enclosures");
        pop->enclosures.push_back(x);
    });
    // Enclosures and drives share one range of device ids, so the set starts with the enclosures
    // and a drive cannot reuse one of theirs.
    std::set<uint16_t> ids;
    for (const auto& e : pop->enclosures) ids.insert(e.deviceId);
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> slots;  // (enclosure, slot) -> drive
    EachOf(p, "drives", [&](const json& e, const std::string& path) {
        Obj o(e, path);
        Drive d;
        d.deviceId = static_cast<uint16_t>(o.NeedUInt("deviceId", 0xFFFE));
        if (!ids.insert(d.deviceId).second) Fail(path + ".deviceId", "device id used twice");
        d.seqNum = static_cast<uint16_t>(o.UInt("seqNum", 0xFFFF, 1));
        if (const json* s = o.Get("state")) {
            d.state = static_cast<uint16_t>(Named(*s, o.Sub("state"), kDriveStates, 0xFFFF, "drive state"));
            // Only codes the firmware itself would set (as 0x02030100 checks them).
            if (!IsKnownDriveState(d.state))
                Fail(o.Sub("state"), "drive state code " + std::to_string(d.state) +
                                         " is not one the firmware knows (0, 1, 2, 16, 17, 20, 24)");
        }
        // Read before the sizes, which are converted with it: "960GB" is 1875000000 blocks of 512
        // bytes but 234375000 blocks of 4096.
        d.blockSize = static_cast<uint16_t>(o.UInt("blockSize", 4096, 512));
        if (d.blockSize != 512 && d.blockSize != 4096) Fail(o.Sub("blockSize"), "expected 512 or 4096");
        d.rawSize = SizeInBlocks(o.Need("size"), o.Sub("size"), d.blockSize);
        if (d.rawSize == 0) Fail(o.Sub("size"), "a drive holds at least one block");
        if (o.Get("coercedSize")) {
            d.coercedSize = SizeInBlocks(*o.Get("coercedSize"), o.Sub("coercedSize"), d.blockSize);
            // Both sizes are in blocks of this drive, so they can be compared directly.
            if (d.coercedSize > d.rawSize)
                Fail(o.Sub("coercedSize"), std::to_string(d.coercedSize) + " blocks, more than the drive's size of " +
                                               std::to_string(d.rawSize));
        }
        if (const json* en = o.Get("enclosure")) {
            d.enclDeviceId = static_cast<uint16_t>(Obj::ToUInt(*en, o.Sub("enclosure"), 0xFFFE));
            const Enclosure* x = pop->FindEnclosure(d.enclDeviceId);
            if (!x) Fail(o.Sub("enclosure"), "no enclosure with device id " + std::to_string(d.enclDeviceId));
            d.slot = static_cast<uint8_t>(o.UInt("slot", 255, 0));
            // Slots count from 0, so an enclosure with 8 slots takes 0 to 7.
            if (d.slot >= x->slots) Fail(o.Sub("slot"), "the enclosure has " + std::to_string(x->slots) + " slots");
            // When the slot is taken, emplace returns the existing entry, and the message names
            // the drive that holds it.
            if (auto [it, fresh] = slots.emplace(std::pair{d.enclDeviceId, d.slot}, d.deviceId); !fresh)
                Fail(o.Sub("slot"), "slot " + std::to_string(d.slot) + " of enclosure " + std::to_string(d.enclDeviceId) +
                                        " already holds drive " + std::to_string(it->second));
        } else {
            // Without an enclosure the slot is just a number: it has no upper bound but 255, and
            // two such drives may share it.
            d.slot = static_cast<uint8_t>(o.UInt("slot", 255, 0));
        }
        if (const json* a = o.Get("sasAddress")) {
            // One address sets the first port; a list sets one or two ports in order.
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
        o.Done();
        if (pop->drives.size() >= QX_PD_LIST_MAX) Fail(path, "more than 256 drives");
        pop->drives.push_back(d);
    });
    EachOf(p, "volumes", [&](const json& e, const std::string& path) {
        Obj o(e, path);
        Volume v;
        v.targetId = static_cast<uint8_t>(o.NeedUInt("targetId", 255));
        if (pop->FindVolume(v.targetId)) Fail(o.Sub("targetId"), "target id used twice");
        v.seqNum = static_cast<uint16_t>(o.UInt("seqNum", 0xFFFF, 1));
        v.raidLevel = static_cast<uint8_t>(o.NeedUInt("raidLevel", 255));
        if (!SupportedRaidLevel(v.raidLevel))
            Fail(o.Sub("raidLevel"), "expected 0, 1, 5 or 6 (spans make 10, 50, 60)");
        v.spanCount = static_cast<uint8_t>(o.UInt("spans", QX_LDCFG_SPANS_MAX, 1));
        // A zero here would become a division by zero further down, where the drives are split
        // into spans.
        if (v.spanCount == 0) Fail(o.Sub("spans"), "at least one span");
        v.stripeSizeExp = static_cast<uint8_t>(o.UInt("stripeSizeExp", 31, 7));
        if (const json* s = o.Get("state")) v.state = static_cast<uint8_t>(Named(*s, o.Sub("state"), kVolumeStates, 255, "volume state"));
        if (const json* a = o.Get("activity")) {
            // A list combines its activities into one mask, while a single name or number sets the
            // mask directly.
            if (a->is_array()) {
                for (size_t i = 0; i < a->size(); ++i)
                    v.activity |= static_cast<uint32_t>(Named((*a)[i], o.Sub("activity") + "[" + std::to_string(i) + "]", kActivities, UINT32_MAX, "activity"));
            } else {
                v.activity = static_cast<uint32_t>(Named(*a, o.Sub("activity"), kActivities, UINT32_MAX, "activity"));
            }
        }
        v.progress = static_cast<uint16_t>(o.UInt("progress", 1000, 0));
        v.kind = static_cast<uint8_t>(o.UInt("kind", 255, 0));
        v.hidden = o.Bool("hidden", false);
        v.notPresented = o.Bool("notPresented", false);
        v.sscd = o.Bool("cache", false);
        v.name = o.Str("name", "", QX_LD_INFO_LEN_NAME);
        if (o.Get("blocksPerDrive")) v.blocksPerDrive = o.UInt("blocksPerDrive", UINT64_MAX / 2, 0);
        const std::string dpath = o.Sub("drives");
        const json& dl = o.Need("drives");
        if (!dl.is_array() || dl.empty()) Fail(dpath, "expected a list of drive device ids");
        for (size_t i = 0; i < dl.size(); ++i) {
            const std::string ip = dpath + "[" + std::to_string(i) + "]";
            uint16_t id = static_cast<uint16_t>(Obj::ToUInt(dl[i], ip, 0xFFFE));
            const Drive* member = pop->FindDrive(id);
            if (!member) Fail(ip, "no drive with device id " + std::to_string(id));
            // A drive repeated inside one volume would count twice towards the span size and
            // confuse the count of volumes per array in CheckPlacement.
            if (std::count(v.drives.begin(), v.drives.end(), id)) Fail(ip, "drive listed twice");
            const uint16_t st = member->state;
            // Drives in these three states are not part of an array, so a volume that lists one
            // would contradict the drive's own state.
            if (st == QX_PD_STATE_UNCONFIGURED_GOOD || st == QX_PD_STATE_UNCONFIGURED_BAD || st == QX_PD_STATE_HOT_SPARE)
                Fail(ip, "drive " + std::to_string(id) + (st == QX_PD_STATE_HOT_SPARE ? " is a hot spare" : " is unconfigured") +
                             ": a volume's drives are online, offline, failed or rebuilding");
            v.drives.push_back(id);
        }
        // Drives are divided into spans of equal size: 4 drives in 2 spans make 2 per span, and 5
        // are refused.
        if (v.drives.size() % v.spanCount) Fail(dpath, "the drives do not split evenly into the spans");
        const size_t per = v.drives.size() / v.spanCount;
        const size_t least = MinDrivesPerSpan(v.raidLevel);
        // The minimum depends on the RAID level and applies to one span, not to the volume as a
        // whole.
        if (per < least || per > QX_ARRAY_MEMBERS_MAX)
            Fail(dpath, "RAID " + std::to_string(v.raidLevel) + " needs " + std::to_string(least) + " to 32 drives per span");
        o.Done();
        // Added before CheckPlacement, which looks at the last volume. If that check throws, the
        // whole population is dropped, so nothing has to be undone.
        pop->volumes.push_back(v);
        CheckPlacement(*pop, o, plan.volumesPerArray);
    });
    // Runs once, after the last volume has been added and checked.
    pop->Place();
    if (const json* b = p.Get("battery")) {
        // Needs the kind from the port entry, which is why it is passed in.
        if (kind != Controller::Kind::HardwareRaid) Fail(p.Sub("battery"), "only a hardware-RAID controller carries a battery");
        Obj o(*b, p.Sub("battery"));
        Battery& x = pop->battery;
        x.present = true;
        x.type = static_cast<uint8_t>(o.UInt("type", 255, 1));
        x.voltageMv = static_cast<uint16_t>(o.UInt("voltageMv", 65535, 4100));
        x.temperature = static_cast<uint16_t>(o.UInt("temperature", 200, 28));
        x.chargePercent = static_cast<uint8_t>(o.UInt("chargePercent", 100, 100));
        x.capacityMah = static_cast<uint16_t>(o.UInt("capacityMah", 65535, 1200));
        // Derived, not read: a capacity of 1200 at 50 percent leaves 600. The product is formed as
        // int, and 65535 * 100 fits easily.
        x.remainingMah = static_cast<uint16_t>(x.capacityMah * x.chargePercent / 100);
        x.cycleCount = static_cast<uint16_t>(o.UInt("cycles", 65535, 12));
        x.designMah = static_cast<uint16_t>(o.UInt("designCapacityMah", 65535, 0));
        x.status = static_cast<uint32_t>(o.UInt("status", UINT32_MAX, 0));
        // The two flags add their bits to a status given as a number and never clear one.
        if (o.Bool("charging", false)) x.status |= 1u << QX_BBU_STATUS_CHARGING_BIT;
        if (o.Bool("replace", false)) x.status |= 1u << QX_BBU_STATUS_REPLACE_BIT;
        // Follows the final status, so it must stay below the flags: the charging bit counts
        // whether it came from "status" or from "charging".
        x.currentMa = (x.status & (1u << QX_BBU_STATUS_CHARGING_BIT)) ? 350 : 0;
        x.name = o.Str("name", "", QX_BBU_LEN_NAME);
        x.serial = o.Str("serial", "", QX_BBU_LEN_SERIAL);
        o.Done();
    }
    // Replaces the controller's whole model with a copy of the population that was checked.
    plan.edits.push_back([pop](Controller& c) { c.Firmware().Model() = *pop; });
}

// Reads one entry of "faults" and checks that its value makes sense for its kind.
Fault ReadFault(const json& v, const std::string& path) {
    static const std::map<std::string, uint64_t> kKinds = {
        {"ioctlError", 0}, {"returnCode", 1}, {"incomplete", 2}, {"firmwareStatus", 3}, {"returnedLength", 4}};
    Obj o(v, path);
    // A number from 0 to 4 is accepted as well as a name, and either way k is a valid index into
    // kMap.
    const uint64_t k = Named(o.Need("kind"), o.Sub("kind"), kKinds, 4, "fault kind");
    // The order must match the numbers in kKinds, as k from there selects the entry here.
    static const Fault::Kind kMap[] = {Fault::Kind::IoctlError, Fault::Kind::ReturnCode, Fault::Kind::Incomplete,
                                       Fault::Kind::FirmwareStatus, Fault::Kind::ReturnedLength};
    Fault f = Fault::Make(kMap[k], 0);
    // Every kind but "incomplete" needs its value, and 0 would turn an
    // error, a busy return code or a refusal into a success.
    const json* value = o.Get("value");
    if (f.kind == Fault::Kind::Incomplete) {
        if (value) Fail(o.Sub("value"), "an incomplete fault takes no value");
    } else {
        if (!value) Fail(path, "missing field \"value\"");
        // A firmware status (k == 3) is limited to one byte; the other values use the full 32
        // bits.
        f.value = static_cast<uint32_t>(Obj::ToUInt(*value, o.Sub("value"), k == 3 ? 255 : UINT32_MAX));
        // A returned length of 0 is a real fault, so it is the one kind for which zero is allowed.
        if (f.value == 0 && f.kind != Fault::Kind::ReturnedLength)
            Fail(o.Sub("value"), f.kind == Fault::Kind::IoctlError ? "0 is no error: the call would fail without one"
                                                                   : "0 means success: the fault would change nothing");
    }
    if (const json* t = o.Get("times")) {
        // Tested before ToUInt, which refuses negative numbers; -1 is the single negative value
        // allowed here.
        if (t->is_number_integer() && t->get<int64_t>() == -1) {
            f.times = -1;
        } else {
            f.times = static_cast<int>(Obj::ToUInt(*t, o.Sub("times"), 1000000));
            if (f.times == 0) Fail(o.Sub("times"), "0 uses: leave the fault out");
        }
    }
    // Set when given and otherwise left as Fault::Make made it.
    if (o.Get("opcode")) f.opcode = static_cast<uint32_t>(o.UInt("opcode", UINT32_MAX, 0));
    if (o.Get("frameCommand")) f.frameCommand = static_cast<uint8_t>(o.UInt("frameCommand", 255, 0));
    o.Done();
    return f;
}

// Reads one entry of "ports" into a plan. Nothing is built here, and any fault leaves through
// Fail.
PortPlan ReadPort(const json& v, const std::string& path) {
    Obj o(v, path);
    PortPlan s;
    // Ports count from 0, so the highest one is kMaxPorts - 1.
    s.port = static_cast<uint32_t>(o.NeedUInt("port", kMaxPorts - 1));
    // Read before "class", because a nonzero open error is what makes a missing class acceptable.
    if (const json* e = o.Get("openError")) s.openError = static_cast<uint32_t>(Named(*e, o.Sub("openError"), kOpenErrors, UINT32_MAX, "open error"));
    if (const json* c = o.Get("class")) {
        static const std::map<std::string, uint64_t> kClasses = {{"hardware", 0}, {"software", 1}, {"foreign", 2}};
        // Named would also take a number from 0 to 2, so anything but a text is refused first.
        if (!c->is_string()) Fail(o.Sub("class"), "expected \"hardware\", \"software\" or \"foreign\"");
        static const Controller::Kind kKinds[] = {Controller::Kind::HardwareRaid, Controller::Kind::SoftwareRaid,
                                                  Controller::Kind::Foreign};
        s.kind = kKinds[Named(*c, o.Sub("class"), kClasses, 2, "class")];
    } else if (!s.openError) {
        Fail(path, "missing field \"class\" (a port without an adapter only makes sense with \"openError\")");
    }
    s.target = static_cast<uint8_t>(o.UInt("target", 255, 0x40));
    if (s.target != 0x40 && s.target != 0xFE) Fail(o.Sub("target"), "expected 64 or 254");
    if (const json* b = o.Get("inquiry")) s.buses = ReadBuses(*b, o.Sub("inquiry"));
    if (const json* pci = o.Get("pci")) {
        Obj p(*pci, o.Sub("pci"));
        uint32_t bus = static_cast<uint32_t>(p.NeedUInt("bus", 255));
        uint32_t dev = static_cast<uint32_t>(p.UInt("device", 31, 0));
        uint32_t fn = static_cast<uint32_t>(p.UInt("function", 7, 0));
        p.Done();
        // Captures the three numbers by value, as the function runs after this call has returned.
        s.edits.push_back([=](Controller& c) { c.Pci(bus, dev, fn); });
    }
    if (o.Get("sortKey")) {
        uint32_t key = static_cast<uint32_t>(o.UInt("sortKey", UINT32_MAX, 0));
        s.edits.push_back([key](Controller& c) { c.SortKey(key); });
    }
    if (const json* d = o.Get("driver")) {
        Obj p(*d, o.Sub("driver"));
        // Each text leaves room for its terminator.
        std::string os = p.Str("osName", "Windows", kDrvOsNameLen - 1),
                    osv = p.Str("osVersion", "10.0.20348", kDrvOsVersionLen - 1);
        std::string name = p.Str("name", "", kDrvNameLen - 1), ver = p.Str("version", "", kDrvVersionLen - 1);
        p.Done();
        s.edits.push_back([=](Controller& c) { c.DriverInfo(os, osv, name, ver); });
    }
    // A port without an adapter is treated like a foreign one here, so it cannot have a controller
    // or population either.
    const Controller::Kind kind = s.kind.value_or(Controller::Kind::Foreign);
    // Must come before the population: ReadController sets the number of volumes per array that
    // CheckPlacement compares with.
    if (const json* c = o.Get("controller")) {
        if (kind == Controller::Kind::Foreign) Fail(o.Sub("controller"), "a foreign adapter has no firmware to describe");
        Obj co(*c, o.Sub("controller"));
        ReadController(co, s);
    }
    if (const json* pop = o.Get("population")) {
        if (kind == Controller::Kind::Foreign) Fail(o.Sub("population"), "a foreign adapter has no firmware to describe");
        Obj po(*pop, o.Sub("population"));
        ReadPopulation(po, s, kind);
        po.Done();
    }
    // Faults need no class, so a port that carries nothing but an open error may have them too.
    EachOf(o, "faults", [&](const json& f, const std::string& p) { s.faults.push_back(ReadFault(f, p)); });
    // These fields have been read by now, but without a controller their edits would never run, so
    // the document is refused rather than have them ignored.
    if (!s.kind && (o.Get("pci") || o.Get("driver") || o.Get("sortKey") || o.Get("inquiry")))
        Fail(path, "adapter fields on a port without \"class\"");
    o.Done();
    return s;
}

// The prefix of an error line, "file:line:column: ", a form many editors can jump to.
std::string Where(std::string_view file, Pos p) {
    return std::string(file) + ":" + std::to_string(p.line) + ":" + std::to_string(p.col) + ": ";
}

Pos PosOfByte(std::string_view text, size_t byte) {
    Pos p;
    for (size_t i = 0; i < text.size() && i + 1 < byte; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.col = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.col;
        }
    }
    return p;
}

}  // namespace

// Goes from text to installed ports in steps: parse with the depth limit, walk for repeated keys,
// read into port plans, build the controllers, then replace. Any failure before the last step
// returns false with one line in error and sys unchanged.
bool LoadScenarioText(System& sys, std::string_view text, std::string_view fileName, std::string* error) {
    std::string localError;
    // Lets the code below write through the pointer without testing it each time.
    if (!error) error = &localError;
    auto problemLine = [&](const TextProblem& p) {
        if (p.duplicate)
            return Where(fileName, p.pos) + JoinKey(Clip(p.path, 2 * kEchoMax), Clip(p.key)) + ": key given twice";
        return Where(fileName, p.pos) + (p.path.empty() ? std::string("(document)") : Clip(p.path, 2 * kEchoMax)) +
               ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
    };
    try {
        // Declared outside the inner try because the Obj readers further down keep references into
        // it.
        json doc;
        try {
            doc = json::parse(text.begin(), text.end(), DepthGuard);
        } catch (const TooDeep&) {
            // The guard knows the depth but not the position, so the text is walked to find it.
            // The walk stops at the first problem, which may be a repeated key further up; the
            // fallback names the start of the document.
            const TextWalk walk(text, nullptr);
            *error = walk.problem ? problemLine(*walk.problem)
                                  : Where(fileName, Pos{}) + "(document): nested deeper than " +
                                        std::to_string(kMaxDepth) + " levels";
            return false;
        } catch (const json::parse_error& e) {
            // The parser's own text starts with its exception name; keep the reason.
            std::string what = e.what();
            if (auto cut = what.find("syntax error"); cut != std::string::npos) what = what.substr(cut);
            *error = Where(fileName, PosOfByte(text, e.byte)) + "not valid JSON: " + what;
            return false;
        }
        // The parser keeps the last of two equal keys without a word.
        if (const TextWalk walk(text, nullptr); walk.problem) {
            *error = problemLine(*walk.problem);
            return false;
        }
        std::vector<PortPlan> ports;
        try {
            Obj root(doc, "");
            // The description is read and dropped. Asking for it checks that it is a text and
            // makes the key known to Done().
            root.Str("description", "", 4096);
            std::set<uint32_t> used;
            EachOf(root, "ports", [&](const json& p, const std::string& path) {
                ports.push_back(ReadPort(p, path));
                // Tested after the entry has been read, so a fault inside the entry is reported
                // first.
                if (!used.insert(ports.back().port).second) Fail(path + ".port", "port described twice");
            });
            // EachOf passes over a missing list in silence. An empty list is valid and leads to a
            // replacement with no ports described.
            if (!root.Get("ports")) Fail("", "missing field \"ports\"");
            root.Done();
        } catch (const FieldError& fe) {
            // The parsed document holds no positions, so the text is walked again with the path of
            // the fault as the target. This costs nothing when the document is in order.
            const TextWalk walk(text, &fe.path);
            const std::string& shown = fe.shown.empty() ? fe.path : fe.shown;
            *error = Where(fileName, walk.at) + (shown.empty() ? "(document)" : shown) + ": " + fe.message;
            return false;
        }
        // Every controller is built whole before any is installed: frames in
        // flight meet the old controller or the new one, never one half set up.
        std::map<uint32_t, System::PortContents> contents;
        for (const auto& s : ports) {
            System::PortContents& pc = contents[s.port];
            // A port without a class gets no controller, just its open error and faults.
            if (s.kind) {
                pc.ctrl = System::MakeController(s.port, *s.kind, s.target);
                if (s.buses) pc.ctrl->Buses(*s.buses);
                // Applied in the order ReadPort recorded them, on a controller that the system
                // does not know yet.
                for (const auto& e : s.edits) e(*pc.ctrl);
            }
            pc.openError = s.openError;
            pc.faults = s.faults;
        }
        // The one call that changes the system, made with all ports at once.
        sys.Replace(std::move(contents));
        return true;
    } catch (const std::exception& e) {
        *error = std::string(fileName) + ": scenario refused: " + e.what();
    } catch (...) {
        *error = std::string(fileName) + ": scenario refused";
    }
    // Reached after an exception that is not about one field, such as one thrown while the
    // controllers are built.
    return false;
}

// Reads the whole file and passes it on, using the path as the file name in error lines. It
// reports through error like LoadScenarioText and lets no exception out.
bool LoadScenarioFile(System& sys, const std::string& path, std::string* error) {
    std::string localError;
    if (!error) error = &localError;
    try {
        // Binary mode hands over the bytes unchanged, so the positions in error lines match the
        // file.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            *error = path + ": cannot open the scenario file";
            return false;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        // Separates a read error from an empty file. An empty file gives an empty text, which the
        // parser then refuses as not valid JSON.
        if (in.bad()) {
            *error = path + ": cannot read the scenario file";
            return false;
        }
        // The temporary string lives until the call returns, which is long enough for the view
        // taken of it.
        return LoadScenarioText(sys, ss.str(), path, error);
    } catch (...) {
        *error = path + ": cannot read the scenario file";
        return false;
    }
}

}  // namespace qx::sim
