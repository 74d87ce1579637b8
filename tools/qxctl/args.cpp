/*
 * Reads numbers and drive names from command words and finds the device id a drive name stands
 * for. Magnitude reads the bare digits; ParseUnsigned and ParseSigned add the rules for signs and
 * ranges and explain a refusal in `why`, which ParseNumber turns into an exception. The AddDrive
 * callbacks run ParseDriveArg while CLI11 parses the command line. ResolveDrive comes later, since
 * an enclosure and slot can be matched only against the controller's drive list.
 */
#include "args.h"

#include "command_util.h"
#include "format.h"

namespace qxctl {

namespace {

// The digits of a value, base 10 or 16; nullopt when they overflow 64 bits
// (`why` is then left empty: the caller reports the range) or are not digits.
std::optional<uint64_t> Magnitude(std::string_view shown, std::string_view s, std::string& why, bool& overflow) {
    // `shown` is the whole word for messages, while `s` may have lost its sign.
    overflow = false;
    unsigned base = 10;
    // Only the 0x prefix changes the base: "0x10" is 16 and "010" is 10. A lone "0x" leaves no
    // digits and is refused below.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    auto junk = [&] {
        const std::string t(shown);
        if (t.find_first_of(".eE") != std::string::npos && base == 10 &&
            t.find_first_not_of("+-0123456789.eE") == std::string::npos)
            why = "'" + t + "' is not a whole number";
        else
            why = "'" + t + "' is not a number (decimal, or hexadecimal after 0x)";
        return std::nullopt;
    };
    if (s.empty()) return junk();
    uint64_t v = 0;
    for (char ch : s) {
        unsigned d;
        if (ch >= '0' && ch <= '9') {
            d = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            d = static_cast<unsigned>(ch - 'a' + 10);
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            d = static_cast<unsigned>(ch - 'A' + 10);
        } else {
            return junk();
        }
        // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With v at
        // 1844674407370955161 and base 10, the digit 5 still fits and gives the 64-bit maximum,
        // while 6 sets the flag. The wrapped v is never returned.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
        v = v * base + d;
    }
    if (overflow) return std::nullopt;
    return v;
}

// Shown as given: the message is made safe for a terminal where it is printed.
std::string Shown(std::string_view text) { return std::string(text); }

template <typename V>
std::string OutOfRange(const std::string& shown, V lo, V hi) {
    return "'" + shown + "' is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
}

constexpr const char* kEmpty = "an empty value is not a number";

}  // namespace

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t lo, uint64_t hi, std::string& why) {
    const std::string shown = Shown(text);
    auto range = [&] {
        why = OutOfRange(shown, lo, hi);
        return std::nullopt;
    };
    if (text.empty()) {
        why = kEmpty;
        return std::nullopt;
    }
    if (text[0] == '-' || text[0] == '+') {
        // "-1" must not wrap around to the largest value.
        std::string ignored;
        bool overflow = false;
        // Tries the rest of the word without its sign, keeping that attempt's reason out of `why`.
        // "-5" is a number, so the message is about the sign. "-abc" is not, so the whole word is
        // read again, which fails on the sign and fills `why` with the general reason.
        if (Magnitude(shown, text.substr(1), ignored, overflow) || overflow) {
            why = "'" + shown + "' has a sign; give a number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return std::nullopt;
        }
        Magnitude(shown, text, why, overflow);
        return std::nullopt;
    }
    bool overflow = false;
    auto v = Magnitude(shown, text, why, overflow);
    // Overflow must be tested before the missing value: Magnitude gives no reason for it, so
    // range() has to supply one.
    if (overflow) return range();
    if (!v) return std::nullopt;
    if (*v < lo || *v > hi) return range();
    return v;
}

// Reads the digits without the minus sign as an unsigned number, then checks that the result fits
// int64_t before applying the sign. The caller's range comes last.
std::optional<int64_t> ParseSigned(std::string_view text, int64_t lo, int64_t hi, std::string& why) {
    const std::string shown = Shown(text);
    auto range = [&] {
        why = OutOfRange(shown, lo, hi);
        return std::nullopt;
    };
    if (text.empty()) {
        why = kEmpty;
        return std::nullopt;
    }
    const bool negative = text[0] == '-';
    if (text[0] == '+') {
        why = "'" + shown + "': write the number without '+'";
        return std::nullopt;
    }
    bool overflow = false;
    auto m = Magnitude(shown, negative ? text.substr(1) : text, why, overflow);
    if (overflow) return range();
    if (!m) return std::nullopt;
    // This is 9223372036854775808, one more than the largest int64_t, because the negative side
    // reaches one further.
    constexpr uint64_t kMaxNeg = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    if (negative ? *m > kMaxNeg : *m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return range();
    // The smallest value is picked directly, since its magnitude does not fit int64_t and so
    // cannot be cast and negated.
    const int64_t v = negative ? (*m == kMaxNeg ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*m))
                               : static_cast<int64_t>(*m);
    if (v < lo || v > hi) return range();
    return v;
}

