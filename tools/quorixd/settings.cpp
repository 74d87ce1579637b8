/*
 * Turns quorixd's arguments and an optional JSON config file into one Settings object, then judges
 * whether those settings may serve. ParseCommandLine first collects the raw words in a Given,
 * applies the config file through ApplyConfigText, and last lays the given values over it, so the
 * order of these steps is what makes the command line win. Both sources send their listen address
 * through ParseListen, which leaves a numeric host for SecurityProblem to test with
 * IsLoopbackHost. Failures travel back as text: an empty string means success where a string is
 * returned, and ParseCommandLine adds an exit code.
 */
#include "settings.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace quorixd {

namespace {
// 1u << 20 is 1,048,576 bytes, the limit handed to ReadSmallFile for the config file.
constexpr size_t kMaxConfigFileBytes = 1u << 20;

// Accepts plain decimal digits and nothing else, so an empty text, a sign or a space gives
// nullopt. The largest 18-digit number, 999999999999999999, is below the long long maximum of
// about 9.2e18, so the sum cannot overflow and needs no check in the loop.
std::optional<long long> ParseInt(const std::string& s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// What the command line gives, each value only when it was given.
struct Given {
    // The values wait here until the config file has been applied. Which ones are set also tells
    // --add-account whether a serving option was mixed in.
    std::optional<std::string> listen, accounts, tlsCert, tlsKey, journal, scenario, config;
};
}  // namespace

// Looks only at the text and resolves no names: apart from "localhost", a host that is not a
// numeric address counts as not loopback.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Splits the value into host and port, then checks both. bindHost and port are written only after
// every check has passed, so a refused value leaves them as they were.
bool ParseListen(const std::string& value, std::string& bindHost, int& port, std::string& error) {
    std::string host, portText;
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        // The bound on close + 1 comes before the read of that character. For "[::1]:8471" the
        // bracket is at 4 and the colon at 5, which gives host "::1" and port text "8471".
        if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') {
            error = "--listen: '" + value + "' is not HOST:PORT ([ADDRESS]:PORT for IPv6)";
            return false;
        }
        host = value.substr(1, close - 1);
        portText = value.substr(close + 2);
    } else {
        const size_t colon = value.rfind(':');
        // The first and last colon must be the same one. A bare "::1:80" is refused because
        // nothing shows where the address ends and the port begins.
        if (colon == std::string::npos || value.find(':') != colon) {
            error = "--listen: '" + value + "' is not HOST:PORT ([ADDRESS]:PORT for IPv6)";
            return false;
        }
        host = value.substr(0, colon);
        portText = value.substr(colon + 1);
    }
    const auto p = ParseInt(portText);
    // ParseInt never gives a negative number, so only the upper bound needs a test. Port 0 is
    // accepted.
    if (!p || *p > 65535) {
        error = "--listen: port '" + portText + "' is not a number from 0 to 65535";
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    // Replaced by its address here, so that binding needs no name lookup. An empty host, as in
    // ":80", fails the numeric test below.
    if (host == "localhost") {
        host = "127.0.0.1";
    } else if (::inet_pton(AF_INET, host.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        // A name could resolve to another address by the time it is bound.
        error = "--listen: '" + host + "' is not a numeric IPv4 or IPv6 address (or localhost)";
        return false;
    }
    bindHost = host;
    port = static_cast<int>(*p);
    return true;
}

// Walks the keys of the object and writes each value into `s` as soon as it is checked. After an
// error `s` may hold some of the new values, so a caller must drop it, as ParseCommandLine does by
// returning nullopt. An unknown key is an error, which catches misspelt settings.
std::string ApplyConfigText(const std::string& text, Settings& s) {
    using nlohmann::json;
    // The false argument turns exceptions off: a syntax error comes back as a discarded value,
    // tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return "it is not valid JSON";
    if (!j.is_object()) return "it must hold one JSON object";
    std::string error;
    // Both helpers report through the shared `error` and return false. The key is passed along
    // only for the message.
    auto str = [&](const json& v, const char* key, std::optional<std::string>& out) {
        if (!v.is_string() || v.get<std::string>().empty()) {
            error = std::string("\"") + key + "\" must be a non-empty string";
            return false;
        }
        out = v.get<std::string>();
        return true;
    };
    auto num = [&](const json& v, const std::string& key, long long lo, long long hi, auto& out) {
        // A value such as 30.0 is a floating-point number in JSON and is refused. The type is
        // tested before get, and the range before the cast, so the narrowing to the type of `out`
        // keeps the value. The bounds themselves are allowed.
        if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi) {
            error = "\"" + key + "\" must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return false;
        }
        out = static_cast<std::remove_reference_t<decltype(out)>>(v.get<long long>());
        return true;
    };
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        bool ok = true;
        if (k == "listen") {
            std::optional<std::string> listen;
            // The && keeps ParseListen from reading `listen` when str has refused the value.
            ok = str(v, "listen", listen) && ParseListen(*listen, s.host, s.port, error);
        } else if (k == "accounts") {
            ok = str(v, "accounts", s.accountsFile);
        } else if (k == "tlsCert") {
            ok = str(v, "tlsCert", s.tlsCert);
        } else if (k == "tlsKey") {
            ok = str(v, "tlsKey", s.tlsKey);
        } else if (k == "journal") {
            ok = str(v, "journal", s.journal);
        } else if (k == "scenario") {
            ok = str(v, "scenario", s.scenario);
        } else if (k == "sessionTimeoutSeconds") {
            ok = num(v, k, 30, 86400, s.sessionTimeoutSeconds);
        } else if (k == "initRetrySeconds") {
            ok = num(v, k, 1, 3600, s.initRetrySeconds);
        } else if (k == "cacheMaxAgeMs") {
            ok = num(v, k, 0, 60000, s.cacheMaxAgeMs);
        } else if (k == "logRequests") {
            if (!v.is_boolean()) {
                error = "\"logRequests\" must be true or false";
                ok = false;
            } else {
                s.logRequests = v.get<bool>();
            }
        } else if (k == "limits") {
            if (!v.is_object()) return "\"limits\" must be an object";
            Limits& l = s.limits;
            // The loop stops at the first bad value, so its message is the one returned at the end
            // of the outer loop.
            for (auto li = v.begin(); li != v.end() && ok; ++li) {
                const std::string key = "limits." + li.key();
                const std::string& n = li.key();
                const json& lv = li.value();
                if (n == "workerThreads") ok = num(lv, key, 2, 1024, l.workerThreads);
                else if (n == "maxConnections") ok = num(lv, key, 1, 900, l.maxConnections);
                else if (n == "maxSessions") ok = num(lv, key, 1, 100000, l.maxSessions);
                else if (n == "maxSseClients") ok = num(lv, key, 0, 1023, l.maxSseClients);
                else if (n == "maxRequestLineBytes") ok = num(lv, key, 256, 8192, l.maxRequestLineBytes);
                else if (n == "maxHeaderLineBytes") ok = num(lv, key, 256, 8192, l.maxHeaderLineBytes);
                else if (n == "maxHeaderBytes") ok = num(lv, key, 1024, 65536, l.maxHeaderBytes);
                else if (n == "maxHeaderCount") ok = num(lv, key, 1, 256, l.maxHeaderCount);
                else if (n == "maxBodyBytes") ok = num(lv, key, 1024, 16 << 20, l.maxBodyBytes);
                else if (n == "headerTimeoutMs") ok = num(lv, key, 100, 600000, l.headerTimeoutMs);
                else if (n == "bodyTimeoutMs") ok = num(lv, key, 100, 600000, l.bodyTimeoutMs);
                else if (n == "readTimeoutMs") ok = num(lv, key, 100, 600000, l.readTimeoutMs);
                else if (n == "writeTimeoutMs") ok = num(lv, key, 100, 600000, l.writeTimeoutMs);
                else if (n == "keepAliveTimeoutMs") ok = num(lv, key, 100, 600000, l.keepAliveTimeoutMs);
                else if (n == "keepAliveMaxRequests") ok = num(lv, key, 1, 100000, l.keepAliveMaxRequests);
                else if (n == "tlsHandshakeTimeoutMs") ok = num(lv, key, 100, 600000, l.tlsHandshakeTimeoutMs);
                else if (n == "hashConcurrency") ok = num(lv, key, 1, 64, l.hashConcurrency);
                else if (n == "hashWaitMs") ok = num(lv, key, 0, 60000, l.hashWaitMs);
                else return "unknown setting \"" + key + "\"";
            }
            // Event streams get a quarter of the workers, 16 at most, unless set.
            if (ok && !v.contains("maxSseClients")) l.maxSseClients = std::min(16, l.workerThreads / 4);
            // These checks compare two limits, so they wait until the whole object is read. A
            // limit left out takes part with the value it already has: workerThreads 300 alone is
            // refused, because maxConnections is still 256. With workerThreads 40 and no
            // maxSseClients, the line above gives min(16, 10), which is 10.
            if (ok && l.maxSseClients >= l.workerThreads)
                return "\"limits.maxSseClients\" must be below \"limits.workerThreads\": each event stream holds a worker";
            if (ok && l.maxConnections < l.workerThreads)
                return "\"limits.maxConnections\" must be at least \"limits.workerThreads\"";
        } else {
            return "unknown setting \"" + k + "\"";
        }
        if (!ok) return error;
    }
    return {};
}

