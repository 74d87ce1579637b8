/*
 * Turns a raw request target into decoded segments and picks the registered resource whose pattern
 * fits them best. Modules fill the table through Add, On and Extend; a request then goes through
 * ParseTarget, Find and For to a handler, which answers through Send. Patterns and targets are
 * both compared segment by segment, so an encoded slash cannot shift the boundaries. Nothing here
 * locks, so registration has to be finished before requests are served.
 */
#include "router.h"

#include <memory>

namespace quorixd {

namespace {
// Starts at 1 to skip the leading slash and drops empty segments, so "/a/b/" yields a and b.
// ParseTarget, by contrast, keeps inner empty segments, which then match no pattern.
std::vector<std::string> SplitPattern(const std::string& pattern) {
    std::vector<std::string> out;
    size_t at = 1;
    while (at <= pattern.size()) {
        size_t end = pattern.find('/', at);
        if (end == std::string::npos) end = pattern.size();
        if (end > at) out.push_back(pattern.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "{*name}" passes this test as well, so Find must ask IsRest first. "{}" is too short and counts
// as a literal.
bool IsParam(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool IsRest(const std::string& s) { return s.size() > 3 && s.rfind("{*", 0) == 0 && s.back() == '}'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

const char* MethodName(Method m) {
    switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    }
    return "?";
}

// Matching is case-sensitive, and HEAD shares the GET route; that is why Allow lists HEAD wherever
// GET is registered.
std::optional<Method> ParseMethod(std::string_view s) {
    if (s == "GET" || s == "HEAD") return Method::Get;
    if (s == "POST") return Method::Post;
    if (s == "PUT") return Method::Put;
    if (s == "PATCH") return Method::Patch;
    if (s == "DELETE") return Method::Delete;
    return std::nullopt;
}

Resource& Resource::On(Method m, Access access, Handler h, unsigned flags) {
    // A second registration for the same method replaces the first, with its access and flags.
    methods_[m] = MethodRoute{access, flags, std::move(h)};
    return *this;
}

const MethodRoute* Resource::For(Method m) const {
    auto it = methods_.find(m);
    return it == methods_.end() ? nullptr : &it->second;
}

std::string Resource::Allow() const {
    std::string out;
    // The map is ordered by the enum, so the header's order does not depend on the order of
    // registration.
    for (const auto& [m, route] : methods_) {
        if (!out.empty()) out += ", ";
        out += MethodName(m);
        if (m == Method::Get) out += ", HEAD";
    }
    return out;
}

Resource& Resource::Extend(Extender e) {
    extenders_.push_back(std::move(e));
    return *this;
}

// The body is taken by value, so extenders can change it freely. They run in the order they were
// added, and each sees what the earlier ones did.
void Resource::Send(RequestContext& ctx, int status, Json body) const {
    for (const auto& e : extenders_) e(ctx, body);
    SendJson(ctx.res, status, body);
}

Resource& Router::Add(const std::string& pattern) {
    // Patterns are compared as text, so "/a" and "/a/" would be two resources although they split
    // into the same segments.
    for (auto& r : resources_)
        if (r->pattern_ == pattern) return *r;
    auto r = std::make_unique<Resource>();
    r->pattern_ = pattern;
    r->segments_ = SplitPattern(pattern);
    // Resources are held by pointer, so the references returned here and the pointers in a Match
    // stay valid when the vector grows.
    resources_.push_back(std::move(r));
    return *resources_.back();
}

void Router::AddRootLink(const std::string& name, const std::string& uri) {
    for (auto& [n, u] : rootLinks_)
        if (n == name) {
            u = uri;
            return;
        }
    rootLinks_.emplace_back(name, uri);
}

// Each fitting pattern scores its literal segments and the highest score wins. For
// /redfish/v1/Systems/1, "/redfish/v1/Systems/{id}" scores 3, and a pattern spelling out the 1
// would score 4. On a tie the resource registered first stays, as only a higher score replaces it.
std::optional<Router::Match> Router::Find(const std::vector<std::string>& segments) const {
    std::optional<Match> best;
    int bestLiterals = -1;
    for (const auto& r : resources_) {
        const auto& pat = r->segments_;
        std::vector<std::string> params;
        int literals = 0;
        bool ok = true, restTaken = false;
        for (size_t i = 0; i < pat.size() && ok; ++i) {
            if (IsRest(pat[i])) {
                std::string rest;
                ok = i < segments.size();
                for (size_t k = i; k < segments.size() && ok; ++k) {
                    ok = !segments[k].empty();
                    rest += (k > i ? "/" : "") + segments[k];
                }
                params.push_back(rest);
                restTaken = true;
                break;
            }
            if (i >= segments.size() || segments[i].empty()) {
                ok = false;
            } else if (IsParam(pat[i])) {
                params.push_back(segments[i]);
            } else if (pat[i] == segments[i]) {
                ++literals;
            } else {
                ok = false;
            }
        }
        // The loop only walks the pattern, so a longer target is ruled out here, unless a rest
        // parameter took the remainder.
        if (!ok || (!restTaken && pat.size() != segments.size())) continue;
        if (literals > bestLiterals) {
            bestLiterals = literals;
            best = Match{r.get(), std::move(params)};
        }
    }
    return best;
}

bool ParseTarget(std::string_view target, Target& out, std::string& why) {
    out = Target{};
    if (target.empty() || target[0] != '/') {
        why = "the request target is not an absolute path";
        return false;
    }
    const size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    if (path.find('#') != std::string_view::npos) {
        why = "the request target holds a fragment";
        return false;
    }
    // Splitting comes before decoding, so "%2F" arrives inside a segment and is refused below
    // instead of acting as a separator.
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view raw = path.substr(at, end - at);
        std::string seg;
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '%') {
                if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) {
                    why = "the path has a malformed percent-encoding";
                    return false;
                }
                // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. The
                // result is not decoded again.
                c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
                i += 2;
            }
            // Where char is signed, bytes from 0x80 up are negative and would pass for control
            // characters; the cast lets UTF-8 through.
            const auto u = static_cast<unsigned char>(c);
            if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
                why = "a path segment holds '/', '\\' or a control character";
                return false;
            }
            seg += c;
        }
        // Tested on the decoded text, so "%2e%2e" is caught like "..".
        if (seg == "." || seg == "..") {
            why = "the path has a dot segment";
            return false;
        }
        out.segments.push_back(std::move(seg));
        at = end + 1;
    }
    // "/redfish/v1/Systems/" names "/redfish/v1/Systems"; "/" names no segment.
    if (!out.segments.empty() && out.segments.back().empty()) out.segments.pop_back();
    out.path = "/";
    for (size_t i = 0; i < out.segments.size(); ++i) out.path += (i > 0 ? "/" : "") + out.segments[i];
    return true;
}

}  // namespace quorixd
