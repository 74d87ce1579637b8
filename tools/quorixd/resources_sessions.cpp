// The session service: signing in (a session's creation with a user name and
// password, answered with its token once), the sessions an account may
// see, and signing out.
#include <httplib.h>

#include "log.h"
#include "platform.h"
#include "service.h"

namespace quorixd {

namespace {
constexpr const char* kSessions = "/redfish/v1/SessionService/Sessions";

// Builds the one representation that both sign-in and a later read of the session return. It works
// from SessionInfo alone, and Password is a constant null, so neither the token nor the password
// can reach the body through here.
Json SessionBody(const SessionInfo& s) {
    const std::string uri = std::string(kSessions) + "/" + s.id;
    return Json{{"@odata.id", uri},
                {"@odata.type", "#Session.v1_5_0.Session"},
                {"Id", s.id},
                {"Name", "User Session"},
                {"Description", "A session of user " + s.user},
                {"UserName", s.user},
                {"Password", nullptr},
                {"SessionType", "Redfish"},
                {"CreatedTime", plat::IsoUtc(s.createdUnix)},
                {"ClientOriginIPAddress", s.origin}};
}

// An admin sees every session; another account sees its own.
bool Visible(const SessionInfo& s, const RequestContext& ctx) {
    // A request without a principal sees nothing, so callers may dereference ctx.principal once
    // this has returned true. The handlers for the list, the single session and the deletion all
    // rely on this one test.
    return ctx.principal && (ctx.principal->role == Role::Admin || ctx.principal->user == s.user);
}

// Reads a required string property or throws a 400 that names it. A missing name gives
// PropertyMissing, while a present value of another type, null included, gives
// PropertyValueTypeError. An empty string passes, so judging the content is left to the caller.
std::string StringProperty(const Json& body, const char* name) {
    if (!body.contains(name))
        throw HttpError(400, "PropertyMissing",
                        std::string("The property ") + name + " is a required property and must be included in the request.",
                        {name});
    // The body is const, so indexing cannot create a missing key; the contains check above has to
    // come first.
    const Json& v = body[name];
    if (!v.is_string())
        throw HttpError(400, "PropertyValueTypeError",
                        std::string("The value for the property ") + name + " is of a different type than the property can accept.",
                        {v.dump(), name});
    return v.get<std::string>();
}
}  // namespace

// The handlers keep a reference to the Service and run long after this function returns, so the
// Service must outlive the router's use. They ask the session store afresh on each request and
// hold no state of their own.
void RegisterSessionService(Service& s) {
    Router& r = s.Routes();
    r.AddRootLink("SessionService", "/redfish/v1/SessionService");

    r.Add("/redfish/v1/SessionService").On(Method::Get, Access::Read, [&s](RequestContext& ctx) {
        ctx.resource->Send(ctx, 200,
                           Json{{"@odata.id", "/redfish/v1/SessionService"},
                                {"@odata.type", "#SessionService.v1_1_8.SessionService"},
                                {"Id", "SessionService"},
                                {"Name", "Session Service"},
                                {"Description", "Sessions of this service"},
                                {"ServiceEnabled", true},
                                {"SessionTimeout", s.Sessions().IdleTimeoutSeconds()},
                                {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
                                {"Sessions", Link(kSessions)}});
    });

    r.Add(kSessions)
        .On(Method::Get, Access::Read,
            [&s](RequestContext& ctx) {
                Json members = Json::array();
                for (const auto& info : s.Sessions().List())
                    if (Visible(info, ctx)) members.push_back(Link(std::string(kSessions) + "/" + info.id));
                // The count is taken before the array is moved into the answer; read afterwards,
                // it would no longer tell the number of members. It counts what the caller may
                // see, so a non-admin with one of five sessions gets 1.
                const size_t count = members.size();
                ctx.resource->Send(ctx, 200,
                                   Json{{"@odata.id", kSessions},
                                        {"@odata.type", "#SessionCollection.SessionCollection"},
                                        {"Name", "Session Collection"},
                                        {"Members", std::move(members)},
                                        {"Members@odata.count", count}});
            })
        .On(
            Method::Post, Access::Login,
            [&s](RequestContext& ctx) {
                // A body can be valid JSON and still not be an object, such as [1]. It is turned
                // away here, before the property lookups, which expect named members.
                if (!ctx.body.is_object())
                    throw HttpError(400, "UnrecognizedRequestBody",
                                    "The service detected a malformed request body that it was unable to interpret: "
                                    "it must be a JSON object with UserName and Password.");
                const std::string user = StringProperty(ctx.body, "UserName");
                const std::string password = StringProperty(ctx.body, "Password");
                Account account;
                // Only Ok goes on to open a session. Busy is a temporary state and asks the client
                // to retry, while the default branch gives all other outcomes the same 401, so the
                // answer does not tell which part of the credentials failed.
                switch (s.Auth().CheckPassword(user, password, account)) {
                case Authenticator::Outcome::Ok: break;
                case Authenticator::Outcome::Busy: throw NotReady(1, "too many sign-ins are being checked at once");
                default:
                    // The name is client input, so it is logged only if it passes IsSafeUserName;
                    // otherwise a fixed text stands in for it. The password is not logged.
                    LogLine("sign-in refused for user " +
                            (IsSafeUserName(user) ? user : std::string("(not a valid name)")) + " from " +
                            Printable(ctx.http.remote_addr, 64));
                    throw HttpError(401, "ResourceAtUriUnauthorized",
                                    "While accessing the resource at " + std::string(kSessions) +
                                        ", the service received an authorization error: the user name or password is "
                                        "wrong.",
                                    {kSessions, "wrong user name or password"});
                }
                SessionInfo info;
                std::string token;
                // Create hands back the session's description and its token separately. The token
                // goes only into the response header below, not into the log line or the body.
                switch (s.Sessions().Create(account, ctx.http.remote_addr, info, token)) {
                case SessionStore::Outcome::Ok: break;
                // A full store is reported as a passing condition: the client is told to come back
                // after 60 seconds, and no existing session is ended here to make room.
                case SessionStore::Outcome::Full:
                    throw HttpError(503, "SessionLimitExceeded",
                                    "The session establishment failed due to the number of simultaneous sessions "
                                    "exceeding the limit of the implementation.")
                        .With("Retry-After", "60");
                case SessionStore::Outcome::NoRandom:
                    LogLine("the system's random generator failed; no session was opened");
                    throw ErrorForStatus(500);
                }
                LogLine("session " + info.id + " opened for user " + info.user + " (" + RoleName(info.role) +
                        ") from " + Printable(info.origin, 64));
                const std::string uri = std::string(kSessions) + "/" + info.id;
                // Location carries the same URI as the body's @odata.id, which is the address the
                // client later deletes to sign out.
                ctx.res.set_header("X-Auth-Token", token);
                ctx.res.set_header("Location", uri);
                ctx.resource->Send(ctx, 201, SessionBody(info));
            },
            kJsonBody);

    r.Add(std::string(kSessions) + "/{id}")
        .On(Method::Get, Access::Read,
            [&s](RequestContext& ctx) {
                const auto info = s.Sessions().Get(ctx.params[0]);
                // An unknown id and another user's session give the same 404, so an account cannot
                // find out which foreign session ids exist.
                if (!info || !Visible(*info, ctx)) throw NotFound(ctx.path);
                ctx.resource->Send(ctx, 200, SessionBody(*info));
            })
        // Signing out needs no admin role: any account may end its own sessions.
        .On(Method::Delete, Access::Read, [&s](RequestContext& ctx) {
            // The session is looked up before it is removed, both to apply the visibility rule and
            // to have its user for the log. An admin may therefore close anyone's session, and the
            // log names both the owner and the one who closed it.
            const auto info = s.Sessions().Get(ctx.params[0]);
            if (!info || !Visible(*info, ctx)) throw NotFound(ctx.path);
            s.Sessions().Remove(info->id);
            LogLine("session " + info->id + " of user " + info->user + " closed by " + ctx.principal->user);
            // A 204 carries no body, so Send is bypassed and extenders do not run for a deletion.
            ctx.res.status = 204;
        });
}

}  // namespace quorixd
