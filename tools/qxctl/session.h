// One conversation with the library: initialise, commands, clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/quorix.h"

namespace qxctl {

// A failure a command reports and ends with. `status` is the library's answer
// when there was one.
class CommandError : public std::runtime_error {
public:
    CommandError(int exitCode, std::string message, std::optional<uint32_t> status = std::nullopt)
        : std::runtime_error(std::move(message)), exitCode_(exitCode), status_(status) {}
    int ExitCode() const { return exitCode_; }
    std::optional<uint32_t> Status() const { return status_; }
    // Why the other side refused, in its own words (a scenario's refusal),
    // when it said.
    const std::string& Reason() const { return reason_; }
    CommandError& WithReason(std::string reason) {
        reason_ = std::move(reason);
        return *this;
    }
    // Facts a failure report carries beside its message (JSON: keys of the
    // error object, a null for an absent text).
    using Details = std::vector<std::pair<std::string, std::optional<std::string>>>;
    const Details& GetDetails() const { return details_; }
    CommandError& WithDetail(std::string key, std::optional<std::string> value) {
        details_.emplace_back(std::move(key), std::move(value));
        return *this;
    }

private:
    int exitCode_;
    std::optional<uint32_t> status_;
    std::string reason_;
    Details details_;
};

// Throws the CommandError matching `status` when it is not 0; `what` names the
// request ("controller 0: controller information"), `hint` (when not empty)
// follows the status in plain words.
void Require(uint32_t status, const std::string& what, const std::string& hint = {});

using EntryPoint = std::function<uint32_t(QX_CMD_PACKET*)>;

class Session {
public:
    // `entry` is ProcessLibCommand unless a test stands in for the library.
    explicit Session(EntryPoint entry) : entry_(std::move(entry)) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the initialise command and keeps the controller list it returns.
    // A scenario file is named to the simulated system through the environment
    // before initialisation; without one the built-in system is used.
    // With `tolerateRefusal` a refused initialise is kept in InitStatus()
    // instead of thrown: the library then answers only the commands it
    // serves before initialisation.
    void Open(const std::optional<std::string>& scenario, bool tolerateRefusal = false);
    uint32_t InitStatus() const { return initStatus_; }
    // Sends clean-up once; later calls do nothing. The destructor calls it.
    void Close();

    const std::vector<uint32_t>& Controllers() const { return controllers_; }
    // The count the controller list states, which Controllers() never exceeds.
    uint32_t ControllerCountReported() const { return controllerCountReported_; }

    // A packet of the given type, code and controller over `data`.
    static QX_CMD_PACKET Packet(uint8_t type, uint8_t cmd, uint32_t ctrlId, std::span<uint8_t> data = {});
    uint32_t Send(QX_CMD_PACKET& p);

    // Reads a record of `size` bytes with a command that fills the caller's buffer;
    // `ref` names the object the command is about, when it is about one.
    uint32_t Read(uint8_t type, uint8_t cmd, uint32_t ctrlId, std::vector<uint8_t>& out, size_t size,
                  QX_CMD_REF ref = {});

    // A driver-level or firmware direct command through the pass-through route.
    // `returned`, when given, receives the bytes the firmware says it returned
    // (never more than `size`); the rest of `out` stays zero.
    uint32_t DirectRead(uint32_t ctrlId, uint32_t opcode, uint32_t controlCode, std::vector<uint8_t>& out,
                        size_t size, size_t* returned = nullptr);

private:
    EntryPoint entry_;
    bool opened_ = false;
    bool closed_ = false;
    std::vector<uint32_t> controllers_;
    uint32_t controllerCountReported_ = 0;
    uint32_t initStatus_ = QX_SUCCESS;
};

// What a refused initialise means for the person running the tool, or empty.
std::string InitialiseHint(uint32_t status);

// SIGINT and SIGTERM as a request to stop, for a command that ends its own
// way (events watch: its registration removed, the clean-up sent). main()
// catches them from its first line, before the arguments say which command
// runs; the command keeps them caught (Keep), or they are released once the
// arguments are parsed: the usual handling comes back, and a signal that came
// meanwhile then ends the process as it would have. A signal that comes
// during a library call (the five seconds of an event registration) is seen
// once the call returns.
class StopSignals {
public:
    static void Catch();    // idempotent
    static void Keep();     // catches them if need be, and keeps them until End
    static void Release();  // unless kept: back to the handlers before, a pending signal delivered
    static void End();      // the handlers before back in any case; a pending signal delivered unless kept
    // The signal that asked to stop, 0 while none has.
    static int Received();
};

}  // namespace qxctl
