/*
 * Sends GET and POST requests over HTTP and HTTPS through libcurl and turns failures into the
 * host's errors. A request checks its options, parses the URL and then runs one hop at a time: a
 * multi handle is driven in a loop while header, body and progress callbacks fill one shared
 * transfer state. The redirect loop around it returns, follows or throws according to the status.
 * Exceptions raised in callbacks are parked in that state and rethrown outside libcurl. One start
 * time spans the hops, so the total time-out covers the whole chain. The transport in use is
 * shared by the process behind a mutex.
 */
#include "zelvo/http.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "zelvo/helpers.hpp"
#include "zelvo/waits.hpp"

extern char** environ;

namespace zelvo::http {

// ---------------------------------------------------------------------------
// Errors

TransferError TransferError::url(int os_errno, std::string text, bool tls) {
    // An error number of 0 means there is none, and the text then stands alone; 5 with
    // "Input/output error" gives "[Errno 5] Input/output error".
    std::string message = os_errno != 0 ? "[Errno " + std::to_string(os_errno) + "] " + text : text;
    TransferError e(Category::Url, url_error_class, std::move(message));
    e.os_errno_ = os_errno;
    e.tls_ = tls;
    return e;
}

TransferError TransferError::timeout(std::string text) {
    return TransferError(Category::Timeout, timeout_error_class, std::move(text));
}

TransferError TransferError::certificate(std::string text, long verify_code) {
    // The X509 code is kept beside the text, so a caller can tell the causes apart without reading
    // the message.
    TransferError e(Category::Certificate, certificate_error_class, std::move(text));
    e.verify_code_ = verify_code;
    e.tls_ = true;
    return e;
}

TransferError TransferError::http(std::string url, long status, std::string reason, Headers headers,
                                  std::string body) {
    // The message is built from `reason` before `reason` is moved into the error below; the order
    // matters.
    TransferError e(Category::Http, http_error_class, "HTTP Error " + std::to_string(status) + ": " + reason);
    e.url_ = std::move(url);
    e.status_ = status;
    e.reason_ = std::move(reason);
    e.headers_ = std::move(headers);
    e.body_ = std::move(body);
    return e;
}

namespace {
thread_local StallRecord stall_record;  // see last_stall()
}  // namespace

// Returns a copy of the calling thread's record. A later transfer that succeeds does not clear it,
// so it describes the latest read time-out on this thread, however long ago that was.
StallRecord last_stall() noexcept { return stall_record; }

// ---------------------------------------------------------------------------
// Small text helpers

namespace {

// Folds ASCII letters only and ignores the locale, so header names and schemes compare the same
// way everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first match wins when a header is repeated, and the value is returned as a copy.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The scheme of `url` by the host's URL splitting rules (lower case), or "".
std::string scheme_of(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(url[0])) return {};
    for (char c : url.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    return lowered(url.substr(0, colon));
}

// ---------------------------------------------------------------------------
// libcurl handles

void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // The result is kept beside the flag, so a failed initialisation is reported on each later
    // call too and is not tried again.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw RuntimeError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(result));
}

struct CurlUrlFree {
    void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

struct CurlStringFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlStringFree>;

struct SlistFree {
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void append(SlistPtr& list, const std::string& item) {
    // On failure the old list is untouched and still owned by `list`. On success the returned head
    // may be the very pointer already held, so it is released before the reset; otherwise the
    // reset would free the list just grown.
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

// Parsed parts of an absolute URL.
struct UrlParts {
    std::string scheme;
    std::string host;      // with an explicit port: "host:port", as the host's Request.host
    std::string hostname;  // without port and brackets
    bool ip = false;       // the host is an IP address
    std::string url;   // normalised
};

std::string url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    // A part that is absent and a part that cannot be read both come back as "", so callers only
    // test for empty.
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    CurlString owned(text);
    return std::string(text);
}

UrlParts parse_url(const std::string& url) {
    std::string scheme = scheme_of(url);
    // A URL without any scheme is a caller's mistake and raises ValueError; a scheme that is known
    // but not served raises a transfer error instead.
    if (scheme.empty()) {
        throw ValueError("unknown url type: '" + url + "'");
    }
    if (scheme != "http" && scheme != "https") throw TransferError::url(0, "unknown url type: " + scheme);
    UrlPtr u(curl_url());
    if (!u) throw std::bad_alloc();
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw TransferError::url(0, "no host given");
    UrlParts parts;
    parts.scheme = scheme;
    parts.host = url_part(u.get(), CURLUPART_HOST);
    if (parts.host.empty()) throw TransferError::url(0, "no host given");
    parts.hostname = parts.host;
    if (parts.hostname.front() == '[' && parts.hostname.back() == ']') {
        parts.hostname = parts.hostname.substr(1, parts.hostname.size() - 2);
        parts.ip = true;
    } else {
        parts.ip = parts.hostname.find_first_not_of("0123456789.") == std::string::npos;
    }
    // No default port is asked for, so this is empty unless the URL names a port itself.
    std::string port = url_part(u.get(), CURLUPART_PORT);
    if (!port.empty()) parts.host += ":" + port;
    parts.url = url_part(u.get(), CURLUPART_URL);
    return parts;
}

// Resolves a redirect target against the URL that sent it. Bytes the host's
// URL library would quote (controls, space, non-ASCII) are percent-encoded.
std::string join_url(const std::string& base, std::string_view location) {
    static const char hex[] = "0123456789ABCDEF";
    std::string quoted;
    for (char ch : location) {
        auto c = static_cast<unsigned char>(ch);
        // A space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9. The percent sign is
        // left alone, so escapes already in the target are not encoded twice.
        if (c <= 0x20 || c >= 0x7f) {
            quoted += '%';
            quoted += hex[c >> 4];
            quoted += hex[c & 15];
        } else {
            quoted += ch;
        }
    }
    UrlPtr u(curl_url());
    if (!u) throw std::bad_alloc();
    // Setting a second URL on a handle that already holds one resolves it against the first, so
    // the base must go in before the target.
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, quoted.c_str(), 0) != CURLUE_OK)
        throw TransferError::url(0, "no host given");
    return url_part(u.get(), CURLUPART_URL);
}

// ---------------------------------------------------------------------------
// One request without redirects

using Clock = std::chrono::steady_clock;

struct Hop {
    long status = 0;
    std::string reason;
    Headers headers;
    std::string body;
};

// Bodies of answers outside 2xx are kept up to 1 MiB for the error object.
constexpr std::size_t error_body_limit = std::size_t{1} << 20;

// Shared by the callbacks and the loop in perform(), which run on the same thread, so it needs no
// lock.
struct TransferState {
    Hop hop;
    const BodySink* sink = nullptr;
    std::optional<std::size_t> max_body;
    bool headers_done = false;
    // Moved forward by the callbacks whenever something arrives or is sent; the read time-out is
    // measured from here.
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    std::size_t received = 0;  // body bytes of a successful response
    // The first exception met in a callback waits here, since it must not unwind through libcurl's
    // C frames.
    std::exception_ptr error;

