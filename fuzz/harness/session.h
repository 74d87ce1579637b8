// The process-wide setting the harnesses run in (virtual time, a private
// directory for the settings and the log), one checked call of the library,
// and the checks made after each input.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/harness/commands.h"

namespace qx::sim {
class System;
}

namespace qx::fuzz {

class Session {
public:
    // Created on first use: a private directory (the stand-in Windows
    // directory, which holds the settings file, and a log directory) and
    // virtual time.
    static Session& Get();

    const std::string& Dir() const { return dir_; }
    const std::string& LogDir() const { return logDir_; }

    // Writes the settings file read by the next initialise ("" removes it).
    void WriteSettings(const std::string& text) const;
    // Puts a system behind the device seam (null: none).
    void Install(sim::System* sys);
    // Back to a library that was never initialised, with no faults armed.
    void ResetLibrary();

    // Sends the call and checks what must hold after any command: a
    // documented status, the packet changed only where the command may write,
    // nothing allocated left behind, and a refusal that wrote nothing.
    // A violation prints what happened and aborts. With QX_FUZZ_TRACE set
    // in the environment every call and its status is printed.
    uint32_t Run(Call& call);
    // After an input: no library lock is left held (another thread can take
    // every controller mutex, the system mutex and the log lock).
    void CheckNoLockHeld();

    // What a run did, printed when the process exits ("quorix harness: ...").
    enum Counter { Inputs, Calls, FirmwareAnswers, DriverAnswers, DeviceFrames, HostileAnswers, kCounters };
    void Count(Counter c) { ++counts_[c]; }

private:
    Session();
    std::string dir_, logDir_;
    uint64_t counts_[kCounters] = {};
    friend void PrintCounters();
};

// True when another thread can take every controller mutex, the system mutex
// and the log lock (waiting at most ten seconds).
bool LibraryLocksFree();

// Prints and aborts: what a harness does when an invariant breaks.
[[noreturn]] void Violation(const char* what, const QX_CMD_PACKET& p, uint32_t status);

}  // namespace qx::fuzz
