/*
 * Bounds connections, heads, bodies and waits beneath cpp-httplib's parser. An accepted socket
 * enters through the pool's enqueue, which refuses it inline or queues it for a worker; the worker
 * runs process_and_close_socket, where a Connection does the TLS handshake and then alternates
 * between reading a whole head and letting process_request parse and answer from that same buffer.
 * Threads share the open-connection count, the job queue and the stopping flag, while two
 * thread-local flags carry per-call signals without parameters. The certificate context is
 * borrowed, so it must outlive the server, and Bind must succeed before Serve.
 */
#include "http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "log.h"
#include "platform.h"
#include "redfish.h"

namespace quorixd {

namespace {
using Clock = std::chrono::steady_clock;

// Set just around the inline call in enqueue. Being thread-local, it leaves workers that are
// serving connections at the same moment unaffected.
thread_local bool t_refusing = false;     // the accept thread runs a refusal inline
// Cleared before each request and read after process_request returns, on the same worker thread.
thread_local bool t_closeAfter = false;   // the request being served asked to close

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Fractions of a millisecond are dropped, so 0.9 ms left gives 0 and counts as expired. The cap at
// 2^30 keeps a distant deadline within int.
int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Takes the oldest queued error and drops the rest. OpenSSL's error queue belongs to the thread,
// and a leftover entry would make a later SSL_get_error on that thread misreport an unrelated
// call.
std::string OpenSslError() {
    const unsigned long e = ERR_get_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

const char* Reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// A complete answer written by the connection itself, for a request that
// never reached the parser.
std::string RawErrorResponse(int status, const HttpError& e) {
    const std::string body = ErrorBody(e.messageId, e.what(), e.args).dump();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    out += "Content-Type: " + std::string(kJsonType) + "\r\n";
    // Announces the close because the caller drops the connection after this answer.
    out += "OData-Version: 4.0\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [k, v] : e.headers) out += k + ": " + v + "\r\n";
    // The length is counted on the serialized body in bytes, so the client can tell where the
    // answer ends.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}
}  // namespace

// Has an effect only when called on the thread that is serving the request, before process_request
// returns. The answer itself is still written in full.
void CloseAfterResponse() { t_closeAfter = true; }

// ---- TLS ----------------------------------------------------------------------

std::unique_ptr<TlsContext> TlsContext::Load(const std::string& certFile, const std::string& keyFile,
                                             std::string& error) {
    // The constructor is private, so make_unique cannot be used. Holding the object from the start
    // lets every early return below free the context through the destructor.
    std::unique_ptr<TlsContext> t(new TlsContext());
    t->ctx_ = SSL_CTX_new(TLS_server_method());
    if (t->ctx_ == nullptr) {
        error = OpenSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(t->ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The file is PEM with the server's own certificate first, followed by any intermediates,
    // which are then sent to clients.
    if (SSL_CTX_use_certificate_chain_file(t->ctx_, certFile.c_str()) != 1) {
        error = "cannot use certificate file '" + certFile + "': " + OpenSslError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(t->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot use key file '" + keyFile + "': " + OpenSslError();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(t->ctx_) != 1) {
        error = "the key in '" + keyFile + "' does not belong to the certificate in '" + certFile + "'";
        return nullptr;
    }
    return t;
}

TlsContext::~TlsContext() {
    // The pointer is null when SSL_CTX_new failed in Load.
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// ---- Head limits --------------------------------------------------------------

HeadScanner::State HeadScanner::Refuse(int status, std::string why) {
    // A nonzero status_ doubles as the refused mark: later Scan calls return Refused at once until
    // Reset.
    status_ = status;
    reason_ = std::move(why);
    return State::Refused;
}

// Resumable: the caller passes the whole buffer again after each read, and scanning goes on from
// scanned_, the end of the last accepted line. For "GET / HTTP/1.1", "Host: a" and an empty line,
// each ending in CR LF, requestLineEnd_ becomes 16, scanned_ reaches 25 and headLength_ is 27. The
// bytes already scanned must not move between calls without a Reset.
HeadScanner::State HeadScanner::Scan(std::string_view head) {
    if (status_ != 0) return State::Refused;
    if (headLength_ != 0) return State::Complete;
    while (true) {
        const size_t nl = head.find('\n', scanned_);
        // Zero can stand for "no request line yet", since an accepted request line has at least
        // three bytes.
        const bool first = requestLineEnd_ == 0;
        if (nl == std::string_view::npos) {
            // Bytes of a line whose LF has not come. Checking them now stops a client from growing
            // the buffer with a line that never ends.
            const size_t partial = head.size() - scanned_;
            if (first && partial > limits_.maxRequestLineBytes)
                return Refuse(414, "request line longer than " + std::to_string(limits_.maxRequestLineBytes) + " bytes");
            if (!first && partial > limits_.maxHeaderLineBytes)
                return Refuse(431, "header line longer than " + std::to_string(limits_.maxHeaderLineBytes) + " bytes");
            if (!first && head.size() - requestLineEnd_ > limits_.maxHeaderBytes)
                return Refuse(431, "header fields longer than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
            return State::Incomplete;
        }
        const std::string_view line = head.substr(scanned_, nl + 1 - scanned_);
        // A bare LF is refused, not taken as a line end, so no accepted head contains one. The
        // size test comes first because a lone LF has no byte before it.
        if (line.size() < 2 || line[line.size() - 2] != '\r') return Refuse(400, "a line does not end with CR LF");
        if (line.find('\0') != std::string_view::npos) return Refuse(400, "a NUL byte in the request head");
        if (first) {
            // Line limits include the CR LF: with a limit of 100, 98 characters pass and 99 are
            // refused.
            if (line.size() > limits_.maxRequestLineBytes)
                return Refuse(414, "request line longer than " + std::to_string(limits_.maxRequestLineBytes) + " bytes");
            if (line.size() == 2) return Refuse(400, "an empty request line");
            requestLineEnd_ = nl + 1;
        } else if (line.size() == 2) {
            headLength_ = nl + 1;
            return State::Complete;
        } else {
            if (line.size() > limits_.maxHeaderLineBytes)
                return Refuse(431, "header line longer than " + std::to_string(limits_.maxHeaderLineBytes) + " bytes");
            // A line starting with a blank would continue the previous field, which would let one
            // field span several lines and escape the per-line limit.
            if (line[0] == ' ' || line[0] == '\t') return Refuse(400, "a folded header line");
            // Counts before comparing, so exactly maxHeaderCount fields are accepted.
            if (++headerCount_ > limits_.maxHeaderCount)
                return Refuse(431, "more than " + std::to_string(limits_.maxHeaderCount) + " header fields");
            if (nl + 1 - requestLineEnd_ > limits_.maxHeaderBytes)
                return Refuse(431, "header fields longer than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
        }
        scanned_ = nl + 1;
    }
}

// ---- Worker pool ----------------------------------------------------------------

// Fixed workers and a bounded number of open connections: one beyond the
// bound is refused in the accept thread at once, never queued.
class HttpServer::Pool : public httplib::TaskQueue {
public:
    Pool(HttpServer& server, size_t threads) : server_(server) {
        // Workers start in the constructor body, when the mutex, condition and queue declared
        // after threads_ already exist.
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~Pool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        // open_ covers queued and served connections alike: with a limit of 100 and 8 busy
        // workers, 92 may wait and the next is refused. Only the accept thread raises the count,
        // so no other increment can slip in between this test and the one below.
        if (server_.open_.load() >= static_cast<size_t>(server_.limits_.maxConnections) || server_.Stopping()) {
            t_refusing = true;
            fn();  // process_and_close_socket refuses it without reading
            t_refusing = false;
            return;
        }
        // Must come before the push. A worker could otherwise finish the job and decrement first,
        // wrapping the unsigned count to a huge value.
        ++server_.open_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

    // May be called twice: the second call, such as the destructor's, finds down_ set and returns.
    // The flag changes under the lock so that a worker about to wait cannot miss it, and joining
    // happens outside the lock because workers need it to drain the queue.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (down_) return;
            down_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    size_t Waiting() {
        std::lock_guard<std::mutex> lock(mu_);
        return jobs_.size();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return down_ || !jobs_.empty(); });
                // Jobs still queued at shutdown are run, not dropped, because running them is what
                // closes their sockets and lowers open_.
                if (jobs_.empty()) return;  // down, and nothing left
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, since a job lasts as long as its connection.
            fn();
        }
    }

    HttpServer& server_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool down_ = false;
};

// ---- One connection -------------------------------------------------------------

class HttpServer::Connection : public httplib::Stream {
public:
    // Takes ownership of the socket. Non-blocking mode is what makes the deadlines hold: reads,
    // writes and the handshake return at once and do their waiting in WaitSocket.
    Connection(HttpServer& server, socket_t sock) : server_(server), limits_(server.limits_), sock_(sock) {
        plat::SetNonBlocking(sock_);
        plat::SetNoDelay(sock_);
        plat::SocketAddress(sock_, true, remoteIp_, remotePort_);
        plat::SocketAddress(sock_, false, localIp_, localPort_);
    }
    ~Connection() override {
        if (ssl_ != nullptr) {
            // OpenSSL does not allow SSL_shutdown on an unfinished handshake. It also writes to
            // the socket, so it has to come before the close below.
            if (handshakeDone_) (void)SSL_shutdown(ssl_);  // best effort, never waited for
            SSL_free(ssl_);
        }
        plat::ShutdownSocket(sock_);
        plat::CloseSocket(sock_);
    }

    // One deadline covers the whole exchange, however many round trips it takes. On false the
    // caller just returns, and the destructor cleans up.
    bool Handshake(const TlsContext& tls) {
        ssl_ = SSL_new(tls.Get());
        if (ssl_ == nullptr || SSL_set_fd(ssl_, sock_) != 1) return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.tlsHandshakeTimeoutMs);
        for (;;) {
            const int rc = SSL_accept(ssl_);
            if (rc == 1) {
                handshakeDone_ = true;
                return true;
            }
            const int err = SSL_get_error(ssl_, rc);
            if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || server_.Stopping()) {
                ERR_clear_error();
                return false;
            }
            // Waits in slices of at most 200 ms so that Stop is noticed; a slice that times out
            // merely retries SSL_accept.
            if (plat::WaitSocket(sock_, err == SSL_ERROR_WANT_WRITE, std::min(MsUntil(deadline), 200)) ==
                    plat::Ready::Error ||
                MsUntil(deadline) == 0)
                return false;
        }
    }

    // Closed means hang up without a word; Refused means status and reason are filled in and an
    // error answer is due.
    enum class Head { Ready, Closed, Refused };
    // Waits for the next request and reads its head. `first`: the
    // connection's first request (else one after a keep-alive pause).
    Head ReadHead(bool first, int& status, std::string& reason) {
        // Drops what the parser consumed but keeps bytes beyond it, which are the start of a
        // request the client sent early. With such bytes present the idle loop below is skipped.
        buf_.erase(0, pos_);
        pos_ = 0;
        scanner_ = std::make_unique<HeadScanner>(limits_);
        // Idle: wait for the first byte.
        const auto idleDeadline =
            Clock::now() + std::chrono::milliseconds(first ? limits_.headerTimeoutMs : limits_.keepAliveTimeoutMs);
        // waited grants a kept-alive connection at least one read attempt before it can be dropped
        // in favour of a queued one.
        for (bool waited = false; buf_.empty(); waited = true) {
            if (server_.Stopping()) return Head::Closed;
            // An idle connection gives its worker up to one that waits.
            if (!first && waited && server_.WaitingConnections() > 0) return Head::Closed;
            const int left = MsUntil(idleDeadline);
            if (left == 0) {
                if (!first) return Head::Closed;
                status = 408;
                reason = "no request within " + std::to_string(limits_.headerTimeoutMs) + " ms";
                return Head::Refused;
            }
            // Short slices let the loop recheck Stop and the queue; a time-out here (-1) simply
            // goes round again.
            const long n = Fill(std::min(left, 100));
            if (n == 0 || n == -2) return Head::Closed;
        }
        // Starts at the first byte, not at the start of the idle wait, so a new connection may use
        // headerTimeoutMs twice: once while silent and once for the head.
        const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.headerTimeoutMs);
        for (;;) {
            // Empty lines before a request line are ignored (some clients
            // end a body with an extra CR LF).
            size_t blank = 0;
            while (buf_.compare(blank, 2, "\r\n") == 0) blank += 2;
            // For CR LF CR LF GET, blank is 4 and the buffer then starts at GET. The scanner is
            // reset because its offsets refer to the erased bytes.
            if (blank > 0) {
                buf_.erase(0, blank);
                scanner_->Reset();
                if (buf_.empty()) {
                    const long n = Fill(std::min(MsUntil(deadline), limits_.readTimeoutMs));
                    if (n == 0 || n == -2) return Head::Closed;
                    if (n == -1) {
                        status = 408;
                        reason = "no request line after an empty line";
                        return Head::Refused;
                    }
                    continue;
                }
            }
            switch (scanner_->Scan(buf_)) {
            case HeadScanner::State::Complete:
                headLength_ = scanner_->HeadLength();
                given_ = 0;
                // Fixed once per request, so a client that sends its body in small pieces cannot
                // extend it.
                bodyDeadline_ = Clock::now() + std::chrono::milliseconds(limits_.bodyTimeoutMs);
                return Head::Ready;
            case HeadScanner::State::Refused:
                status = scanner_->RefusedStatus();
                reason = scanner_->Reason();
                return Head::Refused;
            case HeadScanner::State::Incomplete: break;
            }
            const int left = MsUntil(deadline);
            if (left == 0 || server_.Stopping()) {
                status = 408;
                reason = "the request head did not arrive within " + std::to_string(limits_.headerTimeoutMs) + " ms";
                return Head::Refused;
            }
            const long n = Fill(std::min(left, limits_.readTimeoutMs));
            if (n == 0 || n == -2) return Head::Closed;
            // Silence for readTimeoutMs ends the wait early. With a 10 s head limit and a 5 s read
            // limit, a client silent from second 2 is refused at 7; one silent from second 8
            // reaches the deadline and is refused by the check above on the next turn.
            if (n == -1 && MsUntil(deadline) > 0) {
                status = 408;
                reason = "the client fell silent within the request head";
                return Head::Refused;
            }
        }
    }

    // Whether the parser read the whole head: if not, the rest of it would be
    // taken for the next request.
    bool HeadConsumed() const { return given_ >= headLength_; }

    // A failed write is ignored because the connection closes next anyway.
    void WriteRaw(const std::string& data) { (void)write(data.data(), data.size()); }
    const std::string& RemoteIp() const { return remoteIp_; }

    // httplib::Stream
    bool is_readable() const override {
        // Buffered and already decrypted bytes are checked first: the socket shows no sign of
        // them, so waiting on it could time out with data at hand.
        return pos_ < buf_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0) ||
               plat::WaitSocket(sock_, false, limits_.readTimeoutMs) == plat::Ready::Yes;
    }
    bool is_writable() const override {
        return plat::WaitSocket(sock_, true, limits_.writeTimeoutMs) == plat::Ready::Yes;
    }

    // Hands out buffered bytes first, so the head checked by ReadHead is exactly what the parser
    // gets, and touches the socket only once the buffer is used up.
    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (pos_ >= buf_.size()) {
            // The body: within its budget (the largest body plus chunk
            // framing) and its deadline.
            const size_t budget = headLength_ + limits_.maxBodyBytes + 65536;
            // With a 500-byte head and a 1048576-byte body limit the budget is 1114612 bytes. It
            // is tested before a refill, so that refill can pass it by at most 8192 bytes.
            if (given_ >= budget) return -1;
            buf_.clear();
            pos_ = 0;
            const int left = MsUntil(bodyDeadline_);
            if (left == 0) return -1;
            const long n = Fill(std::min(left, limits_.readTimeoutMs));
            // End of stream, time-out and error all reach the parser as a failed read.
            if (n <= 0) return -1;
        }
        const size_t n = std::min(size, buf_.size() - pos_);
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        given_ += n;
        return static_cast<ssize_t>(n);
    }

    // Writes everything or fails; a partial count is never returned. The deadline covers the whole
    // call and is not renewed by progress.
    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.writeTimeoutMs);
        size_t done = 0;
        while (done < size) {
            long n;
            bool wantRead = false;
            if (ssl_ != nullptr) {
                // SSL_write takes an int length. After a want-read or want-write result done is
                // unchanged, so the retry passes the same pointer and length, as OpenSSL requires.
                const int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 20));
                const int rc = SSL_write(ssl_, ptr + done, chunk);
                if (rc > 0) {
                    n = rc;
                } else {
                    const int err = SSL_get_error(ssl_, rc);
                    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
                        ERR_clear_error();
                        return -1;
                    }
                    // TLS may need incoming data before it can send, in which case the wait below
                    // must be for readability.
                    wantRead = err == SSL_ERROR_WANT_READ;
                    n = -1;
                }
            } else {
                n = plat::Send(sock_, ptr + done, size - done);
                if (n == -2) return -1;
            }
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int left = MsUntil(deadline);
            if (left == 0 || plat::WaitSocket(sock_, !wantRead, left) != plat::Ready::Yes) return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remoteIp_;
        port = remotePort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = localIp_;
        port = localPort_;
    }
    socket_t socket() const override { return sock_; }