    bool successful() const { return hop.status >= 200 && hop.status < 300; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    const std::size_t n = size * count;
    st->last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (after 1xx answers): start over.
        st->hop = Hop{};
        st->headers_done = false;
        std::string_view rest = trimmed(line);
        // For "HTTP/1.1 404 Not Found" the text after the first space is split again into the code
        // "404" and the reason "Not Found". A line without a reason leaves it empty, and one
        // without a code leaves the status 0.
        std::size_t sp = rest.find(' ');
        rest = sp == std::string_view::npos ? std::string_view{} : trimmed(rest.substr(sp + 1));
        std::size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        long status = 0;
        for (char c : code) {
            // Stops at the first character that is no digit, and after four digits, so a hostile
            // status line cannot overflow the number.
            if (c < '0' || c > '9' || status > 999) break;
            status = status * 10 + (c - '0');
        }
        st->hop.status = status;
        st->hop.reason = sp2 == std::string_view::npos ? std::string() : std::string(trimmed(rest.substr(sp2 + 1)));
        return n;
    }
    std::string_view t = trimmed(line);
    if (t.empty()) {
        st->headers_done = true;
        return n;
    }
    // line[0] is there to read because the trimmed line is not empty. A line that begins with
    // white space continues the previous header, and is treated as a header of its own when there
    // is none before it.
    if ((line[0] == ' ' || line[0] == '\t') && !st->hop.headers.empty()) {
        std::string& value = st->hop.headers.back().second;  // folded continuation
        value += ' ';
        value.append(t);
        return n;
    }
    std::size_t colon = t.find(':');
    // A line without a colon is skipped; returning less than `n` would make libcurl abort the
    // transfer.
    if (colon == std::string_view::npos) return n;
    st->hop.headers.emplace_back(std::string(trimmed(t.substr(0, colon))), std::string(trimmed(t.substr(colon + 1))));
    return n;
}

// Returning `n` tells libcurl that the whole chunk was taken, even when part of it is dropped;
// returning 0 stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<TransferState*>(user);
    const std::size_t n = size * count;
    st->last_activity = Clock::now();
    // The size limit holds for 2xx answers only. Other answers, redirects among them, fall under
    // the error body limit further down.
    if (st->successful() && st->max_body) {
        const std::size_t limit = *st->max_body;
        // The announced length is looked at as well, so a body that is too large is refused at its
        // first chunk and not after `limit` bytes. A value that is not all digits is ignored, and
        // the bytes are then simply counted.
        std::optional<std::string> announced = find_header(st->hop.headers, "content-length");
        unsigned long long length = 0;
        bool digits = announced && !trimmed(*announced).empty();
        if (digits)
            for (char c : trimmed(*announced)) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                // Stops growing once the limit is passed: with a limit of 1000, "123456" ends at
                // 1234, which is enough to refuse it.
                if (length <= limit) length = length * 10 + static_cast<unsigned>(c - '0');
            }
        // Written as a subtraction that cannot go below zero. With a limit of 1000 and 900 bytes
        // received, 100 remain, so a chunk of 150 is refused whole and none of it reaches the
        // sink.
        if ((digits && length > limit) || n > limit - std::min(limit, st->received)) {
            st->error = std::make_exception_ptr(
                ValueError("response body exceeds " + std::to_string(limit) + " bytes"));
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        st->received += n;
    }
    // The sink sees only bodies of 2xx answers, so the pages of redirects and errors never reach
    // it. What goes to the sink is not stored in the response as well.
    if (st->successful() && st->sink != nullptr && *st->sink) {
        try {
            (*st->sink)(std::string_view(data, n));
        } catch (...) {
            st->error = std::current_exception();
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        return n;
    }
    std::size_t keep = n;
    // With 1048000 bytes stored, a chunk of 16384 adds only 576. The rest is dropped while the
    // transfer runs on to its normal end.
    if (!st->successful()) keep = std::min(n, error_body_limit - std::min(error_body_limit, st->hop.body.size()));
    st->hop.body.append(data, keep);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* st = static_cast<TransferState*>(user);
    // libcurl also calls this when nothing has moved, so only a changed count is taken as
    // activity. Without the comparison the read time-out could never run out.
    if (dlnow != st->downloaded || ulnow != st->uploaded) {
        st->downloaded = dlnow;
        st->uploaded = ulnow;
        st->last_activity = Clock::now();
    }
    // A non-zero result makes libcurl abort, so a parked exception ends the transfer here as well.
    return st->error ? 1 : 0;
}

long milliseconds(double seconds) {
    double ms = std::ceil(seconds * 1000.0);
    // libcurl reads 0 as its own default connect time-out, so anything shorter than a millisecond
    // becomes 1. Rounding up also keeps 0.0105 seconds at 11 rather than 10.
    if (ms < 1) return 1;
    if (ms > static_cast<double>(LONG_MAX / 2)) return LONG_MAX / 2;
    return static_cast<long>(ms);
}

void check_timeout(const std::optional<double>& t) {
    // An unset time-out passes, and so does 0; negative values, NaN and infinity are refused.
    if (t && !(*t >= 0 && std::isfinite(*t))) throw ValueError("Timeout value out of range");
}

struct EasyFree {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct MultiFree {
    void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};

// Keeps the easy handle attached to the multi handle for one transfer.
class Attached {
public:
    // If adding the handle fails, the constructor throws and the destructor does not run, so
    // nothing is detached that was never attached.
    Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw RuntimeError("curl_multi_add_handle failed");
    }
    ~Attached() { curl_multi_remove_handle(multi_, easy_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// The value goes through C variable arguments without conversion, so its type must be exactly the
// one the option expects. That is why callers write 0L and 1L or cast to long or curl_off_t.
template <class T>
void setopt(CURL* easy, CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK) throw RuntimeError(std::string("libcurl option refused: ") + curl_easy_strerror(rc));
}

std::string read_timeout_text(const std::string& scheme) {
    return scheme == "https" ? "The read operation timed out" : "timed out";
}

// Maps a failed transfer to the host's error.
TransferError failure(CURL* easy, CURLcode rc, const char* errbuf, const UrlParts& target) {
    // libcurl's own buffer holds the more detailed text when it was filled; otherwise the generic
    // text for the code is used.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is libcurl's own
            return TransferError::url(0, "timed out");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            // Any failed lookup, of the server or of the proxy, is reported as an unknown name,
            // whatever the resolver said.
            return TransferError::url(EAI_NONAME, gai_strerror(EAI_NONAME));
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // A system error number gives the host's "[Errno n] ..." form; without one only
            // libcurl's text is left.
            if (os_errno != 0) return TransferError::url(static_cast<int>(os_errno), std::strerror(static_cast<int>(os_errno)));
            return TransferError::url(0, text);
        case CURLE_GOT_NOTHING:
            return TransferError::url(0, "Remote end closed connection without response");
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            // libcurl checks the host name itself after the handshake and
            // then reports no X509 code of its own ("... target host name").
            const bool name_check = text.find("target host name") != std::string::npos ||
                                    text.find("common name") != std::string::npos;
            // A chain problem has an X509 code and is reported with its text. What remains is
            // treated as a name that does not match, with the wording and code chosen by whether
            // the target is an address.
            if (!name_check && verify != X509_V_OK)
                return TransferError::certificate(
                    std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify), verify);
            const bool ip = target.ip;
            return TransferError::certificate(
                std::string("certificate verify failed: ") + (ip ? "IP address mismatch" : "Hostname mismatch") +
                    ", certificate is not valid for '" + target.hostname + "'.",
                ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_SHUTDOWN_FAILED:
            // The last argument marks the error as one of the TLS layer, which the plain
            // connection errors above are not.
            return TransferError::url(0, text, true);
        default:
            return TransferError::url(0, text);
    }
}

// A CA file that the TLS library cannot read (not PEM, say) leaves the host's
// TLS layer with no certificate from it: the handshake goes on and the
// server's certificate fails verification, as the host reports it. The same
// here: the transfer is made again with a trust store that is empty.
CURLcode trust_nothing(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    // The context takes ownership of the store and frees the one it held, so the store must not be
    // freed here.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

// Makes one exchange and returns whatever answer came, redirects and errors included; only a
// failed transfer throws. `started` belongs to the whole request and not to this hop.
Hop perform(const UrlParts& target, std::optional<std::string_view> post_body, const std::string& content_type,
            const Options& options, Clock::time_point started, bool unreadable_ca_file = false) {
    std::unique_ptr<CURL, EasyFree> easy_handle(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi_handle(curl_multi_init());
    if (!easy_handle || !multi_handle) throw std::bad_alloc();
    CURL* easy = easy_handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    TransferState st;
    st.sink = &options.body_sink;
    st.max_body = options.max_body_size;
    // However the transfer ends, the caller learns whether the request may
    // have reached the server: the connection was made (for https, the
    // handshake and the certificate checks passed), or an answer began.
    struct ConnectedProbe {
        CURL* easy;
        bool https;
        const TransferState& st;
        const std::function<void()>& notify;
        // Runs on return and on a throw alike. It is declared after the easy handle and the state,
        // so both are still alive when it reads them. The time stays 0 until its phase is
        // finished; the status and the uploaded count cover an exchange that got further.
        ~ConnectedProbe() {
            if (!notify) return;
            curl_off_t at = 0;
            curl_easy_getinfo(easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at);
            if (at > 0 || st.hop.status != 0 || st.uploaded > 0) notify();
        }
    } probe{easy, target.scheme == "https", st, options.on_connected};

    setopt(easy, CURLOPT_URL, target.url.c_str());
    // Keeps libcurl from using signals, which would act on the whole process and not just on the
    // calling thread.
    setopt(easy, CURLOPT_NOSIGNAL, 1L);
    setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by request(), which applies the host's rules and works out the proxy
    // again for each hop.
    setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The answer of a proxy to CONNECT is kept from the header callback; its status would
    // otherwise be taken for the server's.
    setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&st));
    setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&st));
    setopt(easy, CURLOPT_NOPROGRESS, 0L);
    setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&st));

    // TLS
    if (unreadable_ca_file) {
        // Both paths are cleared so that the file that failed is not loaded again, and the
        // callback then puts the empty store in place.
        setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &trust_nothing);
    } else if (!options.ca_file.empty()) {
        setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
        setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));  // that file only
    }
    setopt(easy, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
    setopt(easy, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
    if (options.tls12_or_later) setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // Proxy: decided here, so libcurl's own reading of the environment
    // (which differs from the host's) never applies.
    std::string proxy = options.proxy ? *options.proxy : proxy_from_environment(target.url);
    // Set even when empty, because an empty string is what turns off libcurl's own lookup.
    setopt(easy, CURLOPT_PROXY, proxy.c_str());

    if (options.connect_timeout) setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(*options.connect_timeout));

    SlistPtr resolve;
    for (const std::string& pin : options.resolve) append(resolve, pin);
    if (resolve) setopt(easy, CURLOPT_RESOLVE, resolve.get());

    SlistPtr headers;
    append(headers, "Accept:");  // libcurl's default header, not the host's
    append(headers, "Expect:");  // no 100-continue round trip before a POST body
    append(headers, "Accept-Encoding: identity");
    // The handles live for one hop only, so an open connection could not be used again.
    append(headers, "Connection: close");
    if (!options.user_agent.empty()) append(headers, "User-Agent: " + options.user_agent);
    if (post_body) append(headers, "Content-Type: " + content_type);
    // The caller's headers are added to the list and do not replace entries above that have the
    // same name.
    for (const auto& [name, value] : options.headers) append(headers, name + ": " + value);
    setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    if (post_body) {
        // libcurl reads the body in place: it outlives the transfer.
        setopt(easy, CURLOPT_POST, 1L);
        // The size is given explicitly, so the body may contain zero bytes and needs no
        // terminator.
        setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        setopt(easy, CURLOPT_POSTFIELDS, post_body->data());
    } else {
        setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    CURLM* multi = multi_handle.get();
    // Declared after the handles and the lists, so it is destroyed before them: the easy handle
    // leaves the multi handle before anything it uses is freed.
    Attached attached(multi, easy);
    const bool https = target.scheme == "https";
    bool connected = false;
    using std::chrono::duration;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw RuntimeError(std::string("libcurl: ") + curl_multi_strerror(mc));
        // Checked right after the callbacks have run, so the caller gets the original exception
        // and not libcurl's write error.
        if (st.error) std::rethrow_exception(st.error);
        if (running == 0) break;
        {
            // The guard covers the poll alone; the callbacks and the cancel check run outside it.
            // The poll returns after at most 100 ms, so cancelling and the time-outs are noticed
            // soon even on a silent connection.
            waits::Waiting waiting;
            mc = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        if (mc != CURLM_OK) throw RuntimeError(std::string("libcurl: ") + curl_multi_strerror(mc));
        if (options.cancel && options.cancel()) throw RuntimeError("transfer cancelled");
        const auto now = Clock::now();
        if (!connected) {
            curl_off_t at = 0;
            curl_easy_getinfo(easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at);
            if (at > 0 || st.hop.status != 0) {
                connected = true;
                // The read time-out starts at the connection. Without this, time spent on the
                // lookup and the handshake would count against it.
                if (st.last_activity < now) st.last_activity = now;
            }
        }
        // This limits silence and not duration: with 5 seconds allowed, a slow answer may take
        // minutes as long as something moves within every 5 seconds. Before the connection is made
        // only the connect and total limits apply.
        if (connected && options.read_timeout &&
            duration<double>(now - st.last_activity).count() > *options.read_timeout) {
            // Stored before the throw, so that last_stall() can tell the handler the limit and the
            // silence measured.
            stall_record = {*options.read_timeout, duration<double>(now - st.last_activity).count()};
            throw TransferError::timeout(read_timeout_text(target.scheme));
        }
        // Measured from the start of the request, so time used by earlier hops counts too.
        if (options.total_timeout && duration<double>(now - started).count() > *options.total_timeout)
            throw TransferError::timeout("timed out");
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    // The result of the transfer is only found in the message queue; the perform call reports
    // errors of the multi handle itself.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    if (st.error) std::rethrow_exception(st.error);
    // The CA file is read before the handshake begins: nothing of the
    // request has gone out.
    if (rc == CURLE_SSL_CACERT_BADFILE && https && options.verify && !options.ca_file.empty() && !unreadable_ca_file)
        return perform(target, post_body, content_type, options, started, true);
    if (rc != CURLE_OK) throw failure(easy, rc, errbuf, target);
    // The status is a plain number and survives the move, so the probe's destructor can still read
    // it afterwards.
    return std::move(st.hop);
}

bool redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Each pass of the loop makes one exchange and then returns, throws or sets up the next target.
// Options are checked before the first connection.
Response request(const std::string& url, std::optional<std::string_view> post_body, const std::string& content_type,
                 const Options& options) {
    global_init();
    check_timeout(options.connect_timeout);
    check_timeout(options.read_timeout);
    check_timeout(options.total_timeout);
    // A missing or forbidden CA file is reported here with its system error. One that can be read
    // but not parsed is handled later, in perform().
    if (!options.ca_file.empty() && ::access(options.ca_file.c_str(), R_OK) != 0)
        throw ErrnoError(errno, options.ca_file);

    const auto started = Clock::now();
    UrlParts target = parse_url(url);
    // Counts how often each redirect target was followed; the first URL is not counted until a
    // redirect leads back to it.
    std::map<std::string, int> visited;
    for (;;) {
        Hop hop = perform(target, post_body, content_type, options, started);
        if (hop.status >= 200 && hop.status < 300) {
            Response r;
            r.status = hop.status;
            r.reason = std::move(hop.reason);
            r.headers = std::move(hop.headers);
            r.body = std::move(hop.body);
            // The address that finally answered, which differs from the one asked for after a
            // redirect.
            r.url = target.url;
            return r;
        }
        // Copies the headers and the body, so `hop` stays usable while the arguments of the throw
        // are put together.
        auto refuse = [&](std::string at, std::string reason) {
            return TransferError::http(std::move(at), hop.status, std::move(reason), hop.headers, hop.body);
        };
        // The error carries the body kept so far, which lets the caller read the server's
        // explanation.
        if (!options.follow_redirects || !redirect_status(hop.status)) throw refuse(target.url, hop.reason);
        std::optional<std::string> location = find_header(hop.headers, "location");
        if (!location) location = find_header(hop.headers, "uri");
        if (!location) throw refuse(target.url, hop.reason);
        std::string scheme = scheme_of(*location);
        // A relative target such as "/b" is resolved against the URL that sent it. One with a
        // foreign scheme is kept as it came, because it is only quoted in the refusal.
        std::string next = scheme.empty() || scheme == "http" || scheme == "https" ? join_url(target.url, *location)
                                                                                    : *location;
        if (!scheme.empty() && scheme != "http" && scheme != "https")
            throw refuse(next, hop.reason + " - Redirection to url '" + next + "' is not allowed");
        // The host follows GET on every redirect and turns POST into GET on
        // 301/302/303; a POST on 307/308 would have to be repeated: refused.
        if (post_body && hop.status > 303) throw refuse(target.url, hop.reason);
        // Stops at the fifth redirect to the same target, or at any further redirect once ten
        // different targets were followed. Two pages pointing at each other therefore end after
        // each has been the target four times.
        auto seen = visited.find(next);
        if ((seen != visited.end() && seen->second >= 4) || visited.size() >= 10)
            throw refuse(target.url,
                         "The HTTP server returned a redirect error that would lead to an infinite loop.\n"
                         "The last 30x error message was:\n" + hop.reason);
        ++visited[next];
        target = parse_url(next);
        // From here on the request is a GET, and the Content-Type header goes with the body.
        post_body.reset();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// Sets the connect and the read limit to the same value and leaves the total limit as it was. An
// empty value removes both.
Options with_timeout(std::optional<double> seconds, Options options) {
    options.connect_timeout = seconds;
    options.read_timeout = seconds;
    return options;
}

bool proxy_bypassed(std::string_view host, std::string_view no_proxy) {
    // Only a value that is exactly "*" switches the proxy off for every host; inside a list the
    // star is compared like any other name.
    if (no_proxy == "*") return true;
    const std::string h = lowered(host);
    std::string host_only = h;
    // Cut a port (":digits" at the end) off.
    std::size_t colon = h.rfind(':');
    // "example.com:8080" is cut to "example.com", but both forms are kept, so an entry may name a
    // host with or without its port.
    if (colon != std::string::npos && colon + 1 < h.size() &&
        h.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        host_only = h.substr(0, colon);
    std::string_view rest = no_proxy;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = trimmed(rest.substr(0, comma));
        while (!item.empty() && item.front() == '.') item.remove_prefix(1);
        // Empty items, as in "a,,b", are skipped; with the dot put before it, an empty name would
        // match hosts ending in a dot.
        if (!item.empty()) {
            std::string name = lowered(item);
            if (host_only == name || h == name) return true;
            // The dot makes the match stop at a label: "example.com" covers "api.example.com" but
            // not "myexample.com".
            name.insert(name.begin(), '.');
            if (ends_with(host_only, name) || ends_with(h, name)) return true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

std::string proxy_from_environment(std::string_view url) {
    // The host's reading: every "<scheme>_proxy" variable in any case, then
    // the lower-case ones again so that they win (an empty one removes).
    std::map<std::string, std::string> proxies;
    // The order of the passes gives the precedence: with HTTP_PROXY=a and http_proxy=b the result
    // is b. The CGI rule acts after the first pass only, so a lower-case http_proxy still counts
    // under CGI.
    for (int pass = 0; pass < 2; ++pass) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            std::size_t eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
            // The name must end in "_proxy" and what stands before it becomes the key, so NO_PROXY
            // lands in the same map under "no".
            if (name.size() < 6 || !iequals(name.substr(name.size() - 6), "_proxy")) continue;
            std::string key = lowered(name.substr(0, name.size() - 6));
            if (pass == 0) {
                // Empty values are passed over here; only the second pass lets an empty variable
                // remove an entry.
                if (!value.empty()) proxies[key] = std::string(value);
            } else if (ends_with(name, "_proxy")) {
                if (!value.empty()) proxies[key] = std::string(value);
                else proxies.erase(key);
            }
        }
        // Under CGI, HTTP_PROXY may come from the client's "Proxy:" header.
        if (pass == 0 && std::getenv("REQUEST_METHOD") != nullptr) proxies.erase("http");
    }
    std::string scheme = scheme_of(url);
    auto it = proxies.find(scheme);
    if (scheme.empty() || it == proxies.end()) return {};
    // The URL is parsed only when there is a bypass list to compare its host with.
    auto no = proxies.find("no");
    if (no != proxies.end()) {
        UrlParts parts;
        try {
            parts = parse_url(std::string(url));
        } catch (const Error&) {
            // A URL that cannot be parsed yields no proxy instead of an error.
            return {};
        }
        if (proxy_bypassed(parts.host, no->second)) return {};
    }
    std::string proxy = it->second;
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

CurlTransport::CurlTransport() { global_init(); }

Response CurlTransport::post(const std::string& url, std::string_view body, const std::string& content_type,
                             const Options& options) {
    return request(url, body, content_type, options);
}

Response CurlTransport::get(const std::string& url, const Options& options) {
    return request(url, std::nullopt, {}, options);
}

namespace {
std::mutex transport_mutex;
std::shared_ptr<Transport> current_transport;
}  // namespace

// The default is made on first use, under the lock, so threads arriving together share one. The
// caller's shared pointer keeps a transport alive after it has been replaced.
std::shared_ptr<Transport> transport() {
    std::lock_guard<std::mutex> lock(transport_mutex);
    if (!current_transport) current_transport = std::make_shared<CurlTransport>();
    return current_transport;
}

void set_transport(std::shared_ptr<Transport> replacement) {
    std::lock_guard<std::mutex> lock(transport_mutex);
    // Requests already running keep the transport they hold. A null replacement brings back the
    // default at the next transport() call.
    current_transport = std::move(replacement);
}

}  // namespace zelvo::http