// Works in two passes: the loop only sorts words into variables, and what they mean together is
// decided after it, so options may come in any order.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error, int& exitCode) {
    CommandLine cl;
    Given given;
    std::optional<std::string> role;
    bool addAccount = false;
    // Set up front as the code for the failures below. Only an unreadable config file changes it.
    exitCode = kExitUsage;
    // Each option that takes one value points at the place for it, so a new one needs an entry
    // here and a use after the loop. --role stays outside Given because it belongs to
    // --add-account, which refuses everything in Given.
    const std::map<std::string, std::optional<std::string>*> valued = {
        {"--listen", &given.listen},     {"--accounts", &given.accounts}, {"--tls-cert", &given.tlsCert},
        {"--tls-key", &given.tlsKey},    {"--journal", &given.journal},   {"--scenario", &given.scenario},
        {"--config", &given.config},     {"--role", &role},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        if (a.rfind("--", 0) == 0) {
            // Splits at the first '=' only: "--journal=a=b" gives the value "a=b".
            if (const size_t eq = a.find('='); eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a = a.substr(0, eq);
            }
        }
        // Help and version return at once, so words after them are not looked at, while an error
        // in an earlier word is still reported.
        if (a == "--help" || a == "-h") {
            cl.mode = CommandLine::Mode::Help;
            return cl;
        }
        if (a == "--version") {
            cl.mode = CommandLine::Mode::Version;
            return cl;
        }
        if (a == "--add-account") {
            if (addAccount) {
                error = "--add-account is given twice";
                return std::nullopt;
            }
            // Two words must follow: with three arguments and i at 0, i + 2 is 2 and passes. The
            // form with '=' could carry only one of them and is refused.
            if (inlineValue || i + 2 >= args.size()) {
                error = "--add-account needs FILE and USER";
                return std::nullopt;
            }
            addAccount = true;
            cl.addAccount.file = args[i + 1];
            cl.addAccount.user = args[i + 2];
            i += 2;
            continue;
        }
        auto it = valued.find(a);
        if (it == valued.end()) {
            error = "unknown argument '" + args[i] + "' (see quorixd --help)";
            return std::nullopt;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            // The next word is taken whatever it looks like, and advancing i keeps the loop from
            // reading it as an option.
            value = args[++i];
        }
        if (value.empty()) {
            error = a + " needs a non-empty value";
            return std::nullopt;
        }
        // A repeated option is refused, so neither value silently wins.
        if (*it->second) {
            error = a + " is given twice";
            return std::nullopt;
        }
        *it->second = value;
    }

    if (addAccount) {
        if (given.listen || given.accounts || given.tlsCert || given.tlsKey || given.journal || given.scenario ||
            given.config) {
            error = "--add-account takes only FILE, USER and --role";
            return std::nullopt;
        }
        cl.mode = CommandLine::Mode::AddAccount;
        // Without --role the account keeps Role::Read, the default of AddAccountRequest.
        if (role) {
            auto r = ParseRole(*role);
            if (!r) {
                error = "--role must be read or admin, not '" + *role + "'";
                return std::nullopt;
            }
            cl.addAccount.role = *r;
        }
        if (!IsSafeUserName(cl.addAccount.user)) {
            error = "user name '" + cl.addAccount.user +
                    "' refused: use 1 to 64 characters of A-Z a-z 0-9 . _ - (not starting with . or -)";
            return std::nullopt;
        }
        return cl;
    }
    if (role) {
        error = "--role belongs to --add-account";
        return std::nullopt;
    }

    Settings& s = cl.settings;
    // This must run before the given values are copied below, or the file would override the
    // command line.
    if (given.config) {
        s.configFile = given.config;
        std::string text;
        if (auto why = ReadSmallFile(*given.config, kMaxConfigFileBytes, text); !why.empty()) {
            error = "cannot read config file '" + *given.config + "': " + why;
            exitCode = kExitFile;
            return std::nullopt;
        }
        if (auto why = ApplyConfigText(text, s); !why.empty()) {
            error = "config file '" + *given.config + "': " + why;
            return std::nullopt;
        }
        // Files a config names are found beside it, wherever the service starts.
        const auto base = std::filesystem::path(*given.config).parent_path();
        // Runs while only config values are in place, so paths from the command line stay relative
        // to the working directory. With --config /etc/q/q.json, the accounts value "users"
        // becomes /etc/q/users; an absolute path is kept.
        for (auto* f : {&s.accountsFile, &s.tlsCert, &s.tlsKey, &s.journal, &s.scenario})
            if (*f && std::filesystem::path(**f).is_relative()) *f = (base / **f).string();
    }
    if (given.listen && !ParseListen(*given.listen, s.host, s.port, error)) return std::nullopt;
    if (given.accounts) s.accountsFile = given.accounts;
    if (given.tlsCert) s.tlsCert = given.tlsCert;
    if (given.tlsKey) s.tlsKey = given.tlsKey;
    if (given.journal) s.journal = given.journal;
    if (given.scenario) s.scenario = given.scenario;
    // Checked on the merged result, so the certificate may come from the config file and the key
    // from the command line.
    if (s.tlsCert.has_value() != s.tlsKey.has_value()) {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    return cl;
}

