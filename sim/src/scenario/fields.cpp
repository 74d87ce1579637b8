// The loader's reading helpers: clipped texts in messages, numbers written
// as JSON numbers or texts, and names standing for numbers.
#include "loader.h"

namespace qx::sim::loader {

// The "..." comes on top of max, so a cut result can be up to max + 3 bytes long.
std::string Clip(std::string_view s, size_t max) {
    bool cut = false;
    if (s.size() > max) {
        // s[n] is the first byte dropped; stepping back while it is a UTF-8 continuation byte
        // keeps a character from being split. With max 2, "aé" (3 bytes) gives "a...".
        size_t n = max;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n);
        cut = true;
    }
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return cut ? out + "..." : out;
}

std::string JoinKey(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Callers rely on this never returning: the failing cases in ToUInt have no break.
[[noreturn]] void Fail(const std::string& path, const std::string& msg, const std::string& shown) {
    throw FieldError{path, msg, shown};
}

namespace {

// TooBig means the value does not fit in 64 bits; a field's own limit is checked in ToUInt.
enum class TextNumber { Ok, NotANumber, TooBig };

// Decimal, or hexadecimal after "0x": no sign, no blanks.
TextNumber ParseTextNumber(const std::string& s, uint64_t* out) {
    unsigned base = 10;
    size_t i = 0;
    // A bare "0x" stays decimal and is then refused at the 'x'.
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
        if (d >= base) return TextNumber::NotANumber;
        // Tested before multiplying, so n cannot wrap: in decimal, 1844674407370955161 may take a
        // final 5 but not a 6. The scan goes on after an overflow, so a bad character further
        // along still gives NotANumber.
        if (n > (UINT64_MAX - d) / base)
            big = true;
        else
            n = n * base + d;
    }
    *out = n;
    return big ? TextNumber::TooBig : TextNumber::Ok;
}

}  // namespace

uint64_t Obj::ToUInt(const json& v, const std::string& path, uint64_t max) {
    uint64_t n = 0;
    // Must come before the integer test, which also holds for unsigned values.
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        Fail(path, "expected a number of at least 0");
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        switch (ParseTextNumber(s, &n)) {
            case TextNumber::Ok: break;
            case TextNumber::NotANumber: Fail(path, "\"" + Clip(s) + "\" is not a number");
            case TextNumber::TooBig: Fail(path, "\"" + Clip(s) + "\" is above the limit " + std::to_string(max));
        }
    } else {
        Fail(path, "expected a number");
    }
    if (n > max) Fail(path, std::to_string(n) + " is above the limit " + std::to_string(max));
    return n;
}

uint64_t Named(const json& v, const std::string& path, const std::map<std::string, uint64_t>& names,
               uint64_t max, const char* what) {
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // A name's value is returned without a check against max. Text that is no known name
        // fails, even "3", which ToUInt would accept.
        if (auto it = names.find(s); it != names.end()) return it->second;
        std::string known;
        for (const auto& [k, n] : names) known += (known.empty() ? "" : ", ") + k;
        Fail(path, "unknown " + std::string(what) + " \"" + Clip(s) + "\" (known: " + known + ")");
    }
    return Obj::ToUInt(v, path, max);
}
}  // namespace qx::sim::loader
