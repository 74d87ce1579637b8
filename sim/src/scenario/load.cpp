// Scenario loader. The document is parsed and checked whole into port
// descriptions first; only a document without a fault touches the system.
#include "qxsim/scenario.h"

#include <filesystem>
#include <filesystem>
#include <fstream>

#include "loader.h"

namespace qx::sim {

namespace {

using namespace loader;

struct TooDeep {};

// Stops the parser at the first container beyond kMaxDepth, before it is built.
bool DepthGuard(int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxDepth))
        throw TooDeep{};
    return true;
}

}  // namespace

bool LoadScenarioText(System& sys, std::string_view text, std::string_view fileName, std::string* error) {
    std::string localError;
    if (!error) error = &localError;
    auto problemLine = [&](const TextProblem& p) {
        if (p.duplicate)
            return Where(fileName, p.pos) + JoinKey(Clip(p.path, 2 * kEchoMax), Clip(p.key)) + ": key given twice";
        return Where(fileName, p.pos) + (p.path.empty() ? std::string("(document)") : Clip(p.path, 2 * kEchoMax)) +
               ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
    };
    try {
        json doc;
        try {
            doc = json::parse(text.begin(), text.end(), DepthGuard);
        } catch (const TooDeep&) {
            const TextFindings walk = WalkText(text, nullptr);
            *error = walk.problem ? problemLine(*walk.problem)
                                  : Where(fileName, Pos{}) + "(document): nested deeper than " +
                                        std::to_string(kMaxDepth) + " levels";
            return false;
        } catch (const json::parse_error& e) {
            // The parser's own text starts with its exception name; keep the reason.
            std::string what = e.what();
            if (auto cut = what.find("syntax error"); cut != std::string::npos) what = what.substr(cut);
            *error = Where(fileName, PosOfByte(text, e.byte)) + "not valid JSON: " + what;
            return false;
        }
        // The parser keeps the last of two equal keys without a word.
        if (const TextFindings walk = WalkText(text, nullptr); walk.problem) {
            *error = problemLine(*walk.problem);
            return false;
        }
        std::vector<PortPlan> ports;
        std::optional<std::vector<HostDisk>> disks;
        try {
            Obj root(doc, "");
            root.Str("description", "", 4096);
            std::set<uint32_t> used;
            EachOf(root, "ports", [&](const json& p, const std::string& path) {
                ports.push_back(ReadPort(p, path));
                if (!used.insert(ports.back().port).second) Fail(path + ".port", "port described twice");
            });
            if (!root.Get("ports")) Fail("", "missing field \"ports\"");
            if (root.Get("hostDisks")) {
                std::map<uint32_t, std::shared_ptr<const Population>> pops;
                for (const auto& s : ports)
                    if (s.population) pops[s.port] = s.population;
                const std::string base = std::filesystem::path(std::string(fileName)).parent_path().string();
                std::set<uint32_t> numbers;
                disks.emplace();
                EachOf(root, "hostDisks", [&](const json& d, const std::string& path) {
                    disks->push_back(ReadHostDisk(d, path, base, pops));
                    if (!numbers.insert(disks->back().number).second) Fail(path + ".number", "disk number used twice");
                });
            }
            root.Done();
        } catch (const FieldError& fe) {
            const TextFindings walk = WalkText(text, &fe.path);
            const std::string& shown = fe.shown.empty() ? fe.path : fe.shown;
            *error = Where(fileName, walk.at) + (shown.empty() ? "(document)" : shown) + ": " + fe.message;
            return false;
        }
        // Every controller is built whole before any is installed: frames in
        // flight meet the old controller or the new one, never one half set up.
        std::map<uint32_t, System::PortContents> contents;
        for (const auto& s : ports) {
            System::PortContents& pc = contents[s.port];
            if (s.kind) {
                pc.ctrl = System::MakeController(s.port, *s.kind, s.target);
                if (s.buses) pc.ctrl->Buses(*s.buses);
                for (const auto& e : s.edits) e(*pc.ctrl);
            }
            pc.openError = s.openError;
            pc.faults = s.faults;
        }
        sys.Replace(std::move(contents));
        if (disks) sys.SetHostDisks(std::move(*disks));
        return true;
    } catch (const std::exception& e) {
        *error = std::string(fileName) + ": scenario refused: " + e.what();
    } catch (...) {
        *error = std::string(fileName) + ": scenario refused";
    }
    return false;
}

bool LoadScenarioFile(System& sys, const std::string& path, std::string* error) {
    namespace fs = std::filesystem;
    std::string localError;
    if (!error) error = &localError;
    try {
        // Only a regular file is read, and no more than the cap: a device
        // (/dev/zero) would grow the text until memory runs out, and a FIFO
        // nobody writes to would hang the library's initialise.
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (!fs::exists(st)) {
            *error = path + ": cannot open the scenario file";
            return false;
        }
        if (!fs::is_regular_file(st)) {
            *error = path + ": cannot read the scenario file: " +
                     (fs::is_directory(st) ? "it is a directory" : "it is not a regular file");
            return false;
        }
        const uintmax_t size = fs::file_size(path, ec);
        if (ec || size > kMaxScenarioFileSize) {
            *error = path + ": cannot read the scenario file: " +
                     (ec ? ec.message()
                         : "it is " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(kMaxScenarioFileSize) + " allowed");
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            *error = path + ": cannot open the scenario file";
            return false;
        }
        // One byte past the size tells a file that grew since it was looked at.
        std::string text(static_cast<size_t>(size) + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.bad()) {
            *error = path + ": cannot read the scenario file";
            return false;
        }
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > size) {
            *error = path + ": cannot read the scenario file: it grew while it was read";
            return false;
        }
        return LoadScenarioText(sys, text, path, error);
    } catch (...) {
        *error = path + ": cannot read the scenario file";
        return false;
    }
}

}  // namespace qx::sim
