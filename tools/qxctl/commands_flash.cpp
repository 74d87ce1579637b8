// flash: replacing a controller's firmware with an image file.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "args.h"
#include "command_util.h"
#include "files.h"

namespace qxctl {

namespace {

// The library refuses a smaller image (after opening the flash), so it is
// refused here before anything is asked or sent.
constexpr size_t kMinImageSize = 32768;

// Keeps two cases apart in the prompt, the error text and the final table: a failed read shows as
// "unknown" with its status, a successful read with an empty version as "-".
std::string VersionOf(const Part<CtrlInfo>& p) {
    if (!p.value) return "unknown (" + DescribeStatus(p.status) + ")";
    return p.value->firmwareVersion.empty() ? "-" : p.value->firmwareVersion;
}

// Unlike VersionOf, a failed read becomes null and an empty version stays an empty string, so no
// placeholder text gets into the JSON.
json VersionJson(const Part<CtrlInfo>& p) { return p.value ? json(p.value->firmwareVersion) : json(nullptr); }

// The library runs open, transfer and program as one command and answers
// with the status of the first step that failed; the step is named where
// that status tells it.
std::string FailedStep(uint32_t status) {
    switch (status) {
        case QX_SUCCESS: return {};
        case QX_ERR_INVALID_CTRL: return "none (no such controller)";
        case QX_ERR_FW_IMAGE_TOO_SMALL:
        case QX_FW_STATUS_FLASH_OFFSET:
        case QX_FW_STATUS_FLASH_NOT_OPEN: return "transfer";
        // A refused size does not tell whether opening or transferring refused it, so both steps
        // are named.
        case QX_FW_STATUS_FLASH_SIZE: return "open or transfer (image size refused)";
        case QX_FW_STATUS_FLASH_INCOMPLETE: return "program";
        default: return "open, transfer or program (the status does not say which)";
    }
}

// A signal handler may do little more than set a volatile sig_atomic_t, so printing is left to
// FlashWatch. The flag is global because a handler receives no context.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void NoteInterrupt(int) { gInterrupted = 1; }

// While the flash command runs: Ctrl-C is held back (an interrupted flash
// can leave a controller without firmware) and said so; on a terminal, a
// line shows that the tool is working.
class FlashWatch {
public:
    // The flag is cleared before the handler goes in, so an earlier Ctrl-C is not reported again.
    // The thread starts last, once the fields and the opening line that Run relies on are in
    // place.
    FlashWatch(Context& c, std::string what) : c_(c), what_(std::move(what)) {
        gInterrupted = 0;
        previous_ = std::signal(SIGINT, NoteInterrupt);
        start_ = std::chrono::steady_clock::now();
        if (c_.io.errIsTerminal) c_.io.err << "qxctl: " << what_ << " ..." << std::flush;
        thread_ = std::thread([this] { Run(); });
    }
    // Covers leaving the scope through an exception: destroying a thread that is still joinable
    // would end the program. After an explicit Stop this call does nothing.
    ~FlashWatch() { Stop(); }

    // Ends the watch; returns the seconds the command took.
    double Stop() {
        // The thread is joinable until the first join, so a second call skips the block and
        // returns the stored seconds.
        if (thread_.joinable()) {
            {
                // Run checks done_ under the same mutex. Without it the change could fall between
                // that check and the wait, and the wake-up would be lost until the next 100 ms
                // tick.
                std::lock_guard lock(mu_);
                done_ = true;
            }
            cv_.notify_all();
            // After the join nothing else writes told_ or the error stream, so the lines below
            // need no lock.
            thread_.join();
            // SIG_ERR means the handler could not be installed and is no handler itself, so the
            // default is put back instead.
            std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
            seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            // Catches a Ctrl-C that came after the thread's last tick and was not yet reported.
            if (gInterrupted != 0 && !told_) Tell();
            if (c_.io.errIsTerminal) {
                char took[64];
                std::snprintf(took, sizeof took, " done in %.1f s\n", seconds_);
                c_.io.err << took << std::flush;
            }
        }
        return seconds_;
    }

private:
    // told_ limits the message to one per watch, however often Ctrl-C is pressed. On a terminal
    // the progress line is still open, hence the leading newline.
    void Tell() {
        told_ = true;
        c_.io.err << (c_.io.errIsTerminal ? "\n" : "")
                  << "qxctl: interrupt ignored: a flash must not be interrupted; waiting for it to finish\n"
                  << std::flush;
    }
    void Run() {
        std::unique_lock lock(mu_);
        int ticks = 0;
        // wait_for returns false when 100 ms pass without done_, which runs the body once, and
        // true as soon as Stop sets done_, which ends the loop.
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            if (gInterrupted != 0 && !told_) {
                Tell();
                // The message broke the progress line, so it is started again for the dots that
                // follow.
                if (c_.io.errIsTerminal) c_.io.err << "qxctl: " << what_ << " ..." << std::flush;
            }
            // Ten ticks of 100 ms make one dot about every second.
            if (c_.io.errIsTerminal && ++ticks % 10 == 0) c_.io.err << '.' << std::flush;
        }
    }

