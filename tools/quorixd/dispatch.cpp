/*
 * Takes each HTTP request from its head to its log line. Prepare runs before the body is read: it
 * checks the target, finds the route, establishes who is asking and either answers or lets the
 * server read a JSON body. HandleBody then parses that body and calls the route's handler. The two
 * share a thread-local record, which Log uses for the pattern and user and then clears, so all
 * steps of one request have to run on one thread. Install connects these steps to the server's
 * hooks.
 */
#include "dispatch.h"

#include <cctype>

#include "http_server.h"
#include "log.h"
#include "redfish.h"

namespace quorixd {

namespace {
using Clock = std::chrono::steady_clock;

// What the head's checks decided, for the handler that runs once the body
// is read (the same thread, the same request).
struct Pending {
    // Set only when Prepare has accepted a request whose body is still to come; HandleBody clears
    // it, so one approval runs one handler.
    bool valid = false;
    const MethodRoute* route = nullptr;
    const Resource* resource = nullptr;
    std::string path, pattern;
    std::vector<std::string> params;
    // Empty on open routes, where credentials are not looked at.
    std::optional<Principal> principal;
};
thread_local Pending t_pending;
thread_local Clock::time_point t_start{};
thread_local bool t_started = false;

const char* kWwwAuthenticate = "Basic realm=\"quorixd\", charset=\"UTF-8\"";

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Judged from the headers alone, as nothing of the body has been read yet. A Transfer-Encoding
// header counts as a body whatever its value.
bool HasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string cl = req.get_header_value("Content-Length");
    return !cl.empty() && cl != "0";
}

bool IsJsonType(const std::string& contentType) {
    // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" compares as
    // "application/json".
    std::string t = Lower(contentType.substr(0, contentType.find(';')));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return t == "application/json";
}

// A query Redfish defines that this service does not implement.
std::optional<std::string> UnsupportedQuery(const std::string& query) {
    // Walks the items between '&' and returns the first key that is refused: "a=1&$top=5" gives
    // "$top". A '$' written as %24 is caught too and returned still encoded. Other keys are
    // ignored, and so are empty items.
    size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        const std::string key = item.substr(0, item.find('='));
        if (!key.empty() && (key[0] == '$' || key.rfind("%24", 0) == 0 || key == "only" || key == "excerpt"))
            return key;
        at = end + 1;
    }
    return std::nullopt;
}
}  // namespace

bool ParseJsonBody(const std::string& text, Json& out, std::string& why) {
    // Nesting is bounded before the parser sees the text.
    int depth = 0;
    // Brackets inside strings are not nesting, so {"a":"["} reaches depth 1 only. The escape flag
    // keeps \" from ending the string early.
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                why = "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
    out = Json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        why = text.empty() ? "the body is empty" : "it is not valid JSON";
        return false;
    }
    return true;
}

Dispatcher::Dispatcher(Router& router, Authenticator& auth, LibraryAccess& library, const Settings& settings,
                       std::function<int()> retryAfter)
    : router_(router), auth_(auth), library_(library), settings_(settings), retryAfter_(std::move(retryAfter)) {}

