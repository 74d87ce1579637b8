// Runs the built qxctl as a child process, the way a script does, and keeps
// what it wrote and its exit code.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qxtool {

inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Outcome {
    int rc = -1;  // -1: did not exit normally
    std::string out, err;
};

// Runs `exe args...` in `cwd` with the library's system directory `sysDir`,
// standard input closed and no scenario inherited from the caller's
// environment. Standard error goes through `errFile`.
inline Outcome RunProcess(const std::string& exe, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::filesystem::path& sysDir,
                          const std::filesystem::path& errFile) {
    std::string cmd = "cd " + Quote(cwd.string()) + " && env -u QUORIX_SIM_SCENARIO QUORIX_SYSTEM_DIR=" +
                      Quote(sysDir.string()) + " " + Quote(exe);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " 2>" + Quote(errFile.string()) + " </dev/null";
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadFile(errFile);
    return r;
}

}  // namespace qxtool