// Reports the first problem found, accounts before TLS. An accounts file is required even on
// loopback; a certificate only beyond it.
std::string SecurityProblem(const Settings& s) {
    if (!s.accountsFile)
        return "no accounts file: every request but the service root needs an account. Create one with "
               "'quorixd --add-account FILE USER --role admin' and pass --accounts FILE";
    if (!IsLoopbackHost(s.host) && !s.tlsCert)
        return "listening on " + s.host +
               " reaches beyond this machine and needs TLS: pass --tls-cert FILE --tls-key FILE";
    return {};
}

std::string UsageText() {
    // The port follows kDefaultPort, but the address is spelled out and has to be kept in step
    // with the default of Settings::host.
    return "Usage:\n"
           "  quorixd [--listen HOST:PORT] [--accounts FILE] [--tls-cert FILE --tls-key FILE]\n"
           "          [--journal FILE] [--scenario FILE] [--config FILE]\n"
           "  quorixd --add-account FILE USER [--role read|admin]   (password on standard input)\n"
           "  quorixd --help | --version\n"
           "\n"
           "Serves the Quorix library as a Redfish service. Default listen address: 127.0.0.1:" +
           std::to_string(kDefaultPort) +
           ".\n"
           "Every request but the service root needs an account; listening beyond loopback needs TLS.\n"
           "\n"
           "Exit codes: 0 stopped cleanly (or account written), 1 usage or config error, 2 refused as unsafe,\n"
           "3 a file cannot be read or used, 4 cannot listen, 5 internal failure. See docs/quorixd.md.\n";
}

}  // namespace quorixd
