// HTTP transport: one interface for every caller that talks to a server (the
// reference-rate feed, the EBICS client) and its libcurl implementation.
//
// Rules, the same for every caller:
// - TLS: the caller names the CA bundle (a file, or the system's default
//   store); peer and host-name verification are on unless the caller turns
//   verification off; the server name is always sent (SNI) for host names.
// - Redirects are followed only when the caller allows it, only to http and
//   https, with the host's URL library's method rules and limits (a POST
//   becomes a GET on 301/302/303; a POST is never redirected on 307/308; 10
//   redirections, 4 visits of one URL). Any final status outside 200-299,
//   including a redirect not followed, is an HTTP error.
// - Proxies: by default the `http_proxy` / `https_proxy` / `no_proxy`
//   variables (either case, lower case winning) are read as the host's URL
//   library reads them, per request and per redirect: `no_proxy` is "*" or a
//   comma list of host names matched exactly or as a domain suffix
//   ("example.com" and ".example.com" both cover "www.example.com"), with or
//   without the port. `all_proxy` is ignored, as the host ignores it.
// - Time-outs count per blocking operation: the connect time-out covers the
//   TCP connection and the TLS handshake; the read time-out is the longest
//   time without a byte sent or received afterwards. An optional total cap
//   bounds the whole exchange.
// - Cancellation: the caller's check runs about every 100 ms while a
//   transfer waits; returning true, or throwing, ends the transfer. What it
//   throws propagates unchanged.
//
// Transfers touch no host state, so the binding releases the interpreter
// lock around them (its cancel check takes the lock briefly to run the
// host's signal handlers, so Ctrl-C ends a long transfer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Errors
//
// A failed transfer raises TransferError, an ErrorKind::Custom error whose
// custom() names the host class to raise. The binding maps them as follows
// (message() is the constructor's argument in the first three rows):
//
//   category     custom()                 host exception
//   Url          "urllib.error.URLError"  URLError(message())   e.g. "[Errno 111] Connection refused",
//                                         "[Errno -2] Name or service not known", "timed out"
//                                         (os_errno() holds the errno when there is one)
//   Timeout      "builtins.TimeoutError"  TimeoutError(message()): "timed out" (http),
//                                         "The read operation timed out" (https)
//   Certificate  "ssl.CertificateError"   CertificateError(message()), e.g. "certificate verify
//                                         failed: self-signed certificate", "certificate verify
//                                         failed: Hostname mismatch, certificate is not valid for
//                                         'localhost'." (verify_code() holds the X509 code)
//   Http         "urllib.error.HTTPError" HTTPError(url(), status(), reason(), headers(), body())
//                                         message() is "HTTP Error 500: Internal Server Error";
//                                         this one needs the binding to build the arguments
//                                         (an int status, a headers object, the body as a file)
//
// Other failures: a URL that is not http(s) is a ValueError ("unknown url
// type: 'x'") without a scheme and a Url error "unknown url type: ftp" with
// one; a CA file that can't be read raises ErrnoError (FileNotFoundError...).
class TransferError : public Error {
public:
    enum class Category { Url, Timeout, Http, Certificate };

    static constexpr const char* url_error_class = "urllib.error.URLError";
    static constexpr const char* timeout_error_class = "builtins.TimeoutError";
    static constexpr const char* http_error_class = "urllib.error.HTTPError";
    static constexpr const char* certificate_error_class = "ssl.CertificateError";

    // A Url error with an errno (0 for none) and its text; message() becomes
    // "[Errno <n>] <text>" with an errno and <text> without.
    static TransferError url(int os_errno, std::string text, bool tls = false);
    static TransferError timeout(std::string text);
    static TransferError certificate(std::string text, long verify_code);
    static TransferError http(std::string url, long status, std::string reason, Headers headers, std::string body);

    Category category() const noexcept { return category_; }
    int os_errno() const noexcept { return os_errno_; }
    // Url: the failure happened in the TLS layer (handshake, alert).
    bool tls() const noexcept { return tls_; }
    long verify_code() const noexcept { return verify_code_; }
    // Http only: the URL that answered, its status, reason phrase, headers
    // and body (at most the first MiB of it).
    const std::string& url() const noexcept { return url_; }
    long status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const Headers& headers() const noexcept { return headers_; }
    const std::string& body() const noexcept { return body_; }

private:
    TransferError(Category category, const char* host_class, std::string message)
        : Error(ErrorKind::Custom, std::move(message), host_class), category_(category) {}

