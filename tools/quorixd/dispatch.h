// The request pipeline between cpp-httplib and the router: target, query and
// header checks, the resource and method, authentication and role, the
// library's readiness and the body, in that order, each refusal a Redfish
// error. Requests without a body are answered before the parser would read
// one; a JSON body is read (within its limit) and parsed only for the routes
// that take one and only once the request is allowed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "auth.h"
#include "library.h"
#include "router.h"
#include "settings.h"

namespace quorixd {

// One answered request, for the access log and for observers (metrics).
struct RequestRecord {
    std::string method;
    std::string path;     // as received, made printable
    std::string pattern;  // the route's pattern, empty when none matched
    std::string user;     // empty when unauthenticated
    int status = 0;
    double milliseconds = 0;
};
using RequestObserver = std::function<void(const RequestRecord&)>;

class Dispatcher {
public:
    // `retryAfter` gives the seconds a 503 for an unready library names.
    Dispatcher(Router& router, Authenticator& auth, LibraryAccess& library, const Settings& settings,
               std::function<int()> retryAfter);
    void Install(httplib::Server& server);
    void AddObserver(RequestObserver o) { observers_.push_back(std::move(o)); }

private:
    enum class Step { Answered, ReadBody };
    Step Prepare(const httplib::Request& req, httplib::Response& res, bool runHandler);
    void HandleBody(const httplib::Request& req, httplib::Response& res);
    void Log(const httplib::Request& req, const httplib::Response& res);

    Router& router_;
    Authenticator& auth_;
    LibraryAccess& library_;
    const Settings& settings_;
    std::function<int()> retryAfter_;
    std::vector<RequestObserver> observers_;
};

// The largest nesting of arrays and objects a JSON body may have.
inline constexpr int kMaxJsonDepth = 32;
// Parses a request body: nullopt-like discarded value with `why` when it is
// not JSON or nests too deeply.
bool ParseJsonBody(const std::string& text, Json& out, std::string& why);

}  // namespace quorixd