    Context& c_;
    std::string what_;
    void (*previous_)(int) = SIG_DFL;
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool told_ = false;
    double seconds_ = 0;
    std::thread thread_;
};

}  // namespace

void CmdFlash(Context& c, const FlashRequest& r) {
    Session& s = c.session;
    std::vector<uint8_t> image =
        ReadInputFile(r.imagePath, kMaxFirmwareImageSize, "firmware image '" + r.imagePath + "'");
    if (image.size() < kMinImageSize)
        throw CommandError(kExitLibrary,
                           "flash: firmware image '" + r.imagePath + "' is " + std::to_string(image.size()) +
                               " bytes; an image has at least " + std::to_string(kMinImageSize) +
                               " bytes; nothing was sent",
                           QX_ERR_FW_IMAGE_TOO_SMALL);
    auto before = ReadCtrlInfo(s, r.ctrl);
    if (!before.value && before.status == QX_ERR_INVALID_CTRL)
        Require(before.status, CtrlLabel(r.ctrl));
    Confirm(c, r.yes, "flash",
            "about to replace the firmware of " + CtrlLabel(r.ctrl) + " (now " + VersionOf(before) +
                ")\nwith the image '" + Printable(r.imagePath) + "' (" + std::to_string(image.size()) + " bytes, option " +
                std::to_string(r.option) + ").\nDo not power off the system while flashing.\n",
            "flash without it");

    QX_CMD_PACKET p = Session::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW, r.ctrl, image);
    p.cmdParam2 = r.option;
    uint32_t status = QX_SUCCESS;
    double seconds = 0;
    {
        FlashWatch watch(c, "flashing " + CtrlLabel(r.ctrl));
        status = s.Send(p);
        seconds = watch.Stop();
    }
    auto after = ReadCtrlInfo(s, r.ctrl);
    auto version = [](const Part<CtrlInfo>& p) -> std::optional<std::string> {
        if (!p.value) return std::nullopt;
        return p.value->firmwareVersion;
    };
    if (status != QX_SUCCESS) {
        const std::string step = FailedStep(status);
        throw CommandError(ExitCodeFor(status),
                           CtrlLabel(r.ctrl) + ": flash failed at step " + step + ": " + DescribeStatus(status) +
                               " (firmware before " + VersionOf(before) + ", after " + VersionOf(after) + ")",
                           status)
            .WithDetail("failedStep", step)
            .WithDetail("firmwareVersionBefore", version(before))
            .WithDetail("firmwareVersionAfter", version(after));
    }
    if (c.json) {
        PrintJson(c, {{"controller", r.ctrl},
                      {"image", r.imagePath},
                      {"imageBytes", image.size()},
                      {"option", r.option},
                      {"result", StatusJson(status)},
                      {"seconds", seconds},
                      {"firmwareVersionBefore", VersionJson(before)},
                      {"firmwareVersionAfter", VersionJson(after)}});
        return;
    }
    c.io.out << CtrlLabel(r.ctrl) << ": firmware flashed (" << image.size() << " bytes)\n";
    KeyValues kv;
    kv.Add("Firmware before", VersionOf(before));
    kv.Add("Firmware after", VersionOf(after));
    kv.Print(c.io.out, "  ", TextWidth(c));
}

void AddFlashCommand(CLI::App& app, Action& action) {
    struct Options {
        FlashRequest flash;
        unsigned option = 0;
    };
    // The callback runs after this function has returned, so the parsed values live in a shared
    // object that the callback and the stored action both hold.
    auto o = std::make_shared<Options>();
    auto* fl = app.add_subcommand("flash", "Replace a controller's firmware");
    AddNumber(fl, "ctrl", o->flash.ctrl, "Controller number")->required();
    fl->add_option("image", o->flash.imagePath, "Firmware image file")->required()->type_name("FILE");
    AddNumber(fl, "--option", o->option, "Option byte for the programming step", 0u, 255u);
    fl->add_flag("--yes", o->flash.yes, "Do not ask for confirmation");
    // Parsing only stores the action; the flash runs when the action is called with a Context.
    fl->callback([&action, o] {
        o->flash.option = static_cast<uint8_t>(o->option);
        action = [o](Context& c) { CmdFlash(c, o->flash); };
    });
}

}  // namespace qxctl