    Category category_;
    int os_errno_ = 0;
    bool tls_ = false;
    long verify_code_ = 0;
    std::string url_;
    long status_ = 0;
    std::string reason_;
    Headers headers_;
    std::string body_;
};

// ---------------------------------------------------------------------------
// Requests and responses

struct Response {
    long status = 0;
    std::string reason;  // the status line's reason phrase ("OK")
    Headers headers;     // as received, in order (names as the server spelt them)
    std::string body;    // empty when Options::body_sink took the body
    std::string url;     // the URL that answered, after redirects

    // The value of the first header named `name` (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// Receives the body of a successful response piece by piece; what it throws
// ends the transfer and propagates.
using BodySink = std::function<void(std::string_view chunk)>;
// Polled about every 100 ms during a transfer; true or an exception ends it.
using CancelCheck = std::function<bool()>;

struct Options {
    // CA bundle file; empty uses the system's default store.
    std::string ca_file;
    // Peer and host-name verification. Off accepts any certificate.
    bool verify = true;
    // Refuse TLS below 1.2 (the caller's choice: the default takes what the
    // TLS library negotiates).
    bool tls12_or_later = false;
    // Follow redirects (see the rules above).
    bool follow_redirects = false;
    // Seconds; nullopt waits without limit.
    std::optional<double> connect_timeout;
    std::optional<double> read_timeout;
    std::optional<double> total_timeout;
    // Proxy URL for this request; nullopt reads the environment (see above),
    // "" uses none.
    std::optional<std::string> proxy;
    // Extra request headers. The transport sends Host, Content-Type and
    // Content-Length (POST), "Accept-Encoding: identity", "Connection: close"
    // and User-Agent when user_agent is not empty; nothing else.
    Headers headers;
    std::string user_agent;
    // "host:port:address" pins that bypass name resolution (libcurl's
    // CURLOPT_RESOLVE form): for tests and banks with a fixed address.
    std::vector<std::string> resolve;
    BodySink body_sink;
    CancelCheck cancel;
    // Called when a connection to the server was made (for https: the TLS
    // handshake and its certificate checks passed), once per connection, as
    // the transfer on it ends, also when it fails: bytes of the request may
    // then have reached the server, and unless an answer is read the caller
    // cannot know whether the server acted on it. Not called when the
    // transfer failed before (name look-up, connect, proxy tunnel,
    // handshake, certificate). Runs without the interpreter lock; must not
    // throw.
    std::function<void()> on_connected;
    // The largest body of a successful response: a longer one is refused
    // (ValueError "response body exceeds N bytes") as soon as its announced
    // length or its bytes go beyond it, so it is never held whole.
    std::optional<std::size_t> max_body_size;
};

// Builds Options with one time-out for connect and reads, as the host's URL
// library's single `timeout` argument means.
Options with_timeout(std::optional<double> seconds, Options options = {});

// The last read stall this thread's transfers gave up on: the read timeout
// the transfer applied and how long the peer had then been silent, in
// seconds (zero before any). For the tests, which check the timeout applied
// rather than the seconds a loaded machine took.
struct StallRecord {
    double timeout = 0;
    double silent = 0;
};
StallRecord last_stall() noexcept;

// The proxy the host's URL library would use for `url` under the current
// environment: "" when none. Exposed for tests and diagnostics.
std::string proxy_from_environment(std::string_view url);

// True when `no_proxy` (the variable's text) exempts `host` ("name" or
// "name:port") from proxying, by the host's rules.
bool proxy_bypassed(std::string_view host, std::string_view no_proxy);

class Transport {
public:
    virtual ~Transport() = default;
    // POST of one document with its content type.
    virtual Response post(const std::string& url, std::string_view body, const std::string& content_type,
                          const Options& options) = 0;
    virtual Response get(const std::string& url, const Options& options) = 0;
};

// The libcurl transport. Stateless and thread-safe: every request uses a
// connection of its own.
class CurlTransport : public Transport {
public:
    CurlTransport();  // initialises libcurl once per process
    Response post(const std::string& url, std::string_view body, const std::string& content_type,
                  const Options& options) override;
    Response get(const std::string& url, const Options& options) override;
};

// The transport every module uses: a CurlTransport unless a test installed
// another. set_transport(nullptr) restores the default.
std::shared_ptr<Transport> transport();
void set_transport(std::shared_ptr<Transport> replacement);

}  // namespace zelvo::http