private:
    // Reads what is there into the buffer, waiting up to `waitMs`: bytes
    // read, 0 at the peer's end, -1 on time-out, -2 on error.
    long Fill(int waitMs) {
        char tmp[8192];
        // The first read is tried before any wait, so even a waitMs of 0 picks up bytes that are
        // already there.
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            long n;
            bool wantWrite = false;
            if (ssl_ != nullptr) {
                const int rc = SSL_read(ssl_, tmp, sizeof tmp);
                if (rc > 0) {
                    n = rc;
                } else {
                    const int err = SSL_get_error(ssl_, rc);
                    // The peer ended the TLS session properly, which counts as end of stream, not
                    // as an error.
                    if (err == SSL_ERROR_ZERO_RETURN) return 0;
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                        ERR_clear_error();
                        return -2;
                    }
                    wantWrite = err == SSL_ERROR_WANT_WRITE;
                    n = -1;
                }
            } else {
                n = plat::Recv(sock_, tmp, sizeof tmp);
            }
            if (n > 0) {
                buf_.append(tmp, static_cast<size_t>(n));
                return n;
            }
            if (n == 0 || n == -2) return n;
            const int left = MsUntil(deadline);
            if (left == 0) return -1;
            const auto r = plat::WaitSocket(sock_, wantWrite, left);
            if (r == plat::Ready::Error) return -2;
            if (r == plat::Ready::Timeout) return -1;
        }
    }

    HttpServer& server_;
    const Limits& limits_;
    socket_t sock_;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
    std::string remoteIp_, localIp_;
    int remotePort_ = -1, localPort_ = -1;
    std::string buf_;
    // Bytes of buf_ before this offset have gone to the parser.
    size_t pos_ = 0;
    std::unique_ptr<HeadScanner> scanner_;
    size_t headLength_ = 0;
    size_t given_ = 0;  // bytes of the current request handed to the parser
    Clock::time_point bodyDeadline_{};
};

