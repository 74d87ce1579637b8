/*
 * Builds Redfish error objects and writes JSON replies into httplib responses. A failure travels
 * as an HttpError, made by a helper such as NotFound or NotReady, or from a bare status by
 * ErrorForStatus, and SendError turns it into headers, a body and a status. SendError depends on
 * the layout that ErrorBody returns, because it writes the severity into the first extended-info
 * entry.
 */
#include "redfish.h"

#include <httplib.h>

namespace quorixd {

namespace {
const char* Severity(int status) { return status >= 500 || status == 401 || status == 403 ? "Critical" : "Warning"; }

// Compares ids without the registry prefix, so ErrorBody passes the bare messageId and not the
// full code. An id not listed here gets the general advice at the end.
const char* Resolution(const std::string& id) {
    if (id == "ResourceMissingAtURI") return "Place a valid resource at the URI or correct the URI and resubmit the request.";
    if (id == "OperationNotAllowed") return "Use a method the Allow header lists.";
    if (id == "NoValidSession") return "Establish a session (POST /redfish/v1/SessionService/Sessions) or send HTTP Basic credentials.";
    if (id == "ResourceAtUriUnauthorized") return "Ensure that the user name and password are correct.";
    if (id == "InsufficientPrivilege") return "Sign in with an account that holds the admin role.";
    if (id == "MalformedJSON") return "Ensure that the request body is valid JSON and resubmit the request.";
    if (id == "ServiceTemporarilyUnavailable") return "Wait for the time the Retry-After header gives and resubmit the request.";
    if (id == "SessionLimitExceeded") return "Reduce the number of other sessions before trying to establish the session.";
    return "Correct the request and resubmit it.";
}
}  // namespace

Json ErrorBody(const std::string& messageId, const std::string& message, const std::vector<std::string>& args) {
    // GeneralError becomes Base.1.16.0.GeneralError, and the same full id serves as both code and
    // MessageId.
    const std::string code = std::string(kBaseRegistry) + "." + messageId;
    Json info = {{"@odata.type", "#Message.v1_1_1.Message"},
                 {"MessageId", code},
                 {"Message", message},
                 {"MessageArgs", args},
                 {"MessageSeverity", "Critical"},
                 {"Resolution", Resolution(messageId)}};
    // Json::array is spelled out so that the single message stays an element of an array, which
    // SendError indexes with [0].
    return {{"error", {{"code", code}, {"message", message}, {"@Message.ExtendedInfo", Json::array({info})}}}};
}

void SendJson(httplib::Response& res, int status, const Json& body) {
    // In the dump below, an invalid byte is written as U+FFFD; the default error handler would
    // throw instead, and no body would be set.
    res.status = status;
    // Texts from the firmware may hold bytes that are not UTF-8.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

void SendError(httplib::Response& res, const HttpError& e) {
    Json body = ErrorBody(e.messageId, e.what(), e.args);
    // Replaces the fixed Critical from ErrorBody, which is not told the status: a 404 becomes
    // Warning, a 503 stays Critical.
    body["error"]["@Message.ExtendedInfo"][0]["MessageSeverity"] = Severity(e.status);
    for (const auto& [k, v] : e.headers) res.set_header(k, v);
    SendJson(res, e.status, body);
}

// A status without a case of its own is kept and gets its message by range: 507 gives
// InternalError, 418 gives GeneralError.
HttpError ErrorForStatus(int status) {
    switch (status) {
    case 400: return HttpError(400, "GeneralError", "The request is not a valid HTTP request.");
    case 404: return HttpError(404, "ResourceMissingAtURI", "The resource at the URI was not found.");
    case 405: return HttpError(405, "OperationNotAllowed", "The HTTP method is not allowed on this resource.");
    case 408: return HttpError(408, "GeneralError", "The request did not arrive in time.");
    case 411: return HttpError(411, "HeaderMissing", "The request body needs a Content-Length.", {"Content-Length"});
    case 413: return HttpError(413, "GeneralError", "The request body is larger than the service accepts.");
    case 414: return HttpError(414, "GeneralError", "The request line is longer than the service accepts.");
    case 416: return HttpError(416, "GeneralError", "The requested range cannot be served.");
    case 417: return HttpError(417, "HeaderInvalid", "The Expect header is not supported.", {"Expect"});
    case 431: return HttpError(431, "GeneralError", "The request's header fields are larger than the service accepts.");
    case 503: return HttpError(503, "ServiceTemporarilyUnavailable", "The service is temporarily unavailable.", {"1"});
    default:
        if (status >= 500) return HttpError(status, "InternalError", "The request failed due to an internal service error.");
        return HttpError(status, "GeneralError", "The request cannot be served.");
    }
}

HttpError NotFound(const std::string& uri) {
    return HttpError(404, "ResourceMissingAtURI", "The resource at the URI '" + uri + "' was not found.", {uri});
}

HttpError NotReady(int retryAfterSeconds, const std::string& why) {
    // One string serves the text, the message argument and the Retry-After header, so the three
    // agree: 5 gives "Retry in 5 seconds." and a header value of 5.
    const std::string secs = std::to_string(retryAfterSeconds);
    return HttpError(503, "ServiceTemporarilyUnavailable",
                     "The service is temporarily unavailable: " + why + ". Retry in " + secs + " seconds.", {secs})
        .With("Retry-After", secs);
}

// The text puts a colon before why and a full stop after it, so why should come without end
// punctuation.
HttpError BadJson(const std::string& why) {
    return HttpError(400, "MalformedJSON",
                     "The request body submitted was malformed JSON and could not be parsed by the receiving service: " + why +
                         ".");
}

// The double braces make an object with one member; a single pair would give an array of two
// strings.
Json Link(const std::string& uri) { return Json{{"@odata.id", uri}}; }

}  // namespace quorixd
