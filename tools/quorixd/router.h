// The router: resources by URI pattern, each with its methods, the access
// each method needs and what it needs of the library. Resource modules
// (resources_*.cpp) register here; the dispatcher does paths, access,
// readiness and bodies before a handler runs, so a handler only computes
// its answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "redfish.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quorixd {

enum class Method { Get, Post, Put, Patch, Delete };
const char* MethodName(Method m);
// GET, POST, PUT, PATCH, DELETE; HEAD reads as GET.
std::optional<Method> ParseMethod(std::string_view s);

enum class Access {
    Public,  // anyone: the service root
    Login,   // anyone; the request carries its own credentials (a session's creation)
    Read,    // an account of any role
    Admin,   // an account with the admin role
};

// Route flags.
inline constexpr unsigned kNeedsLibrary = 1u;  // 503 until the library is initialised
inline constexpr unsigned kJsonBody = 2u;      // takes a JSON body (Content-Type application/json)

// Who sent the request.
struct Principal {
    std::string user;
    Role role = Role::Read;
    std::string sessionId;  // empty for HTTP Basic
};

class Resource;

struct RequestContext {
    const httplib::Request& http;
    httplib::Response& res;
    std::string path;                  // canonical: decoded segments joined by '/', no trailing slash
    std::vector<std::string> params;   // the pattern's {name} values in order (a {*name} holds the rest)
    std::optional<Principal> principal;
    Json body;                         // the parsed body of a kJsonBody route
    bool head = false;                 // a HEAD request (the body is dropped on the wire)
    const Resource* resource = nullptr;
};
using Handler = std::function<void(RequestContext&)>;
// Adds properties to a resource's body before it is sent (another module's
// part of the same resource: a status, a link).
using Extender = std::function<void(RequestContext&, Json&)>;

struct MethodRoute {
    Access access = Access::Read;
    unsigned flags = 0;
    Handler handler;
};

class Resource {
public:
    Resource& On(Method m, Access access, Handler h, unsigned flags = 0);
    const MethodRoute* For(Method m) const;
    // "GET, HEAD, PATCH": the Allow header.
    std::string Allow() const;
    const std::string& Pattern() const { return pattern_; }
    Resource& Extend(Extender e);
    // Runs the extenders over `body` and sends it with `status`.
    void Send(RequestContext& ctx, int status, Json body) const;

private:
    friend class Router;
    std::string pattern_;
    std::vector<std::string> segments_;
    std::map<Method, MethodRoute> methods_;
    std::vector<Extender> extenders_;
};

class Router {
public:
    // Pattern segments are literals, "{name}" (one non-empty segment) or, last,
    // "{*name}" (one or more segments). The same pattern returns the same
    // resource, so modules may add methods to one another's resources.
    Resource& Add(const std::string& pattern);

    // A link the service root shows as a property ("Systems" ->
    // "/redfish/v1/Systems"); the module that serves the collection adds it.
    void AddRootLink(const std::string& name, const std::string& uri);
    const std::vector<std::pair<std::string, std::string>>& RootLinks() const { return rootLinks_; }

    struct Match {
        const Resource* resource = nullptr;
        std::vector<std::string> params;
    };
    // The resource for decoded path segments: literals beat parameters.
    std::optional<Match> Find(const std::vector<std::string>& segments) const;

private:
    std::vector<std::unique_ptr<Resource>> resources_;
    std::vector<std::pair<std::string, std::string>> rootLinks_;
};

// A request target split into decoded path segments (a trailing slash
// dropped) and its query. False, with `why`, for a target that names no
// path safely: not starting with '/', bad percent-encoding, a "." or ".."
// segment, or a segment holding '/', '\', NUL or a control character once
// decoded.
struct Target {
    std::vector<std::string> segments;
    std::string path;   // "/" + segments joined by '/'
    std::string query;  // after '?', undecoded
};
bool ParseTarget(std::string_view target, Target& out, std::string& why);

}  // namespace quorixd
