// quorixd's settings: the command line, the optional JSON config file, and
// the checks that decide whether the service may start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"

namespace quorixd {

inline constexpr int kDefaultPort = 8471;

// Exit codes (docs/quorixd.md, "Exit codes").
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;      // command line or config file content
inline constexpr int kExitInsecure = 2;   // refused to start: would not be safe
inline constexpr int kExitFile = 3;       // a named file cannot be read or used
inline constexpr int kExitListen = 4;     // cannot listen on the address
inline constexpr int kExitInternal = 5;   // the service failed after it started

struct Limits {
    int workerThreads = 64;           // connections served at once
    int maxConnections = 256;         // open connections, served or waiting for a worker
    int maxSessions = 64;
    int maxSseClients = 16;           // event streams at once (each holds a worker)
    size_t maxRequestLineBytes = 8192;
    size_t maxHeaderLineBytes = 8192;
    size_t maxHeaderBytes = 16384;    // all header lines together
    int maxHeaderCount = 64;
    size_t maxBodyBytes = 65536;
    int headerTimeoutMs = 10000;      // from a request's first byte to its last header
    int bodyTimeoutMs = 30000;        // for the whole body
    int readTimeoutMs = 5000;         // silence within a request
    int writeTimeoutMs = 5000;        // for each write to complete
    int keepAliveTimeoutMs = 5000;    // idle time between requests
    int keepAliveMaxRequests = 100;
    int tlsHandshakeTimeoutMs = 10000;
    int hashConcurrency = 2;          // password checks computed at once
    int hashWaitMs = 5000;            // how long a login waits for one of them
};

struct Settings {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    std::optional<std::string> accountsFile;
    std::optional<std::string> tlsCert, tlsKey;
    std::optional<std::string> journal;
    std::optional<std::string> scenario;
    std::optional<std::string> configFile;
    int sessionTimeoutSeconds = 1800;
    int initRetrySeconds = 30;
    int cacheMaxAgeMs = 0;            // 0: every request reads at request time
    bool logRequests = false;
    Limits limits;
};

struct AddAccountRequest {
    std::string file, user;
    Role role = Role::Read;
};

struct CommandLine {
    enum class Mode { Serve, AddAccount, Help, Version } mode = Mode::Serve;
    Settings settings;
    AddAccountRequest addAccount;
};

// Parses argv (without argv[0]) and, for serving, the config file it names
// (values on the command line win). On failure: nullopt, `error` and
// `exitCode` set.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error, int& exitCode);
// Applies a config file's JSON text to `s`; empty on success.
std::string ApplyConfigText(const std::string& text, Settings& s);

// Numeric IPv4/IPv6 literal or "localhost"; the address to bind in `bindHost`.
bool ParseListen(const std::string& value, std::string& bindHost, int& port, std::string& error);
bool IsLoopbackHost(const std::string& host);

// Whether these settings may serve: empty, or why not (exit kExitInsecure).
std::string SecurityProblem(const Settings& s);

std::string UsageText();

}  // namespace quorixd
