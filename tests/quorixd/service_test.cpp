// The service in this process against the library and the simulated system:
// a slow firmware command delays its own request only, the role check on a
// write, 503 before the library is initialised, and a stop that finishes the
// request in progress before the library's clean-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"
#include "service.h"

namespace quorixd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a Service on a loopback port inside the test process and talks to it over HTTP, with a
// recording wrapper between it and the library's command entry. The fixture writes the accounts
// and a slowed scenario to its own directory. MakeService prepares the service, adds test routes,
// applies the scenario and starts it, but leaves Initialise to the test so that the state before
// it can be checked. Tests that need a request in progress send it from a second thread, wait for
// the recorder's flag and act while the command is still delayed. The delay must therefore outlast
// all they do in that time.
constexpr int kLatencyMs = 3000;

// Every command the service sends, in order, and whether a battery status
// read (the slow one) is inside the library right now.
struct Recorder {
    std::mutex mu;
    std::vector<std::pair<int, int>> commands;  // (type, code) as each call returned
    std::atomic<bool> batteryInside{false};
    std::atomic<int> batteryCalls{0};
    // The closure captures this, so the recorder must outlive the service that holds it; each test
    // declares the recorder first, which destroys it last.
    EntryPoint Entry() {
        return [this](QX_CMD_PACKET* p) {
            const bool battery = p->cmdType == QX_BBU_CMD_TYPE && p->cmd == QX_BBU_GET_STATUS;
            if (battery) {
                ++batteryCalls;
                // Raised before the call and lowered after it, without the lock, so a test can see
                // the command running.
                batteryInside = true;
            }
            const std::uint32_t rv = ProcessLibCommand(p);
            if (battery) batteryInside = false;
            // Locked only after the library has returned. Held across the call, the lock would
            // make a slow command block the others and undo the overlap under test. Commands are
            // thus listed in the order they finish, not the order they start.
            std::lock_guard<std::mutex> lock(mu);
            commands.emplace_back(p->cmdType, p->cmd);
            return rv;
        };
    }
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Tests within one process share the name, so a
        // leftover directory is removed first.
        dir_ = fs::temp_directory_path() / ("quorixd_service_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        accounts_ = (dir_ / "accounts").string();
        ASSERT_EQ(WriteAccount(accounts_, "admin", Role::Admin, "admin password"), "");
        ASSERT_EQ(WriteAccount(accounts_, "reader", Role::Read, "reader password"), "");
        // The built-in system with every battery status read answered late.
        std::ifstream in(std::string(QX_SOURCE_DIR) + "/sim/scenarios/default.json");
        json scenario = json::parse(in);
        for (auto& port : scenario["ports"]) {
            if (!port.contains("controller")) continue;
            // Works for a port without a "faults" member too: operator[] inserts a null, which
            // push_back turns into an array.
            port["faults"].push_back({{"kind", "latency"}, {"value", kLatencyMs}, {"opcode", "0x05010000"}, {"times", -1}});
        }
        scenario_ = (dir_ / "slow-battery.json").string();
        std::ofstream(scenario_) << scenario.dump();
    }
    // The environment belongs to the process, so a scenario path left set would carry into the
    // next test after its file is gone.
    void TearDown() override {
        ::unsetenv("QUORIX_SIM_SCENARIO");
        fs::remove_all(dir_);
    }

