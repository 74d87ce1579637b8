// Numeric arguments and drive names. Every number a command takes goes
// through ParseNumber: decimal digits (leading zeros stay decimal) or
// hexadecimal after "0x". Anything else (an empty value, a sign where none is
// allowed, a fraction, trailing characters, a value out of range) is a usage
// error naming the argument, before the library is asked anything.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

namespace qxctl {

struct Context;

// The value of `text` within [lo, hi], or nullopt with the reason in `why`.
std::optional<int64_t> ParseSigned(std::string_view text, int64_t lo, int64_t hi, std::string& why);
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t lo, uint64_t hi, std::string& why);

// Throws CLI::ValidationError("name: reason") for a value that is not one.
template <std::integral T>
T ParseNumber(std::string_view text, const std::string& name, T lo = std::numeric_limits<T>::min(),
              T hi = std::numeric_limits<T>::max()) {
    std::string why;
    if constexpr (std::is_signed_v<T>) {
        if (auto v = ParseSigned(text, lo, hi, why)) return static_cast<T>(*v);
    } else {
        if (auto v = ParseUnsigned(text, lo, hi, why)) return static_cast<T>(*v);
    }
    throw CLI::ValidationError(name, why);
}

// The name a positional or an option goes by in messages: "ctrl", "--drive".
std::string ArgName(const std::string& declared);

namespace detail {
template <typename T>
struct NumberOf {
    using type = T;
};
template <typename T>
struct NumberOf<std::optional<T>> {
    using type = T;
};
}  // namespace detail

// A numeric positional or option bound to `target` (a number, or an optional
// one that stays empty unless given), read through ParseNumber.
template <typename Target, typename T = typename detail::NumberOf<Target>::type>
    requires std::integral<T>
CLI::Option* AddNumber(CLI::App* app, const std::string& name, Target& target, const std::string& help,
                       std::type_identity_t<T> lo = std::numeric_limits<T>::min(),
                       std::type_identity_t<T> hi = std::numeric_limits<T>::max()) {
    const std::string shown = ArgName(name);
    return app
        ->add_option_function<std::string>(
            name, [&target, shown, lo, hi](const std::string& s) { target = ParseNumber<T>(s, shown, lo, hi); },
            help)
        ->type_name(std::is_signed_v<T> ? "INT" : "UINT");
}

template <std::integral T>
CLI::Option* AddNumber(CLI::App* app, const std::string& name, std::vector<T>& target, const std::string& help,
                       std::type_identity_t<T> lo = std::numeric_limits<T>::min(),
                       std::type_identity_t<T> hi = std::numeric_limits<T>::max()) {
    const std::string shown = ArgName(name);
    return app
        ->add_option_function<std::vector<std::string>>(
            name,
            [&target, shown, lo, hi](const std::vector<std::string>& words) {
                target.clear();
                for (const auto& w : words) target.push_back(ParseNumber<T>(w, shown, lo, hi));
            },
            help)
        ->type_name(std::is_signed_v<T> ? "INT" : "UINT");
}

// A drive as the user named it: a device id, or ENCLOSURE:SLOT as the drive
// list shows it.
struct DriveArg {
    std::optional<uint16_t> deviceId;
    uint16_t enclosure = 0;
    uint8_t slot = 0;
    std::string Text() const;  // "7", "200:3"
};
// A device id above `maxId` is refused here; a slot is resolved later.
DriveArg ParseDriveArg(std::string_view text, const std::string& name, uint16_t maxId = 0xFFFF);

// A drive positional or option; `target` is set once the value parsed.
CLI::Option* AddDrive(CLI::App* app, const std::string& name, DriveArg& target, const std::string& help,
                      uint16_t maxId = 0xFFFF);
CLI::Option* AddDrive(CLI::App* app, const std::string& name, std::optional<DriveArg>& target,
                      const std::string& help, uint16_t maxId = 0xFFFF);

// The device id of the drive: the id itself, or the drive the controller's
// drive list places in that enclosure slot (a usage error naming the slot
// when none is there). An id above `maxId` is a usage error too.
uint16_t ResolveDrive(Context& c, uint32_t ctrl, const DriveArg& d, const std::string& name,
                      uint16_t maxId = 0xFFFF);

}  // namespace qxctl
