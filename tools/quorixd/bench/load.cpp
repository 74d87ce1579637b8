// Load client for quorixd: N clients, each on its own keep-alive
// connection with a session of its own, reading a mix of resources for a
// fixed time. Reports requests per second and latency percentiles, and
// fails when any request failed.
//
//   quorixd_load --port P --user U --password-file F [--clients 50] [--seconds 30]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The host keeps its loopback default, as no flag sets it. Port 0 and an empty user are the values
// main refuses, so both have to be given.
struct Options {
    int port = 0, clients = 50, seconds = 30;
    std::string host = "127.0.0.1", user, passwordFile;
};

// Exit code 2 means a bad command line; a run that took place ends in 0 or 1.
int Usage() {
    std::fprintf(stderr, "usage: quorixd_load --port P --user U --password-file F [--clients N] [--seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs, flag then value. std::atoi turns text that is not a number into
    // 0, which the range check below then refuses.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v.c_str());
        else if (k == "--clients") o.clients = std::atoi(v.c_str());
        else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
        else if (k == "--user") o.user = v;
        else if (k == "--password-file") o.passwordFile = v;
        else return Usage();
    }
    if (o.port <= 0 || o.clients <= 0 || o.clients > 1000 || o.seconds <= 0 || o.seconds > 3600 || o.user.empty())
        return Usage();
    std::string password;
    {
        // Only the first line of the file is used, without its newline.
        std::ifstream in(o.passwordFile);
        std::getline(in, password);
    }

    const char* paths[] = {"/redfish/v1/", "/redfish/v1/Systems", "/redfish/v1/Systems/1", "/redfish/v1/SessionService"};
    // Raised by client threads without the lock, hence atomic; the two vectors below are guarded
    // by mu.
    std::atomic<long> errors{0};
    std::mutex mu;
    std::vector<double> all;
    std::vector<std::string> firstErrors;
    // One deadline for all clients, fixed before the first thread starts, so signing in uses up
    // part of the run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c) {
        // The index is copied because the loop goes on changing it. The rest is captured by
        // reference, which holds because main joins the threads before these locals go away.
        threads.emplace_back([&, c] {
            httplib::Client cli(o.host, o.port);
            cli.set_keep_alive(true);
            cli.set_read_timeout(std::chrono::seconds(10));
            // Counts each failure but keeps the text of the first five only, so a long outage does
            // not flood the report.
            auto fail = [&](const std::string& what) {
                ++errors;
                std::lock_guard<std::mutex> lock(mu);
                if (firstErrors.size() < 5) firstErrors.push_back(what);
            };
            nlohmann::json login = {{"UserName", o.user}, {"Password", password}};
            auto r = cli.Post("/redfish/v1/SessionService/Sessions", login.dump(), "application/json");
            // A false result means no response came at all, so the text is the transport error
            // instead of a status.
            if (!r || r->status != 201) {
                fail("sign-in: " + (r ? std::to_string(r->status) : httplib::to_string(r.error())));
                return;
            }
            const httplib::Headers h = {{"X-Auth-Token", r->get_header_value("X-Auth-Token")}};
            const std::string location = r->get_header_value("Location");
            // Latencies stay in the thread until it finishes, so clients do not contend for the
            // mutex while they are measuring.
            std::vector<double> mine;
            mine.reserve(100000);
            // Starting at the client's own index spreads the paths: client 0 begins with paths[0],
            // client 5 with paths[1]. The time is checked between requests, so one in flight at
            // the deadline still completes.
            for (size_t i = static_cast<size_t>(c); std::chrono::steady_clock::now() < end; ++i) {
                const char* path = paths[i % 4];
                const auto t0 = std::chrono::steady_clock::now();
                auto g = cli.Get(path, h);
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                // A failed request adds no latency sample, and the loop moves on to the next path.
                if (!g || g->status != 200) {
                    fail(std::string(path) + ": " + (g ? std::to_string(g->status) : httplib::to_string(g.error())));
                    continue;
                }
                mine.push_back(ms);
            }
            cli.Delete(location, h);
            std::lock_guard<std::mutex> lock(mu);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(all.begin(), all.end());
    // Takes the sample at rank p of the sorted list: with 50 samples, 0.99 * 50 = 49.5 gives index
    // 49, the last. The min keeps the index inside the list.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
    std::printf("clients %d, %.1f s: %zu requests, %.0f requests/s, latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f, errors %ld\n",
                o.clients, secs, all.size(), all.size() / secs, pct(0.50), pct(0.90), pct(0.99), all.empty() ? 0.0 : all.back(),
                errors.load());
    for (const auto& e : firstErrors) std::printf("  error: %s\n", e.c_str());
    // A run without a single good sample fails too, even if no error was counted.
    return errors.load() == 0 && !all.empty() ? 0 : 1;
}