    std::unique_ptr<Service> MakeService(Recorder& rec) {
        Settings s;
        s.host = "127.0.0.1";
        // Port 0 lets the system pick a free port; the tests read the chosen one from Port().
        s.port = 0;
        s.accountsFile = accounts_;
        s.scenario = scenario_;
        auto svc = std::make_unique<Service>(s, rec.Entry());
        std::string error;
        // EXPECT, because ASSERT's bare return does not compile in a function that returns a
        // value. A failure is reported and the set-up goes on.
        EXPECT_EQ(svc->Prepare(error), kExitOk) << error;
        // The handlers capture this pointer and not svc, which is a local handed to the caller;
        // the Service object itself keeps its address.
        Service* raw = svc.get();
        // Test resources: a controller command that the scenario makes slow,
        // a system command, and an admin-only write.
        raw->Routes()
            .Add("/test/battery")
            .On(Method::Get, Access::Read,
                [raw](RequestContext& ctx) {
                    const auto list = raw->Library().ControllerList();
                    std::uint32_t ctrl = 0;
                    std::memcpy(&ctrl, list.data() + 4, 4);  // the first controller number, bytes 4-7
                    std::vector<std::uint8_t> buf(QX_BBU_STATUS_SIZE);
                    QX_CMD_PACKET p{};
                    p.cmdType = QX_BBU_CMD_TYPE;
                    p.cmd = QX_BBU_GET_STATUS;
                    // Keeps the low 24 bits: 0x12000001 becomes 0x000001.
                    p.ctrlId = ctrl & 0xFFFFFF;
                    p.dataSize = static_cast<std::uint32_t>(buf.size());
                    p.pData = buf.data();
                    const auto st = raw->Library().Send(p);
                    // An empty result means there is no command status at all. A command that ran
                    // and failed still has one, and that goes out in a 200 body.
                    if (!st) throw NotReady(1, "not ready");
                    SendJson(ctx.res, 200, Json{{"status", *st}});
                },
                kNeedsLibrary);
        raw->Routes()
            .Add("/test/version")
            .On(Method::Get, Access::Read,
                [raw](RequestContext& ctx) {
                    QX_LIB_VERSION v{};
                    QX_CMD_PACKET p{};
                    p.cmdType = QX_SYSTEM_CMD_TYPE;
                    p.cmd = QX_SYS_GET_LIB_VERSION;
                    p.dataSize = sizeof v;
                    p.pData = &v;
                    const auto st = raw->Library().Send(p);
                    if (!st) throw NotReady(1, "not ready");
                    SendJson(ctx.res, 200, Json{{"status", *st}});
                },
                kNeedsLibrary);
        // The handler can only answer 204, so any other status in the role test was decided before
        // it ran.
        raw->Routes().Add("/test/admin").On(
            Method::Patch, Access::Admin, [](RequestContext& ctx) { ctx.res.status = 204; }, kJsonBody);
        raw->ApplyScenario();
        raw->Start();
        return svc;
    }

    // Without an answer r must not be dereferenced, so the token comes back empty and the test
    // goes on with a reported failure.
    static std::string Login(httplib::Client& c, const std::string& user, const std::string& password) {
        auto r = c.Post("/redfish/v1/SessionService/Sessions",
                        json{{"UserName", user}, {"Password", password}}.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 201) << r->body;
        return r->get_header_value("X-Auth-Token");
    }

    fs::path dir_;
    std::string accounts_, scenario_;
};

TEST_F(ServiceTest, SlowFirmwareCommandDelaysOnlyItsOwnRequest) {
    Recorder rec;
    auto svc = MakeService(rec);
    svc->Initialise();
    ASSERT_EQ(svc->Library().GetState(), LibraryAccess::State::Ready);
    httplib::Client c("127.0.0.1", svc->Port());
    const std::string token = Login(c, "reader", "reader password");
    const httplib::Headers auth = {{"X-Auth-Token", token}};

    auto slow = std::async(std::launch::async, [&] {
        httplib::Client c2("127.0.0.1", svc->Port());
        // Ten times the 3000 ms delay, so the client does not give up first.
        c2.set_read_timeout(std::chrono::seconds(30));
        return c2.Get("/test/battery", auth);
    });
    while (!rec.batteryInside) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Meanwhile: a resource without the library, one with it, a library
    // call of its own; all answered while the firmware command still runs.
    for (const char* path : {"/redfish/v1/", "/redfish/v1/Systems/1", "/test/version", "/redfish/v1/SessionService"}) {
        auto r = c.Get(path, auth);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    }
    // Without this check the four answers could have come after the slow command, and the test
    // would prove nothing.
    EXPECT_TRUE(rec.batteryInside) << "the slow command ended before the other requests were answered";
    // A zero wait only polls. The flag covers the library call, this covers the whole request.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto r = slow.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    svc->Stop();
}

