// quorixd's parts on their own: the hash and its encodings, the accounts
// file, the command line and config file, the router's paths, the head
// limits, sessions in virtual time and the read cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accounts.h"
#include "auth.h"
#include "crypto.h"
#include "dispatch.h"
#include "http_server.h"
#include "library.h"
#include "router.h"
#include "settings.h"

namespace quorixd {
namespace {

namespace fs = std::filesystem;

// Calls the parsers, stores and scanners directly, with no server running, and compares what they
// return. Several refusal tables pair an input with a fragment of the expected message, so a test
// fails when the input is refused for a different reason. Tests that write files work in a
// directory from TempDir and remove it when they finish. Sessions and the cache get their time
// from a FakeClock, so idle times and ages move only through Advance; real waiting is left to the
// threads that share one cache read.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // The bound leaves out a trailing odd digit: "abc" gives the single byte 0xab. An empty string
    // gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The name keeps tests apart and the process id keeps runs apart. Removing leftovers first
// guarantees an empty directory, which the entry count in the accounts file test relies on.
fs::path TempDir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("quorixd_unit_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// RFC 7914, section 11: PBKDF2-HMAC-SHA256 test vectors.
TEST(Crypto, Pbkdf2MatchesPublishedVectors) {
    struct Case {
        const char *password, *salt;
        std::uint32_t iterations;
        const char* hex;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // The size of the output sets the derived length. At 64 bytes it takes two SHA-256 blocks
        // of 32, so the step from one block to the next is covered as well.
        std::vector<std::uint8_t> out(64);
        // A named string, because the span below only points at its bytes and does not own them.
        const std::string salt = c.salt;
        ASSERT_TRUE(crypto::Pbkdf2Sha256(c.password, std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
                                         c.iterations, out));
        EXPECT_EQ(crypto::Hex(out), c.hex) << c.password;
    }
}

TEST(Crypto, HmacAndBase64) {
    // RFC 4231 test case 2.
    const std::string key = "Jefe";
    EXPECT_EQ(crypto::Hex(crypto::HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                             "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The last six bits of these bytes are 62 (0x7e ends in 111110), the value written "+" in
    // plain base64 and "-" in the URL form, so the two encoders can be told apart.
    const auto bytes = FromHex("14fb9c03d97e");
    EXPECT_EQ(crypto::Base64Encode(bytes), "FPucA9l+");
    EXPECT_EQ(crypto::Base64UrlEncode(bytes), "FPucA9l-");
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(crypto::Base64Decode("FPucA9l+", back));
    EXPECT_EQ(back, bytes);
    // back still holds the six bytes from before; the decoder has to replace them, not append.
    ASSERT_TRUE(crypto::Base64Decode("YWxpY2U6cw==", back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "alice:s");
    // In order: padding inside a group, a length that is not a multiple of four, a character
    // outside the alphabet, leftover bits that are not zero ("R" is 010001, and its low four bits
    // belong to no byte), and data after the padding.
    for (const char* bad : {"YWxp=2U6", "YWx", "YW!p", "YR==", "YWE=YWE="}) EXPECT_FALSE(crypto::Base64Decode(bad, back)) << bad;
    std::uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(crypto::RandomBytes(a));
    EXPECT_TRUE(crypto::RandomBytes(b));
    // Both buffers start as zeros, so a RandomBytes that reported success and wrote nothing would
    // fail here. Two random 32-byte values match by chance once in 2^256.
    EXPECT_NE(crypto::Hex(a), crypto::Hex(b));
}

TEST(Accounts, UserNamesOutsideTheSafeSetAreRefused) {
    for (const char* ok : {"alice", "a", "ops.team_1-x", "A9"}) EXPECT_TRUE(IsSafeUserName(ok)) << ok;
    // A dash or dot is refused only in first place: "ops.team_1-x" passes above. A colon has to be
    // refused because it separates the fields of an accounts line, and a line break because it
    // ends one.
    for (const char* bad : {"", "-rf", ".hidden", "a:b", "a b", "a/b", "é", "a\nb", "a$b", "a;b"})
        EXPECT_FALSE(IsSafeUserName(bad)) << bad;
    // 64 characters is the longest name accepted.
    EXPECT_TRUE(IsSafeUserName(std::string(64, 'u')));
    EXPECT_FALSE(IsSafeUserName(std::string(65, 'u')));
}

TEST(Accounts, FileRoundTripAndRefusals) {
    // The count has to be one that ParseAccounts accepts, since this hash is written out and
    // parsed again below.
    auto h = HashPassword("correct horse", kMinIterations);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->salt.size(), kSaltBytes);
    EXPECT_TRUE(VerifyPassword("correct horse", *h));
    EXPECT_FALSE(VerifyPassword("correct horsf", *h));
    const std::string text = FormatAccounts({Account{"alice", Role::Admin, *h}});
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    std::string error;
    auto parsed = ParseAccounts(text, error);
    ASSERT_TRUE(parsed) << error;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].role, Role::Admin);
    EXPECT_TRUE(VerifyPassword("correct horse", (*parsed)[0].hash));

    // A valid salt and hash for the table, so that a row is wrong only in the part its message
    // names.
    const std::string salt = crypto::Base64Encode(h->salt), hash = crypto::Base64Encode(h->hash);
    struct Bad {
        std::string line, why;
        const char* at = "line 2:";
    } bad[] = {
        {"alice:admin:pbkdf2-sha256:100000:" + salt, "expected USER"},
        {"al ice:admin:pbkdf2-sha256:100000:" + salt + ":" + hash, "user name"},
        {"alice:root:pbkdf2-sha256:100000:" + salt + ":" + hash, "role"},
        {"alice:admin:md5:100000:" + salt + ":" + hash, "pbkdf2-sha256"},
        {"alice:admin:pbkdf2-sha256:1000:" + salt + ":" + hash, "iteration"},
        {"alice:admin:pbkdf2-sha256:99999999:" + salt + ":" + hash, "iteration"},
        {"alice:admin:pbkdf2-sha256:100000:c2FsdA==:" + hash, "salt"},
        {"alice:admin:pbkdf2-sha256:100000:" + salt + ":aGFzaA==", "hash"},
        {"alice:admin:pbkdf2-sha256:100000:" + salt + ":" + hash + "\nalice:read:pbkdf2-sha256:100000:" + salt + ":" +
             hash,
         "twice", "line 3:"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line);
        EXPECT_FALSE(ParseAccounts("# comment\n" + b.line + "\n", error));
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
        // rfind from position 0 can match only at the start, so the message has to begin with the
        // line number.
        EXPECT_EQ(error.rfind(b.at, 0), 0u) << error;
    }
}

TEST(Accounts, WriteAccountCreatesAPrivateFileAndReplacesAUser) {
    const fs::path dir = TempDir("write");
    const std::string file = (dir / "accounts").string();
    ASSERT_EQ(WriteAccount(file, "alice", Role::Read, "first password"), "");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(WriteAccount(file, "bob", Role::Admin, "bobs password"), "");
    // Replaces alice's role and password together: three writes leave two accounts, and the first
    // password stops working.
    ASSERT_EQ(WriteAccount(file, "alice", Role::Admin, "second password"), "");
    AccountStore store;
    ASSERT_EQ(store.Load(file), "");
    EXPECT_EQ(store.Count(), 2u);
    auto a = store.Find("alice");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role, Role::Admin);
    EXPECT_TRUE(VerifyPassword("second password", a->hash));
    EXPECT_FALSE(VerifyPassword("first password", a->hash));
    // Only the file and its lock file: no temporary file is left behind.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++entries;
        EXPECT_TRUE(e.path().filename() == "accounts" || e.path().filename() == "accounts.lock") << e.path();
    }
    // The name check alone would also pass with one of the two files missing.
    EXPECT_EQ(entries, 2u);