// The order of checks decides which error a client sees: target, query and version first, then the
// account, and only then whether the resource and method exist, the role and the library's state.
// With runHandler false the same checks are made, but no handler runs.
Dispatcher::Step Dispatcher::Prepare(const httplib::Request& req, httplib::Response& res, bool runHandler) {
    // Threads serve many requests, so whatever an earlier one left here must go before the first
    // check can fail.
    t_pending = Pending{};
    // Worked out before the try because the catch needs it as well.
    const bool hasBody = HasBody(req);
    try {
        Target target;
        std::string why;
        if (!ParseTarget(req.target, target, why))
            throw HttpError(400, "InvalidURI", "The URI is not valid: " + why + ".", {Printable(req.target, 128)});
        if (auto q = UnsupportedQuery(target.query))
            throw HttpError(501, "QueryNotSupported", "Querying is not supported by the implementation.", {*q});
        if (req.has_header("OData-Version") && req.get_header_value("OData-Version") != "4.0")
            throw HttpError(412, "HeaderInvalid", "The header 'OData-Version' is invalid: this service speaks 4.0.",
                            {"OData-Version: " + Printable(req.get_header_value("OData-Version"), 32)});

        const auto method = ParseMethod(req.method);
        const auto match = router_.Find(target.segments);
        // An unknown path and an unknown method both leave the route null; they are told apart
        // further down, after the account check.
        const MethodRoute* route = match && method ? match->resource->For(*method) : nullptr;
        const bool openRoute = route != nullptr && (route->access == Access::Public || route->access == Access::Login);
        // One open method makes the whole resource open for this purpose. If only its POST is
        // open, a DELETE it does not have gets 405 without signing in, while a GET that needs an
        // account still gets 401.
        bool openResource = false;
        if (match)
            for (auto m : {Method::Get, Method::Post, Method::Put, Method::Patch, Method::Delete})
                if (const auto* r = match->resource->For(m); r && (r->access == Access::Public || r->access == Access::Login))
                    openResource = true;

        // Only the open resources say anything to a client without an account:
        // the rest cannot be told apart from one that does not exist.
        std::optional<Principal> who;
        const bool needsAccount = route != nullptr ? !openRoute : !openResource;
        if (needsAccount) {
            Principal p;
            const std::string token = req.get_header_value("X-Auth-Token");
            const std::string authz = req.get_header_value("Authorization");
            // A null pointer means the header is absent; an empty header is still passed on. The
            // difference matters because a token that is present rules out Basic.
            const auto o = auth_.Authenticate(req.has_header("X-Auth-Token") ? &token : nullptr,
                                              req.has_header("Authorization") ? &authz : nullptr, p);
            switch (o) {
            case Authenticator::Outcome::Ok:
                who = p;
                // Stored at once, so the log names the user even when a later check refuses the
                // request.
                t_pending.principal = p;
                break;
            case Authenticator::Outcome::Busy:
                throw NotReady(1, "too many sign-ins are being checked at once");
            case Authenticator::Outcome::BadCredentials:
                throw HttpError(401, "ResourceAtUriUnauthorized",
                                "While accessing the resource at " + target.path +
                                    ", the service received an authorization error: the user name or password is wrong.",
                                {target.path, "wrong user name or password"})
                    .With("WWW-Authenticate", kWwwAuthenticate);
            case Authenticator::Outcome::BadToken:
            case Authenticator::Outcome::NoCredentials:
                throw HttpError(401, "NoValidSession", "There is no valid session established with the implementation.")
                    .With("WWW-Authenticate", kWwwAuthenticate);
            }
        }
        // Thrown only after the account check, so a client without valid credentials gets 401 for
        // an unknown path and not 404.
        if (!match) throw NotFound(target.path);
        // Set before the remaining checks, so requests refused with 405, 403 or for the library
        // are logged with their pattern; those that failed earlier have none.
        t_pending.pattern = match->resource->Pattern();
        if (!route) {
            throw HttpError(405, "OperationNotAllowed", "The HTTP method is not allowed on this resource.",
                            {Printable(req.method, 16)})
                .With("Allow", match->resource->Allow());
        }
        if (route->access == Access::Admin && (!who || who->role != Role::Admin))
            throw HttpError(403, "InsufficientPrivilege",
                            "There are insufficient privileges for the account or credentials associated with the "
                            "current session to perform the requested operation.");
        // Comes after the role check, so a client without the privilege gets 403 and learns
        // nothing about the library's state.
        if ((route->flags & kNeedsLibrary) != 0 && library_.GetState() != LibraryAccess::State::Ready) {
            const auto state = library_.GetState();
            throw NotReady(retryAfter_(), state == LibraryAccess::State::Refused
                                              ? "the library refused to initialise"
                                              : "the library is not initialised yet");
        }

        Pending& p = t_pending;
        p.route = route;
        p.resource = match->resource;
        p.path = target.path;
        p.params = match->params;
        if ((route->flags & kJsonBody) != 0) {
            // DELETE alone may leave out its body; HandleBody then hands the handler an empty
            // Json.
            if (!hasBody && req.method != "DELETE") throw BadJson("the body is empty");
            if (hasBody && !IsJsonType(req.get_header_value("Content-Type")))
                throw HttpError(415, "HeaderInvalid",
                                "The header 'Content-Type' is invalid: the body must be application/json.",
                                {"Content-Type: " + Printable(req.get_header_value("Content-Type"), 64)});
            const std::string cl = req.get_header_value("Content-Length");
            // More than 12 characters is called too large without parsing, so n stays at or below
            // 999,999,999,999 and cannot overflow a 64-bit size_t. A length equal to the limit is
            // still accepted.
            bool tooLarge = cl.size() > 12;
            if (!tooLarge && !cl.empty()) {
                size_t n = 0;
                for (char c : cl) {
                    if (c < '0' || c > '9') throw ErrorForStatus(400);
                    n = n * 10 + static_cast<size_t>(c - '0');
                }
                tooLarge = n > settings_.limits.maxBodyBytes;
            }
            if (tooLarge)
                throw HttpError(413, "GeneralError",
                                "The request body is larger than the service accepts (" +
                                    std::to_string(settings_.limits.maxBodyBytes) + " bytes).");
            p.valid = true;
            return Step::ReadBody;
        }
        // Reached by the Expect check: the request is acceptable, and the untouched status tells
        // the caller so.
        if (!runHandler) return Step::Answered;
        // A body nobody reads cannot stay on the connection.
        if (hasBody) {
            CloseAfterResponse();
            res.set_header("Connection", "close");
        }
        RequestContext ctx{req, res, p.path, p.params, p.principal, Json(), req.method == "HEAD", p.resource};
        route->handler(ctx);
        // -1 is the server's mark for a status nobody has set, so a handler that sets none answers
        // 200.
        if (res.status == -1) res.status = 200;
        return Step::Answered;
    } catch (const HttpError& e) {
        // The pattern and principal stay in place for the log. Exceptions of other types pass
        // through to the caller.
        t_pending.valid = false;
        SendError(res, e);
        if (hasBody) {
            CloseAfterResponse();
            res.set_header("Connection", "close");
        }
        return Step::Answered;
    }
}