TEST_F(ServiceTest, StopFinishesTheRequestInProgressBeforeCleanUp) {
    Recorder rec;
    auto svc = MakeService(rec);
    svc->Initialise();
    httplib::Client c("127.0.0.1", svc->Port());
    const std::string token = Login(c, "admin", "admin password");
    auto slow = std::async(std::launch::async, [&] {
        httplib::Client c2("127.0.0.1", svc->Port());
        c2.set_read_timeout(std::chrono::seconds(30));
        return c2.Get("/test/battery", httplib::Headers{{"X-Auth-Token", token}});
    });
    while (!rec.batteryInside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called while the battery read is inside the library; collecting the slow answer first would
    // leave nothing in progress to stop.
    svc->Stop();
    auto r = slow.get();
    ASSERT_TRUE(r) << "the request in progress lost its answer";
    EXPECT_EQ(r->status, 200);
    std::lock_guard<std::mutex> lock(rec.mu);
    // Protects the index size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(rec.commands.size(), 3u);
    // Entries are added as calls return, so a clean-up that returned before the battery read would
    // stand ahead of it here.
    EXPECT_EQ(rec.commands.back(), std::make_pair(int(QX_SYSTEM_CMD_TYPE), int(QX_SYS_CLEANUP)));
    EXPECT_EQ(rec.commands[rec.commands.size() - 2], std::make_pair(int(QX_BBU_CMD_TYPE), int(QX_BBU_GET_STATUS)));
    // Once stopped, the library is not called again.
    EXPECT_FALSE(svc->Library().Send(*std::make_unique<QX_CMD_PACKET>()));
}

TEST_F(ServiceTest, WritesNeedTheAdminRole) {
    Recorder rec;
    auto svc = MakeService(rec);
    svc->Initialise();
    httplib::Client c("127.0.0.1", svc->Port());
    const std::string reader = Login(c, "reader", "reader password");
    const std::string admin = Login(c, "admin", "admin password");
    auto r = c.Patch("/test/admin", httplib::Headers{{"X-Auth-Token", reader}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(r->body.find("InsufficientPrivilege"), std::string::npos);
    r = c.Patch("/test/admin", httplib::Headers{{"X-Auth-Token", admin}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    // The role check comes before the body is even looked at.
    r = c.Patch("/test/admin", httplib::Headers{{"X-Auth-Token", reader}}, "{", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // The same request with a role that passes. The 415 shows that the media type is refused on
    // its own, so the reader's 403 did come first.
    r = c.Patch("/test/admin", httplib::Headers{{"X-Auth-Token", admin}}, "{", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
    // No token gives 401, as opposed to 403 for a known user whose role is too low.
    r = c.Patch("/test/admin", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    svc->Stop();
}

TEST_F(ServiceTest, LibraryResourcesAnswer503UntilInitialised) {
    Recorder rec;
    auto svc = MakeService(rec);
    httplib::Client c("127.0.0.1", svc->Port());
    // Logging in has to work before Initialise: Login expects a 201 here too.
    const std::string token = Login(c, "reader", "reader password");
    auto r = c.Get("/redfish/v1/Systems/1", httplib::Headers{{"X-Auth-Token", token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    EXPECT_NE(r->body.find("ServiceTemporarilyUnavailable"), std::string::npos);
    EXPECT_EQ(rec.batteryCalls, 0);
    svc->Initialise();
    // The token from before Initialise stays valid, and the resource becomes available without
    // restarting the service.
    r = c.Get("/redfish/v1/Systems/1", httplib::Headers{{"X-Auth-Token", token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    svc->Stop();
}

}  // namespace
}  // namespace quorixd