// ---- The server ---------------------------------------------------------------

HttpServer::HttpServer(const Limits& limits, const TlsContext* tls) : limits_(limits), tls_(tls) {
    new_task_queue = [this] {
        auto* p = new Pool(*this, static_cast<size_t>(limits_.workerThreads));
        // cpp-httplib owns and deletes the pool; pool_ is a borrowed pointer for
        // WaitingConnections.
        pool_ = p;
        return p;
    };
    set_payload_max_length(limits_.maxBodyBytes);
    set_keep_alive_max_count(static_cast<size_t>(limits_.keepAliveMaxRequests));
    // The library takes whole seconds: 2500 ms becomes 2, and 500 ms is raised from 0 to 1. The
    // idle wait in ReadHead uses the exact milliseconds.
    set_keep_alive_timeout(std::max(1, limits_.keepAliveTimeoutMs / 1000));
    set_read_timeout(std::chrono::milliseconds(limits_.readTimeoutMs));
    set_write_timeout(std::chrono::milliseconds(limits_.writeTimeoutMs));
}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::string& host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // cpp-httplib listens with a backlog of 5: clients reconnecting at once
    // would see their connection attempts dropped and retried a second later.
    if (bound > 0) plat::SetListenBacklog(svr_sock_, std::max(128, limits_.maxConnections));
    return bound;
}