void Dispatcher::HandleBody(const httplib::Request& req, httplib::Response& res) {
    // Without an approval from Prepare there is no route to call, so the request ends here.
    if (!t_pending.valid) {
        SendError(res, ErrorForStatus(400));
        return;
    }
    t_pending.valid = false;
    const Pending& p = t_pending;
    try {
        RequestContext ctx{req, res, p.path, p.params, p.principal, Json(), false, p.resource};
        std::string why;
        // An empty body is parsed, and so refused, for all methods but DELETE.
        if (!req.body.empty() || req.method != "DELETE") {
            if (!ParseJsonBody(req.body, ctx.body, why)) throw BadJson(why);
        }
        p.route->handler(ctx);
        if (res.status == -1) res.status = 200;
    } catch (const HttpError& e) {
        SendError(res, e);
    }
}

void Dispatcher::Install(httplib::Server& server) {
    server.set_default_headers({{"OData-Version", "4.0"},
                                {"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"}});
    // Handled ends the request with the answer Prepare made; Unhandled lets the server read the
    // body and go on to the catch-all routes below.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_start = Clock::now();
        t_started = true;
        return Prepare(req, res, true) == Step::Answered ? httplib::Server::HandlerResponse::Handled
                                                         : httplib::Server::HandlerResponse::Unhandled;
    });
    // An Expect: 100-continue is answered with the refusal the request
    // would get, so a refused client never sends its body.
    server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(req, res, false) == Step::ReadBody) return 100;
        // Answered with no status set means the checks passed and no JSON body is needed, so the
        // client may go on.
        if (res.status == -1) return 100;
        return res.status;
    });
    auto body = [this](const httplib::Request& req, httplib::Response& res) { HandleBody(req, res); };
    // The pattern matches any path because Prepare has already picked the real route; these
    // entries only bring the read body to HandleBody.
    server.Post(".*", body);
    server.Put(".*", body);
    server.Patch(".*", body);
    server.Delete(".*", body);
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A response that already has a body was written by a handler or an earlier error, and is
        // left as it is.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // The parser refused the request: what follows on the connection
        // cannot be trusted to start a request.
        CloseAfterResponse();
        res.set_header("Connection", "close");
        SendError(res, ErrorForStatus(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // The exception's text goes to the log only; the client gets a plain 500.
        LogLine("internal error serving " + Printable(req.method, 16) + " " + Printable(req.path) + ": " + Printable(what));
        // An Allow header set before the throw would otherwise go out with the 500.
        res.headers.erase("Allow");
        SendError(res, ErrorForStatus(500));
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
}

void Dispatcher::Log(const httplib::Request& req, const httplib::Response& res) {
    RequestRecord r;
    r.method = Printable(req.method, 16);
    r.path = Printable(req.path);
    r.status = res.status;
    r.pattern = t_pending.pattern;
    if (t_pending.principal) r.user = t_pending.principal->user;
    // A request that never reached the pre-routing hook has no start time and is recorded as 0 ms.
    r.milliseconds = t_started ? std::chrono::duration<double, std::milli>(Clock::now() - t_start).count() : 0.0;
    // Cleared together with the pending record, so that a later request on this thread that fails
    // early does not inherit this one's time or user.
    t_started = false;
    t_pending = Pending{};
    if (settings_.logRequests)
        LogLine(Printable(req.remote_addr, 64) + " " + (r.user.empty() ? "-" : r.user) + " " + r.method + " " + r.path +
                " " + std::to_string(r.status));
    // Observers get the record even when request logging is off.
    for (const auto& o : observers_) o(r);
}

}  // namespace quorixd
