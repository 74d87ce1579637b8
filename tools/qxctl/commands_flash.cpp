// flash: replacing a controller's firmware with an image file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "command_util.h"

namespace qxctl {

namespace {

constexpr uint8_t kCtrlFlashCmd = 3;


// Only a regular file is an image: a directory or a device would fail late
// with a stream error, or (/dev/zero) be read until memory runs out. The size
// is checked before anything is read, and no more than that is read.
std::vector<uint8_t> ReadImage(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string name = "firmware image '" + path + "'";
    auto fail = [&](const std::string& what) { return CommandError(kExitFile, what); };
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw fail("cannot open " + name + (ec ? ": " + ec.message() : ""));
    if (fs::is_directory(st)) throw fail("cannot read " + name + ": it is a directory");
    if (!fs::is_regular_file(st)) throw fail("cannot read " + name + ": not a regular file");
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) throw fail("cannot read " + name + ": " + ec.message());
    if (size > std::numeric_limits<uint32_t>::max())
        throw fail(name + " is " + std::to_string(size) + " bytes; an image must be smaller than 4 GiB");

    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw fail("cannot open " + name + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    std::vector<uint8_t> image;
    try {
        image.resize(static_cast<size_t>(size));
        f.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(size));
    } catch (const std::bad_alloc&) {
        throw fail("cannot read " + name + ": not enough memory for " + std::to_string(size) + " bytes");
    } catch (const std::exception& e) {
        throw fail("cannot read " + name + ": " + e.what());
    }
    if (static_cast<uintmax_t>(f.gcount()) != size)
        throw fail("cannot read " + name + ": " +
                   (f.bad() ? std::string("read error") : "it ended after " + std::to_string(f.gcount()) +
                                                               " of " + std::to_string(size) + " bytes"));
    return image;
}

std::string VersionOf(const Part<CtrlInfo>& p) {
    if (!p.value) return "unknown (" + DescribeStatus(p.status) + ")";
    return p.value->firmwareVersion.empty() ? "-" : p.value->firmwareVersion;
}

void Confirm(Context& c, const FlashRequest& r, size_t size, const std::string& before) {
    if (r.yes) return;
    if (!c.io.inIsTerminal)
        throw CommandError(kExitDeclined,
                           "flash: standard input is not a terminal, so the confirmation cannot be asked; "
                           "pass --yes to flash without it");
    c.io.err << "About to replace the firmware of " << CtrlLabel(r.ctrl) << " (now " << before << ")\n"
             << "with the image '" << r.imagePath << "' (" << size << " bytes, option " << unsigned{r.option}
             << ").\n"
             << "Do not interrupt the process or power off the system while flashing.\n"
             << "Type 'yes' to continue: " << std::flush;
    std::string answer;
    if (!std::getline(c.io.in, answer) || (answer != "yes" && answer != "y"))
        throw CommandError(kExitDeclined, "flash: not confirmed; nothing was sent");
}

}  // namespace

void CmdFlash(Context& c, const FlashRequest& r) {
    Session& s = c.session;
    std::vector<uint8_t> image = ReadImage(r.imagePath);
    auto before = ReadCtrlInfo(s, r.ctrl);
    if (!before.value && before.status == QX_ERR_INVALID_CTRL)
        Require(before.status, CtrlLabel(r.ctrl));
    Confirm(c, r, image.size(), VersionOf(before));

    QX_CMD_PACKET p = Session::Packet(QX_CTRL_CMD_TYPE, kCtrlFlashCmd, r.ctrl, image);
    p.cmdParam2 = r.option;
    uint32_t status = s.Send(p);
    auto after = ReadCtrlInfo(s, r.ctrl);

    if (c.json && status == QX_SUCCESS) {
        PrintJson(c, {{"controller", r.ctrl},
                      {"image", r.imagePath},
                      {"imageBytes", image.size()},
                      {"option", r.option},
                      {"result", StatusJson(status)},
                      {"firmwareVersionBefore", before.value ? json(before.value->firmwareVersion) : json(nullptr)},
                      {"firmwareVersionAfter", after.value ? json(after.value->firmwareVersion) : json(nullptr)}});
        return;
    }
    if (status == QX_SUCCESS) {
        c.io.out << CtrlLabel(r.ctrl) << ": firmware flashed (" << image.size() << " bytes)\n";
        KeyValues kv;
        kv.Add("Firmware before", VersionOf(before));
        kv.Add("Firmware after", VersionOf(after));
        kv.Print(c.io.out);
        return;
    }
    Require(status, CtrlLabel(r.ctrl) + ": flash (firmware before " + VersionOf(before) + ", after " +
                        VersionOf(after) + ")");
}

void AddFlashCommand(CLI::App& app, Action& action) {
    struct Options {
        FlashRequest flash;
        unsigned option = 0;
    };
    auto o = std::make_shared<Options>();
    auto* fl = app.add_subcommand("flash", "Replace a controller's firmware");
    fl->add_option("ctrl", o->flash.ctrl, "Controller number")->required();
    fl->add_option("image", o->flash.imagePath, "Firmware image file")->required()->type_name("FILE");
    fl->add_option("--option", o->option, "Option byte for the programming step")->check(CLI::Range(0u, 255u));
    fl->add_flag("--yes", o->flash.yes, "Do not ask for confirmation");
    fl->callback([&action, o] {
        o->flash.option = static_cast<uint8_t>(o->option);
        action = [o](Context& c) { CmdFlash(c, o->flash); };
    });
}

}  // namespace qxctl
