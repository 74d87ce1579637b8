// Redfish conventions shared by every resource: the JSON reply with its
// headers, and error bodies with messages of the Base registry.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace quorixd {

using Json = nlohmann::ordered_json;

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kBaseRegistry = "Base.1.16.0";

// A failure a handler answers with: the status, the Base message id, the
// message text and its arguments, and headers it needs (Allow, Retry-After,
// WWW-Authenticate).
struct HttpError : std::runtime_error {
    HttpError(int status, std::string messageId, std::string message, std::vector<std::string> args = {})
        : std::runtime_error(message), status(status), messageId(std::move(messageId)), args(std::move(args)) {}
    HttpError& With(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    int status;
    std::string messageId;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error": {"code", "message", "@Message.ExtendedInfo": [...]}}
Json ErrorBody(const std::string& messageId, const std::string& message, const std::vector<std::string>& args);
void SendJson(httplib::Response& res, int status, const Json& body);
void SendError(httplib::Response& res, const HttpError& e);
// The error a status stands for when something below the resources (the HTTP
// parser, a limit) refused a request with no body of its own.
HttpError ErrorForStatus(int status);

// Common errors.
HttpError NotFound(const std::string& uri);
HttpError NotReady(int retryAfterSeconds, const std::string& why);
HttpError BadJson(const std::string& why);

// {"@odata.id": uri}
Json Link(const std::string& uri);

}  // namespace quorixd