std::string ArgName(const std::string& declared) {
    // "-d,--drive" names itself by its long form.
    const auto comma = declared.rfind(',');
    return comma == std::string::npos ? declared : declared.substr(comma + 1);
}

std::string DriveArg::Text() const {
    if (deviceId) return std::to_string(*deviceId);
    return std::to_string(enclosure) + ":" + std::to_string(slot);
}

// "7" gives a device id, and "200:3" gives enclosure 200 and slot 3. The split is at the first
// colon, so "1:2:3" fails on the slot text "2:3", and an empty part fails as an empty number.
DriveArg ParseDriveArg(std::string_view text, const std::string& name, uint16_t maxId) {
    DriveArg d;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        d.deviceId = ParseNumber<uint16_t>(text, name, 0, maxId);
        return d;
    }
    // 0xFFFF is what the drive list holds for "in no enclosure".
    d.enclosure = ParseNumber<uint16_t>(text.substr(0, colon), name + " (enclosure)", 0, 0xFFFE);
    d.slot = ParseNumber<uint8_t>(text.substr(colon + 1), name + " (slot)");
    return d;
}

CLI::Option* AddDrive(CLI::App* app, const std::string& name, DriveArg& target, const std::string& help,
                      uint16_t maxId) {
    // The callback copies `shown` and `maxId` but refers to `target`, which must therefore live
    // until parsing is done. A refused value throws before the assignment and leaves `target`
    // unchanged.
    const std::string shown = ArgName(name);
    return app
        ->add_option_function<std::string>(
            name, [&target, shown, maxId](const std::string& s) { target = ParseDriveArg(s, shown, maxId); }, help)
        ->type_name("ID|ENCL:SLOT");
}

CLI::Option* AddDrive(CLI::App* app, const std::string& name, std::optional<DriveArg>& target,
                      const std::string& help, uint16_t maxId) {
    const std::string shown = ArgName(name);
    return app
        ->add_option_function<std::string>(
            name, [&target, shown, maxId](const std::string& s) { target = ParseDriveArg(s, shown, maxId); }, help)
        ->type_name("ID|ENCL:SLOT");
}

// A device id is used as given, without asking for the drive list. Only the enclosure and slot
// form fetches it.
uint16_t ResolveDrive(Context& c, uint32_t ctrl, const DriveArg& d, const std::string& name, uint16_t maxId) {
    uint16_t id = 0;
    if (d.deviceId) {
        id = *d.deviceId;
    } else {
        const PdList l = RequireDriveList(c.session, ctrl, "to find drive " + d.Text());
        std::optional<uint16_t> found;
        for (const auto& e : l.drives) {
            if (e.enclDeviceId != d.enclosure || e.slot != d.slot) continue;
            // Two drives in the slot: neither is the one meant for certain.
            if (l.doubtful.count(e.deviceId))
                throw CommandError(kExitFirmware, CtrlLabel(ctrl) + ": drive list (to find drive " + d.Text() +
                                                      "): inconsistent: " + l.contradictions.front());
            // The search goes on after a match, so a doubtful drive later in the list with the
            // same slot still ends in the error above.
            found = e.deviceId;
        }
        if (!found)
            throw CommandError(kExitUsage, name + ": " + CtrlLabel(ctrl) + " lists no drive in enclosure " +
                                               std::to_string(d.enclosure) + " slot " + std::to_string(d.slot));
        id = *found;
    }
    // Needed here for drives found by slot, whose id was unknown when the argument was parsed.
    if (id > maxId)
        throw CommandError(kExitUsage, name + ": drive " + d.Text() + " has device id " + std::to_string(id) +
                                           ", above the " + std::to_string(maxId) + " this command can address");
    return id;
}

}  // namespace qxctl