    // A file that is not an accounts file is never overwritten.
    const std::string other = (dir / "notes").string();
    std::ofstream(other) << "my notes\n";
    // The existing text does not parse as accounts, so the write has to return an error and leave
    // the file's content in place.
    EXPECT_NE(WriteAccount(other, "alice", Role::Read, "some password"), "");
    std::ifstream in(other);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "my notes");

    // The store refuses a file others may read.
    ::chmod(file.c_str(), 0644);
    // Load accepted this same file at mode 0600 above, so the mode alone causes the refusal.
    EXPECT_NE(store.Load(file).find("mode 0644"), std::string::npos);
    fs::remove_all(dir);
}

TEST(Settings, CommandLine) {
    std::string error;
    int code = 0;
    // No arguments is a valid command line and yields the loopback host and default port.
    auto cl = ParseCommandLine({}, error, code);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->settings.host, "127.0.0.1");
    EXPECT_EQ(cl->settings.port, kDefaultPort);

    // Mixes "--name=value" with "--name value". The brackets mark where an IPv6 host ends and are
    // dropped from the stored host; without them "::1:80" has no clear split into host and port,
    // and is refused below.
    cl = ParseCommandLine({"--listen", "[::1]:9000", "--accounts=a", "--tls-cert", "c", "--tls-key", "k", "--journal", "j",
                           "--scenario", "s"},
                          error, code);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->settings.host, "::1");
    EXPECT_EQ(cl->settings.port, 9000);
    EXPECT_EQ(*cl->settings.journal, "j");
    EXPECT_EQ(*cl->settings.scenario, "s");

    cl = ParseCommandLine({"--add-account", "f", "ops", "--role", "admin"}, error, code);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->mode, CommandLine::Mode::AddAccount);
    EXPECT_EQ(cl->addAccount.role, Role::Admin);

    struct Bad {
        std::vector<std::string> args;
        const char* why;
    } bad[] = {
        {{"--listen", "127.0.0.1"}, "HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "port"},
        {{"--listen", "example.com:80"}, "numeric"},
        {{"--listen", "::1:80"}, "HOST:PORT"},
        {{"--tls-cert", "c"}, "go together"},
        {{"--accounts"}, "needs a value"},
        {{"--accounts", "a", "--accounts", "b"}, "twice"},
        {{"--bogus"}, "unknown argument"},
        {{"--role", "admin"}, "belongs to --add-account"},
        {{"--add-account", "f"}, "FILE and USER"},
        {{"--add-account", "f", "a:b"}, "refused"},
        {{"--add-account", "f", "u", "--role", "root"}, "read or admin"},
        {{"--add-account", "f", "u", "--listen", "127.0.0.1:1"}, "only FILE"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.args[0]);
        EXPECT_FALSE(ParseCommandLine(b.args, error, code));
        // Every row is a usage error. A config file that cannot be read has its own code,
        // kExitFile, checked in the next test.
        EXPECT_EQ(code, kExitUsage);
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}

TEST(Settings, ConfigFileAndItsRefusals) {
    const fs::path dir = TempDir("config");
    const std::string cfg = (dir / "quorixd.json").string();
    std::ofstream(cfg) << R"({"listen": "127.0.0.2:8000", "accounts": "acc", "sessionTimeoutSeconds": 60,
                             "limits": {"maxBodyBytes": 2048, "workerThreads": 8, "maxConnections": 16}})";
    std::string error;
    int code = 0;
    auto cl = ParseCommandLine({"--config", cfg, "--listen", "127.0.0.3:8001"}, error, code);
    ASSERT_TRUE(cl) << error;
    EXPECT_EQ(cl->settings.host, "127.0.0.3");  // the command line wins
    EXPECT_EQ(*cl->settings.accountsFile, (dir / "acc").string());  // beside the config file
    EXPECT_EQ(cl->settings.sessionTimeoutSeconds, 60);
    EXPECT_EQ(cl->settings.limits.maxBodyBytes, 2048u);

    // Unknown keys are reported with their full path, such as "limits.maxBody", so a misspelt
    // setting is not silently ignored. The row with workerThreads and maxSseClients both at 4
    // fails on the relation between them: one has to be below the other, and equal is not enough.
    struct Bad {
        const char* text;
        const char* why;
    } bad[] = {
        {"[1]", "one JSON object"},
        {"{", "not valid JSON"},
        {R"({"lisen": "x"})", "unknown setting \"lisen\""},
        {R"({"limits": {"maxBody": 1}})", "unknown setting \"limits.maxBody\""},
        {R"({"sessionTimeoutSeconds": 10})", "from 30 to 86400"},
        {R"({"limits": {"maxConnections": 5000}})", "from 1 to 900"},
        {R"({"limits": {"workerThreads": 4, "maxSseClients": 4}})", "below"},
        {R"({"logRequests": "yes"})", "true or false"},
        {R"({"accounts": ""})", "non-empty string"},
    };
    for (const auto& b : bad) {
        // A fresh object for each row, so a value stored before a refusal cannot influence the
        // next one.
        Settings s;
        EXPECT_NE(ApplyConfigText(b.text, s).find(b.why), std::string::npos) << b.text << ": " << ApplyConfigText(b.text, s);
    }
    EXPECT_FALSE(ParseCommandLine({"--config", (dir / "missing.json").string()}, error, code));
    EXPECT_EQ(code, kExitFile);
    fs::remove_all(dir);
}