void HttpServer::Serve() {
    listen_after_bind();
    // The library has joined the workers and deleted the pool by now, so the pointer would dangle.
    pool_ = nullptr;
}

void HttpServer::Stop() {
    // Set before stop() so that connections see the flag by the time the listener goes down. Idle
    // ones notice within about 100 ms.
    stopping_ = true;
    stop();
}

size_t HttpServer::WaitingConnections() const {
    Pool* p = pool_.load();
    return p == nullptr ? 0 : p->Waiting();
}

void HttpServer::Refuse(socket_t sock) {
    const std::int64_t now = NowMs();
    std::int64_t last = lastRefusalLogMs_.load();
    // Logs at most once in 10 seconds under a flood; the exchange lets one caller win if several
    // see the interval expired.
    if (!Stopping() && now - last > 10000 && lastRefusalLogMs_.compare_exchange_strong(last, now))
        LogLine("connection limit reached (" + std::to_string(limits_.maxConnections) +
                " open); refusing new connections meanwhile");
    // A TLS client is closed without an answer: it could not read plain text, and a handshake
    // would hold up the accept thread.
    if (tls_ == nullptr && !Stopping()) {
        // A plain client at least learns why; nothing here may wait.
        plat::SetNonBlocking(sock);
        const std::string r = RawErrorResponse(503, NotReady(1, "too many connections are open"));
        (void)plat::Send(sock, r.data(), r.size());
    }
    plat::ShutdownSocket(sock);
    plat::CloseSocket(sock);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    if (t_refusing) {
        Refuse(sock);
        return false;
    }
    // Gives back the slot taken in enqueue on every way out; the refused path above took none.
    // Declared before conn, it is destroyed after it, so the slot frees up only once the socket is
    // closed.
    struct Count {
        std::atomic<size_t>& n;
        ~Count() { --n; }
    } count{open_};
    Connection conn(*this, sock);
    if (tls_ != nullptr && !conn.Handshake(*tls_)) return false;
    for (int served = 0; served < limits_.keepAliveMaxRequests; ++served) {
        if (Stopping() || svr_sock_ == INVALID_SOCKET) break;
        int status = 0;
        std::string reason;
        const auto head = conn.ReadHead(served == 0, status, reason);
        if (head == Connection::Head::Closed) break;
        if (head == Connection::Head::Refused) {
            // The connection ends after a refusal, since the start of a next request in the stream
            // cannot be known.
            conn.WriteRaw(RawErrorResponse(status, ErrorForStatus(status)));
            if (limits_.keepAliveMaxRequests > 0 && status != 408)
                LogLine("refused a request from " + conn.RemoteIp() + ": " + reason);
            break;
        }
        // Clears what an earlier request on this worker may have left behind.
        t_closeAfter = false;
        bool connectionClosed = false;
        // Told to process_request so that the answer announces the close. With
        // keepAliveMaxRequests at 5, this is true for served == 4, the fifth request.
        const bool last = served + 1 >= limits_.keepAliveMaxRequests || Stopping();
        const bool ok = process_request(conn, last, connectionClosed, nullptr);
        if (!ok || connectionClosed || t_closeAfter || last || !conn.HeadConsumed()) break;
    }
    return true;
}

}  // namespace quorixd
