// The HTTP layer: cpp-httplib parses requests, routes them and writes the
// answers; the connections beneath it are quorixd's own, so that every
// input is bounded before the parser sees it. A connection's head (request
// line and header fields) is read and checked whole against the limits
// first; its body is read within a byte budget and a deadline; every read
// and write waits at most its time-out; connections beyond the limit are
// refused at once; TLS is OpenSSL's, set up here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "settings.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quorixd {

// A server certificate and key, loaded once.
class TlsContext {
public:
    // nullptr, with `error`, when the files cannot be used.
    static std::unique_ptr<TlsContext> Load(const std::string& certFile, const std::string& keyFile,
                                            std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* Get() const { return ctx_; }

private:
    TlsContext() = default;
    SSL_CTX* ctx_ = nullptr;
};

// How far a request's head has arrived, checked against the limits as bytes
// come: a head is complete at its empty line; it is refused (414 for the
// request line, 431 for header fields, 400 for a malformed line) as soon as
// what arrived already breaks a limit.
class HeadScanner {
public:
    explicit HeadScanner(const Limits& limits) : limits_(limits) {}
    enum class State { Incomplete, Complete, Refused };
    // `head` holds the bytes received so far from the request's start.
    State Scan(std::string_view head);
    size_t HeadLength() const { return headLength_; }  // when Complete
    int RefusedStatus() const { return status_; }      // when Refused
    const std::string& Reason() const { return reason_; }
    void Reset() { *this = HeadScanner(limits_); }

private:
    State Refuse(int status, std::string why);

    Limits limits_;
    size_t scanned_ = 0;       // complete lines checked so far end here
    size_t requestLineEnd_ = 0;
    int headerCount_ = 0;
    size_t headLength_ = 0;
    int status_ = 0;
    std::string reason_;
};

// Asks the connection serving the calling request to close once its answer
// is written (a request whose body is left unread, a refusal).
void CloseAfterResponse();

class HttpServer : public httplib::Server {
public:
    HttpServer(const Limits& limits, const TlsContext* tls);
    ~HttpServer() override;

    // Binds `host`:`port` (0: any free port); the bound port, or -1.
    int Bind(const std::string& host, int port);
    // Serves until Stop; returns once every connection has ended.
    void Serve();
    // Stops accepting; each connection ends after the request it serves.
    void Stop();
    bool Stopping() const { return stopping_.load(); }
    size_t OpenConnections() const { return open_.load(); }
    // Connections accepted and waiting for a worker.
    size_t WaitingConnections() const;

private:
    class Pool;
    class Connection;
    bool process_and_close_socket(socket_t sock) override;
    void Refuse(socket_t sock);

    Limits limits_;
    const TlsContext* tls_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> open_{0};
    std::atomic<Pool*> pool_{nullptr};
    std::atomic<std::int64_t> lastRefusalLogMs_{0};
};

}  // namespace quorixd