TEST(Settings, LoopbackAndTheSecurityRule) {
    for (const char* h : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "localhost"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
    for (const char* h : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::ffff:10.0.0.1"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
    Settings s;
    EXPECT_NE(SecurityProblem(s).find("no accounts file"), std::string::npos);
    s.accountsFile = "a";
    EXPECT_EQ(SecurityProblem(s), "");
    s.host = "0.0.0.0";
    EXPECT_NE(SecurityProblem(s).find("needs TLS"), std::string::npos);
    s.tlsCert = "c";
    s.tlsKey = "k";
    EXPECT_EQ(SecurityProblem(s), "");
}

TEST(Router, TargetsAndMatching) {
    Target t;
    std::string why;
    ASSERT_TRUE(ParseTarget("/redfish/v1/Systems/", t, why));
    EXPECT_EQ(t.path, "/redfish/v1/Systems");
    ASSERT_TRUE(ParseTarget("/redfish/v1/Sessions/a%20b?x=1", t, why));
    EXPECT_EQ(t.segments.back(), "a b");
    EXPECT_EQ(t.query, "x=1");
    // Dot segments are refused plain and encoded, since %2e%2e decodes to "..". An encoded slash
    // or backslash would put a separator inside a segment. NUL and line feed are refused as
    // control characters, and %zz and %4 are not complete escapes.
    for (const char* bad : {"redfish", "/redfish/v1/../x", "/redfish/./v1", "/redfish/v1/%2e%2e/x", "/a%2Fb", "/a%5cb",
                            "/a%00", "/a%0a", "/a%zz", "/a%4", "/a#frag", "/a\\b"})
        EXPECT_FALSE(ParseTarget(bad, t, why)) << bad;

    Router r;
    int hit = 0;
    r.Add("/redfish/v1/Systems/{id}").On(Method::Get, Access::Read, [&](RequestContext&) { hit = 1; });
    r.Add("/redfish/v1/Systems/Special").On(Method::Get, Access::Read, [&](RequestContext&) { hit = 2; });
    r.Add("/console/{*file}").On(Method::Get, Access::Public, [&](RequestContext&) { hit = 3; });
    // Adding the same pattern again extends its resource and does not replace it: Allow() below
    // lists GET from the first call and PATCH from this one. HEAD comes along with GET.
    r.Add("/redfish/v1/Systems/{id}").On(Method::Patch, Access::Admin, [&](RequestContext&) {});
    auto m = r.Find({"redfish", "v1", "Systems", "1"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params, std::vector<std::string>{"1"});
    EXPECT_EQ(m->resource->Allow(), "GET, HEAD, PATCH");
    // The literal pattern was added after {id}, so it is chosen for being literal, not for coming
    // first.
    m = r.Find({"redfish", "v1", "Systems", "Special"});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->params.empty());  // the literal wins
    // {*file} takes all remaining segments and joins them with slashes into one parameter.
    m = r.Find({"console", "js", "app.js"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params[0], "js/app.js");
    // The catch-all needs at least one segment and refuses an empty one within the rest. {id}
    // takes exactly one: the lookups below fail with none and with two.
    EXPECT_FALSE(r.Find({"console"}));
    EXPECT_FALSE(r.Find({"console", "", "x"}));
    EXPECT_FALSE(r.Find({"redfish", "v1", "Systems"}));
    EXPECT_FALSE(r.Find({"redfish", "v1", "Systems", "1", "x"}));
    EXPECT_FALSE(r.Find({"redfish", "", "Systems", "1"}));
}

TEST(Http, HeadScannerLimits) {
    // Small limits, so that a short head can exceed a chosen one. The row with three 33-byte
    // header lines stays within 40 bytes per line and three headers; with line ends they come to
    // 105 bytes, over the total of 100.
    Limits l;
    l.maxRequestLineBytes = 64;
    l.maxHeaderLineBytes = 40;
    l.maxHeaderBytes = 100;
    l.maxHeaderCount = 3;
    // The NUL row passes its length explicitly because a string built from the literal alone would
    // stop at the NUL: 16 bytes of request line plus 8 of header and line ends make 24.
    struct Case {
        std::string head;
        HeadScanner::State state;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", HeadScanner::State::Complete, 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScanner::State::Incomplete, 0},
        {"GET /" + std::string(70, 'a'), HeadScanner::State::Refused, 414},  // refused before its end arrives
        {"GET /" + std::string(60, 'a') + " HTTP/1.1\r\n", HeadScanner::State::Refused, 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(50, 'b'), HeadScanner::State::Refused, 431},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", HeadScanner::State::Refused, 431},
        {"GET / HTTP/1.1\r\nA: " + std::string(30, 'x') + "\r\nB: " + std::string(30, 'x') + "\r\nC: " +
             std::string(30, 'x') + "\r\n",
         HeadScanner::State::Refused, 431},
        {"GET / HTTP/1.1\nHost: x\n\n", HeadScanner::State::Refused, 400},
        {"GET / HTTP/1.1\r\n folded\r\n\r\n", HeadScanner::State::Refused, 400},
        {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), HeadScanner::State::Refused, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        // A new scanner for each row, so no progress or refusal carries over from the one before.
        HeadScanner s(l);
        EXPECT_EQ(s.Scan(c.head), c.state);
        if (c.state == HeadScanner::State::Refused) {
            EXPECT_EQ(s.RefusedStatus(), c.status);
        }
        if (c.state == HeadScanner::State::Complete) {
            // The 4 is the length of "rest", which follows the blank line in the only Complete
            // row: 31 bytes in all, of which the head takes 27. Another Complete row would also
            // need four bytes after its head.
            EXPECT_EQ(s.HeadLength(), c.head.size() - 4);
        }
    }
    // Fed byte by byte, the same head completes at the same place.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    HeadScanner s(l);
    // Each call gets the whole head received so far, not just the new byte. The loop stops one
    // byte short, so the final line feed is what completes it.
    for (size_t n = 1; n < head.size(); ++n) EXPECT_EQ(s.Scan(std::string_view(head).substr(0, n)), HeadScanner::State::Incomplete);
    EXPECT_EQ(s.Scan(head), HeadScanner::State::Complete);
}

TEST(Http, JsonBodies) {
    Json j;
    std::string why;
    // Brackets inside a string are plain text and must not upset the parser or its nesting count.
    EXPECT_TRUE(ParseJsonBody(R"({"UserName": "a[{", "x": [[1]]})", j, why));
    EXPECT_FALSE(ParseJsonBody("{", j, why));
    EXPECT_FALSE(ParseJsonBody("", j, why));
    // 33 levels is one more than allowed; the 32 at the end of the test still pass.
    EXPECT_FALSE(ParseJsonBody(std::string(33, '[') + std::string(33, ']'), j, why));
    EXPECT_NE(why.find("nests deeper"), std::string::npos);
    EXPECT_TRUE(ParseJsonBody(std::string(32, '[') + std::string(32, ']'), j, why));
}

// Virtual time for sessions and the cache.
struct FakeClock {
    // Shared with each function that Get returns, so Advance is seen by a store or cache that
    // already holds one, and the function stays valid even after the FakeClock is gone.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1000000);
    SteadyClock Get() const {
        auto m = ms;
        return [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
    }
    void Advance(std::int64_t d) { *ms += d; }
};

TEST(Sessions, IdleTimeoutLimitAndAccountChanges) {
    FakeClock clock;
    // At most two sessions, each ending after 60 s without use.
    SessionStore store(2, 60, clock.Get());
    auto h = HashPassword("password one", kMinIterations);
    ASSERT_TRUE(h);
    Account alice{"alice", Role::Admin, *h};
    SessionInfo info, other;
    std::string token, token2, token3;
    ASSERT_EQ(store.Create(alice, "127.0.0.1", info, token), SessionStore::Outcome::Ok);
    // 32 bytes take 43 characters in base64 without padding: 256 bits / 6 = 42.7, rounded up.
    EXPECT_GE(token.size(), 43u);
    EXPECT_EQ(token.find(info.id), std::string::npos);  // the public id says nothing of the token
    ASSERT_EQ(store.Create(alice, "127.0.0.1", other, token2), SessionStore::Outcome::Ok);
    EXPECT_NE(token, token2);
    // Neither session has expired, so the third is refused; an existing one is not pushed out to
    // make room.
    EXPECT_EQ(store.Create(alice, "127.0.0.1", other, token3), SessionStore::Outcome::Full);

    clock.Advance(59000);
    // At 59 s this token is one second short of the limit. The use restarts its count, so at 118 s
    // it has again been idle for only 59 s, while token2 was never used.
    ASSERT_TRUE(store.Use(token));  // use restarts the idle time
    clock.Advance(59000);
    EXPECT_TRUE(store.Use(token));
    EXPECT_FALSE(store.Use(token2));  // idle 118 s: gone
    EXPECT_EQ(store.Count(), 1u);
    // Only the exact token matches: a live one with a character added is refused, and so is an
    // empty one.
    EXPECT_FALSE(store.Use(token + "x"));
    EXPECT_FALSE(store.Use(""));
    // Room again for a new one.
    EXPECT_EQ(store.Create(alice, "127.0.0.1", other, token3), SessionStore::Outcome::Ok);

    // A new password ends the account's sessions.
    const fs::path dir = TempDir("sessions");
    const std::string file = (dir / "acc").string();
    ASSERT_EQ(WriteAccount(file, "bob", Role::Read, "bobs password"), "");
    AccountStore accounts;
    ASSERT_EQ(accounts.Load(file), "");
    // Two sessions of alice are open here, the first and the one just created. The file lists only
    // bob, so both have to end.
    store.Reconcile(accounts);  // alice is not in the file
    EXPECT_EQ(store.Count(), 0u);
    fs::remove_all(dir);
}

TEST(ReadCache, MaxAgeBoundsStalenessAndSharesOneRead) {
    FakeClock clock;
    MaxAgeCache cache(std::chrono::milliseconds(1000), clock.Get());
    int reads = 0;
    // The running count becomes the record's only byte, so the value returned shows which fetch
    // produced it.
    auto fetch = [&]() -> std::optional<Record> {
        ++reads;
        return Record{0, {static_cast<std::uint8_t>(reads)}};
    };
    EXPECT_EQ(cache.Read("k", fetch)->data[0], 1);
    clock.Advance(999);
    EXPECT_EQ(cache.Read("k", fetch)->data[0], 1);
    // 999 + 1 reaches exactly 1000 ms, and a record of that age already counts as too old.
    clock.Advance(1);
    EXPECT_EQ(cache.Read("k", fetch)->data[0], 2);  // maxAge reached: read again
    cache.Invalidate("k");
    // No time has passed since the last read, so this new fetch is due to Invalidate alone.
    EXPECT_EQ(cache.Read("k", fetch)->data[0], 3);
    // Failures and an unready library are never kept.
    int failures = 0;
    auto failing = [&]() -> std::optional<Record> {
        ++failures;
        return Record{0x800E, {}};
    };
    cache.Read("f", failing);
    cache.Read("f", failing);
    // The clock has not moved, so a stored failure would have answered the second read and left
    // the count at 1.
    EXPECT_EQ(failures, 2);
    auto unready = [&]() -> std::optional<Record> {
        ++failures;
        return std::nullopt;
    };
    EXPECT_FALSE(cache.Read("u", unready));
    EXPECT_FALSE(cache.Read("u", unready));
    // The two earlier failures plus two unready reads: each call reached its fetch.
    EXPECT_EQ(failures, 4);

    // Two requests that miss at once share the one read in progress.
    std::atomic<int> slowReads{0};
    std::atomic<bool> release{false};
    auto slow = [&]() -> std::optional<Record> {
        ++slowReads;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Record{0, {7}};
    };
    std::optional<Record> r1, r2;
    std::thread a([&] { r1 = cache.Read("s", slow); });
    while (slowReads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started only once the first thread is inside its fetch. The sleep gives this one time to
    // reach the cache. Should it come later still, it finds the finished record, because the
    // virtual clock stands still, and the count remains 1.
    std::thread b([&] { r2 = cache.Read("s", slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Has to come before the joins, since the fetch in progress loops until it is set.
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(slowReads, 1);
    EXPECT_EQ(r1->data, r2->data);

    // The reader without a cache: same key, no time passed, yet each read fetches. reads stood at
    // 3, hence 4 and 5.
    RequestTimeReads direct;
    EXPECT_EQ(direct.Read("k", fetch)->data[0], 4);
    EXPECT_EQ(direct.Read("k", fetch)->data[0], 5);
}

}  // namespace
}  // namespace quorixd
