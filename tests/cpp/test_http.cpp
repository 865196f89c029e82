// HTTP transport against the local test server (tests/support/http_test_server.py),
// which listens on 127.0.0.1 only: plain HTTP and HTTPS with a test CA, an
// expired, a self-signed and a wrong-host certificate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvo/helpers.hpp"
#include "zelvo/http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo;
using namespace zelvo::http;
using Category = TransferError::Category;

// Fixture whose state is static: SetUpTestSuite starts one server process for the whole suite,
// while gtest builds a fresh fixture object for each test. Tests find the server through the URL
// helpers below and bring their own transports and options, so they share nothing but the running
// server.
class LocalServer : public ::testing::Test {
protected:
    // -1 means that no child was started. The teardown signals only a pid above 0, since kill()
    // with -1 would reach every process the user may signal.
    static inline pid_t pid = -1;
    // The one line the server prints at start, without its newline. field() reads the ports and
    // the CA path out of it.
    static inline std::string info;
    static inline fs::path dir;

    // Starts the server as a child whose standard output is a pipe, then blocks until the child
    // has printed one line. That line is both the ready signal and the source of the ports, so no
    // test runs before the server has reported.
    static void SetUpTestSuite() {
        // mkdtemp() overwrites the six X in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zelvo-http-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server never outlives the test
            // The pipe becomes the child's standard output. Both original descriptors are closed
            // afterwards, which leaves descriptor 1 as the child's only hold on the pipe.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(ZELVO_TEST_SUPPORT) + "/http_test_server.py";
            execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp() fails. _exit() leaves without running the exit handlers
            // or flushing the stdio buffers that fork() copied from the test process.
            _exit(127);
        }
        // The parent has to give up its own write end: while it is open, a child that dies early
        // would not bring end of file and the read loop below would wait for ever.
        close(out[1]);
        // Reads single bytes up to the newline. End of file or a read error stops the loop too, so
        // a server that died without output leaves info empty and the assertion below reports it.
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') info += c;
        close(out[0]);
        ASSERT_FALSE(info.empty()) << "test server did not start";
    }

    static void TearDownTestSuite() {
        if (pid > 0) {
            // Waiting after the signal reaps the child and makes sure that it has ended before its
            // directory is deleted.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A number or string field of the server's JSON line.
    static std::string field(const std::string& key) {
        // Matches the key with its quotes, a colon and one blank, the spacing Python's json module
        // writes by default. A missing key gives an empty string.
        std::size_t at = info.find("\"" + key + "\": ");
        if (at == std::string::npos) return {};
        // Skips the key, its two quotes, the colon and the blank. In {"http": 8080} the match is
        // at 1, and 1 + 4 + 4 = 9 is the index of the 8.
        at += key.size() + 4;
        // A string value runs to the next quote. Escapes are not decoded, so the values must not
        // contain any.
        if (info[at] == '"') return info.substr(at + 1, info.find('"', at + 1) - at - 1);
        // A number ends at the comma before the next field or at the closing brace, and is
        // returned as text.
        return info.substr(at, info.find_first_of(",}", at) - at);
    }
    static std::string port(const std::string& server) { return field(server); }
    static std::string http_url(const std::string& path) { return "http://127.0.0.1:" + port("http") + path; }
    // HTTPS by host name, pinned to 127.0.0.1 so that no name service is asked.
    static std::string https_url(const std::string& server, const std::string& path) {
        return "https://localhost:" + port(server) + path;
    }
    // Trusts the test CA and pins localhost for one port only. Pass the same server name here and
    // to https_url(), because a pin for another server's port does not apply to the request.
    static Options tls_options(const std::string& server = "https") {
        Options o;
        o.ca_file = field("ca");
        o.resolve = {"localhost:" + port(server) + ":127.0.0.1"};
        return o;
    }
};

// The TransferError `f` raises (fails the test when it raises none).
template <class F>
TransferError transfer_error(F&& f) {
    // Only TransferError is caught; another exception leaves the helper and fails the test by
    // itself. ADD_FAILURE() does not return, so a placeholder error is handed back and the
    // caller's expectations still run.
    try {
        f();
    } catch (const TransferError& e) {
        return e;
    }
    ADD_FAILURE() << "no TransferError";
    return TransferError::url(0, "none");
}

// The steady clock is used because a change of the system time must not shorten or lengthen a
// measured span.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only a hang takes this long, however busy the machine: the bound on seconds
// a test may set. What a transfer decided (its error, the timeout it applied:
// last_stall()) is the verdict; the server's slow answers come later still.
constexpr double kHang = 120;
// The seconds a slow answer is told to wait, as query text: 5 * 120 gives "600". The cast to int
// keeps to_string() from writing decimals into the URL.
const std::string kNever = std::to_string(static_cast<int>(5 * kHang));

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname() reads
    // it back. The socket is never put into listening state and is closed before the return, so a
    // connection to the port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 whose backlog is full: it drops further connection
// attempts, so a connect to url() waits until its time-out. Closed with the
// object.
class FullListener {
public:
    FullListener() = default;
    // Copying is off because the destructor closes descriptors; a copy would close the same
    // numbers a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    // Works for an object that was never opened or only partly opened: fd_ is then still -1 or the
    // list of fillers is short.
    ~FullListener() {
        for (int c : fillers_) close(c);
        if (fd_ >= 0) close(fd_);
    }

    // Call as ASSERT_NO_FATAL_FAILURE(listener.open()).
    void open() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        a_.sin_family = AF_INET;
        a_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a_), sizeof a_), 0);
        // A backlog of 0 asks for the shortest queue. accept() is never called, so connections
        // that enter the queue stay in it.
        ASSERT_EQ(listen(fd_, 0), 0);
        socklen_t len = sizeof a_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a_), &len);
        // Fills the queue with more attempts than it is meant to hold. The results of connect()
        // are ignored, since a non-blocking attempt normally returns at once with EINPROGRESS.
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            // Without this the filler that meets the full queue would block here and open() would
            // not return.
            fcntl(c, F_SETFL, O_NONBLOCK);
            connect(c, reinterpret_cast<sockaddr*>(&a_), sizeof a_);
            // The descriptors are kept open so that the fillers go on occupying the queue until
            // the object is destroyed.
            fillers_.push_back(c);
        }
    }

    // Needs open() first, because the port is 0 until getsockname() has filled it in. The port is
    // stored in network byte order, hence ntohs().
    std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(a_.sin_port)) + "/"; }

private:
    int fd_ = -1;
    sockaddr_in a_{};
    std::vector<int> fillers_;
};

// Compares the name exactly, including case, and returns the first match. No match gives an empty
// string, so a test against "/ok" fails plainly when the header is absent.
std::string find_location(const Headers& headers) {
    for (const auto& [k, v] : headers)
        if (k == "Location") return v;
    return {};
}

// ---------------------------------------------------------------------------
// Plain HTTP

TEST_F(LocalServer, GetReturnsStatusHeadersAndBody) {
    Response r = CurlTransport().get(http_url("/ok"), {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("x-TEST"), "yes");
    // An absent header is nullopt, which keeps it apart from a header that is present with an
    // empty value.
    EXPECT_EQ(r.header("missing"), std::nullopt);
    // Without a redirect the response reports the URL that was asked for; the redirect test below
    // shows the other case.
    EXPECT_EQ(r.url, http_url("/ok"));
}

TEST_F(LocalServer, PostSendsTheDocumentWithItsContentType) {
    // The explicit length keeps the zero byte inside the string; the constructor without a length
    // would stop there. Together with the two-byte character it shows that the document travels as
    // bytes.
    const std::string doc("<?xml version=\"1.0\"?>\n<a>\xc3\xa4\0b</a>", 31);
    Response r = transport()->post(http_url("/echo"), doc, "text/xml; charset=UTF-8", {});
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(r.header("X-Method"), "POST");
    // An empty document is a POST too.
    EXPECT_EQ(transport()->post(http_url("/echo"), "", "text/plain", {}).header("X-Method"), "POST");
}

// The /headers page answers with the request headers it received, so the body can be searched for
// what was sent. libcurl by itself adds an Accept header and may add Expect to larger uploads,
// which is why the body has 5000 bytes and both are looked for.
TEST_F(LocalServer, SendsOnlyTheHostsRequestHeaders) {
    Options o;
    o.user_agent = "Python-urllib/3.11";
    o.headers = {{"X-Extra", "1"}};
    const std::string sent = CurlTransport().post(http_url("/headers"), std::string(5000, 'x'), "text/xml", o).body;
    for (const char* expected : {"Accept-Encoding: identity", "Connection: close", "User-Agent: Python-urllib/3.11",
                                 "X-Extra: 1", "Content-Type: text/xml", "Content-Length: 5000"})
        EXPECT_NE(sent.find(expected), std::string::npos) << expected << "\n" << sent;
    // The colon matters: "Accept:" does not match the "Accept-Encoding:" line that is expected
    // above.
    EXPECT_EQ(sent.find("Accept:"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent;
}

// Such an answer is thrown and not returned, so the exception has to carry what a Response would:
// status, reason, URL and body. For the second row the message is "HTTP Error 404: Not Found".
TEST_F(LocalServer, StatusFromFourHundredUpIsAnHttpError) {
    struct Row { const char* code; long status; const char* reason; };
    for (const Row& row : {Row{"500", 500, "Internal Server Error"}, Row{"404", 404, "Not Found"},
                           Row{"403", 403, "Forbidden"}}) {
        const std::string url = http_url(std::string("/status/") + row.code);
        TransferError e = transfer_error([&] { CurlTransport().get(url, {}); });
        EXPECT_EQ(e.category(), Category::Http);
        EXPECT_EQ(e.custom(), "urllib.error.HTTPError");
        EXPECT_EQ(e.status(), row.status);
        EXPECT_EQ(e.reason(), row.reason);
        EXPECT_EQ(e.message(), std::string("HTTP Error ") + row.code + ": " + row.reason);
        EXPECT_EQ(e.url(), url);
        EXPECT_EQ(e.body(), "status body");
    }
}

TEST_F(LocalServer, RefusedConnectionIsAUrlError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/ok";
    TransferError e = transfer_error([&] { CurlTransport().get(url, {}); });
    EXPECT_EQ(e.category(), Category::Url);
    EXPECT_EQ(e.custom(), "urllib.error.URLError");
    // The error number is kept beside the text. The text contains 111, the value of ECONNREFUSED
    // on Linux, so the expected message is tied to that platform.
    EXPECT_EQ(e.os_errno(), ECONNREFUSED);
    EXPECT_EQ(e.message(), "[Errno 111] Connection refused");
}

TEST_F(LocalServer, ConnectTimeOutIsAUrlError) {
    FullListener full;
    // An ASSERT inside open() only returns from open(). This wrapper stops the test as well, so
    // that it does not go on with a listener that is not set up.
    ASSERT_NO_FATAL_FAILURE(full.open());
    Options o;
    o.connect_timeout = 0.5;
    o.read_timeout = 0.5;
    const auto start = std::chrono::steady_clock::now();
    TransferError e = transfer_error([&] { CurlTransport().get(full.url(), o); });
    // Running out of time before a connection exists counts as a Url error. Silence after
    // connecting is a Timeout error, as the next test shows.
    EXPECT_EQ(e.category(), Category::Url);
    EXPECT_EQ(e.message(), "timed out");
    EXPECT_LT(seconds_since(start), kHang);  // a listener that never accepts: the timeout ended it
}

TEST_F(LocalServer, ReadStallIsATimeoutError) {
    struct Row { std::string url; Options options; const char* message; };
    Options tls = tls_options();
    const Row rows[] = {
        {http_url("/slow?s=" + kNever), {}, "timed out"},           // no answer at all
        {http_url("/stall?s=" + kNever), {}, "timed out"},          // body stops half way
        {https_url("https", "/slow?s=" + kNever), tls, "The read operation timed out"},
    };
    // Each row is copied so that its read timeout can be set. The third row has TLS options of its
    // own, and its expected wording differs from the plain HTTP rows.
    for (Row row : rows) {
        row.options.read_timeout = 0.5;
        const auto start = std::chrono::steady_clock::now();
        TransferError e = transfer_error([&] { CurlTransport().get(row.url, row.options); });
        EXPECT_EQ(e.category(), Category::Timeout) << row.url;
        EXPECT_EQ(e.custom(), "builtins.TimeoutError");
        EXPECT_EQ(e.message(), row.message);
        // It gave up on the read timeout it was given, once the peer had been
        // silent that long (however much longer a loaded machine let pass).
        const StallRecord stall = last_stall();
        // Exact comparison is fine here because 0.5 has an exact binary form and is passed through
        // without arithmetic.
        EXPECT_EQ(stall.timeout, 0.5) << row.url;
        EXPECT_GE(stall.silent, 0.5) << row.url;
        EXPECT_LT(seconds_since(start), kHang) << row.url;
    }
}

TEST_F(LocalServer, ReadTimeOutCountsPerReadAndTheCapCountsTheWhole) {
    Options o = with_timeout(1.0);
    // Twelve bytes 0.1 s apart: 1.2 s at least in all, longer than the read
    // timeout, with a tenth of it between two bytes.
    EXPECT_EQ(CurlTransport().get(http_url("/drip?n=12&gap=0.1"), o).body, std::string(12, 'x'));
    // The read timeout is still 1 s and the gaps are 0.1 s, so no single read can run out. Only
    // the cap of 0.5 s on the whole transfer can end this one, about half way through the bytes.
    o.total_timeout = 0.5;
    TransferError e = transfer_error([&] { CurlTransport().get(http_url("/drip?n=12&gap=0.1"), o); });
    EXPECT_EQ(e.category(), Category::Timeout);
    EXPECT_EQ(e.message(), "timed out");
}

TEST_F(LocalServer, BadTimeOutsAreRefused) {
    // NaN needs its own case: each ordering comparison with it is false, so a plain test for less
    // than zero would let it through. The try block covers both building the options and the
    // transfer, so either may raise the error.
    for (double t : {-1.0, std::nan("")}) {
        try {
            CurlTransport().get(http_url("/ok"), with_timeout(t));
            ADD_FAILURE() << t;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Timeout value out of range");
        }
    }
}

TEST_F(LocalServer, RedirectsOnlyWhenAllowed) {
    const std::string url = http_url("/redirect?to=/ok");
    // With default options the redirect itself is the result, an HTTP error with status 302. Its
    // headers are kept, so the caller can still read the target.
    TransferError refused = transfer_error([&] { CurlTransport().get(url, {}); });
    EXPECT_EQ(refused.category(), Category::Http);
    EXPECT_EQ(refused.status(), 302);
    EXPECT_EQ(refused.reason(), "Found");
    EXPECT_EQ(refused.url(), url);
    EXPECT_EQ(find_location(refused.headers()), "/ok");

    Options follow;
    follow.follow_redirects = true;
    Response r = CurlTransport().get(url, follow);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.url, http_url("/ok"));

    // POST becomes GET on 301/302/303 and is refused on 307/308.
    Response posted = CurlTransport().post(http_url("/redirect?code=303&to=/echo"), "doc", "text/xml", follow);
    // The echo page reports the method and body it got: GET and an empty body mean that the
    // document was dropped when the redirect was followed.
    EXPECT_EQ(posted.header("X-Method"), "GET");
    EXPECT_EQ(posted.body, "");
    // These two codes ask for the same method and document to be sent again. The transport raises
    // the redirect as an error instead, so the status is the redirect's own code.
    for (const char* code : {"307", "308"}) {
        TransferError e = transfer_error(
            [&] { CurlTransport().post(http_url(std::string("/redirect?to=/echo&code=") + code), "d", "text/xml", follow); });
        EXPECT_EQ(e.status(), std::stol(code));
    }
    // GET follows 307 too.
    EXPECT_EQ(CurlTransport().get(http_url("/redirect?to=/ok&code=307"), follow).body, "ok");
}

TEST_F(LocalServer, RedirectsToOtherSchemesAndLoopsAreRefused) {
    Options follow;
    follow.follow_redirects = true;
    TransferError e = transfer_error([&] { CurlTransport().get(http_url("/redirect?to=file:///etc/passwd"), follow); });
    EXPECT_EQ(e.category(), Category::Http);
    EXPECT_EQ(e.status(), 302);
    // The server's reason phrase "Found" comes first and the refusal is appended. The error's URL
    // is the refused target here, unlike a redirect that was not followed at all, where it is the
    // requested URL.
    EXPECT_EQ(e.reason(), "Found - Redirection to url 'file:///etc/passwd' is not allowed");
    EXPECT_EQ(e.url(), "file:///etc/passwd");

    // A page that redirects to itself: the fifth visit is refused.
    TransferError loop = transfer_error([&] { CurlTransport().get(http_url("/loop"), follow); });
    EXPECT_EQ(loop.category(), Category::Http);
    EXPECT_EQ(loop.status(), 302);
    EXPECT_EQ(loop.reason(),
              "The HTTP server returned a redirect error that would lead to an infinite loop.\n"
              "The last 30x error message was:\nFound");
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(LocalServer, HttpsWithTheTestCaSendsTheServerName) {
    Response r = CurlTransport().get(https_url("https", "/sni"), tls_options());
    EXPECT_EQ(r.body, "localhost");
    Options o = tls_options();
    EXPECT_EQ(CurlTransport().post(https_url("https", "/echo"), "<a/>", "text/xml", o).body, "<a/>");
}

TEST_F(LocalServer, CertificateFailuresAreCertificateErrors) {
    // The code is the verification result that belongs to the message, so callers can tell the
    // causes apart without parsing text.
    struct Row { std::string server; bool system_store; const char* message; long code; };
    const Row rows[] = {
        {"wrong_host", false, "certificate verify failed: Hostname mismatch, certificate is not valid for 'localhost'.", 62},
        {"expired", false, "certificate verify failed: certificate has expired", 10},
        {"self_signed", false, "certificate verify failed: self-signed certificate", 18},
        // The system's store doesn't know the test CA.
        {"https", true, "certificate verify failed: unable to get local issuer certificate", 20},
    };
    for (const Row& row : rows) {
        Options o = tls_options(row.server);
        // An empty ca_file selects the system's store. The same "https" server is accepted in the
        // test above with the test CA, so only the choice of store makes this row fail.
        if (row.system_store) o.ca_file.clear();
        TransferError e = transfer_error([&] { CurlTransport().get(https_url(row.server, "/ok"), o); });
        EXPECT_EQ(e.category(), Category::Certificate) << row.server;
        EXPECT_EQ(e.custom(), "ssl.CertificateError");
        EXPECT_EQ(e.message(), row.message);
        EXPECT_EQ(e.verify_code(), row.code);
    }
    // An IP address is checked as an address.
    Options o = tls_options("wrong_host");
    // The URL holds a literal address, so the pin for localhost plays no part and the certificate
    // is compared with 127.0.0.1.
    TransferError e = transfer_error([&] { CurlTransport().get("https://127.0.0.1:" + port("wrong_host") + "/ok", o); });
    EXPECT_EQ(e.message(), "certificate verify failed: IP address mismatch, certificate is not valid for '127.0.0.1'.");
}

// ---------------------------------------------------------------------------
// What the caller learns beyond the answer

TEST_F(LocalServer, BodyLimitRefusesALongerBodyBeforeItIsHeld) {
    Options o;
    o.max_body_size = 100000;
    // The limit is inclusive: exactly 100000 bytes pass, and the first path below fails with one
    // byte more.
    EXPECT_EQ(CurlTransport().get(http_url("/big?n=100000"), o).body.size(), 100000u);
    for (const char* path : {"/big?n=100001", "/big?n=50000000"}) {
        // Stays empty when nothing is thrown, so the comparison after the try block also catches a
        // transfer that wrongly succeeded.
        std::string what;
        try {
            CurlTransport().get(http_url(path), o);
        } catch (const Error& e) {
            what = e.message();
            EXPECT_EQ(e.kind(), ErrorKind::Value);
        }
        EXPECT_EQ(what, "response body exceeds 100000 bytes") << path;
    }
    // The body of an HTTP error is bounded on its own terms.
    o.max_body_size = 3;
    EXPECT_EQ(transfer_error([&] { CurlTransport().get(http_url("/status/500"), o); }).body(), "status body");
}

TEST_F(LocalServer, ConnectionCallbackSaysWhetherTheRequestMayHaveReachedTheServer) {
    struct Row { std::string url; Options options; bool connected; };
    Options stall;
    stall.read_timeout = 0.5;
    const Row rows[] = {
        {http_url("/ok"), {}, true},
        {https_url("https", "/ok"), tls_options(), true},
        {http_url("/status/500"), {}, true},
        {http_url("/slow?s=3"), stall, true},
        // Nothing of the request can have reached a server.
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/ok", {}, false},
        {https_url("self_signed", "/ok"), tls_options("self_signed"), false},
        {https_url("wrong_host", "/ok"), tls_options("wrong_host"), false},
        {"https://127.0.0.1:" + port("wrong_host") + "/ok", tls_options("wrong_host"), false},
    };
    // Runs one transfer and counts the callback. The options come by value, so the callback, which
    // refers to the local counter, is installed in a copy that ends with the call. Errors are
    // swallowed because only the count matters: exactly one for a connection, none otherwise.
    auto calls_for = [](const std::string& url, Options options) {
        int calls = 0;
        options.on_connected = [&] { ++calls; };
        try {
            CurlTransport().get(url, options);
        } catch (const Error&) {
        }
        return calls;
    };
    for (const Row& row : rows) EXPECT_EQ(calls_for(row.url, row.options), row.connected ? 1 : 0) << row.url;

    // A connect time-out.
    FullListener full;
    ASSERT_NO_FATAL_FAILURE(full.open());
    Options o;
    o.connect_timeout = 0.5;
    EXPECT_EQ(calls_for(full.url(), o), 0);
}

TEST_F(LocalServer, VerificationOffAcceptsAnyCertificate) {
    // The three certificates fail for different reasons, so this covers the chain, the host name
    // and the validity period. The test CA is still set and must not bring the checks back.
    for (const char* server : {"self_signed", "wrong_host", "expired"}) {
        Options o = tls_options(server);
        o.verify = false;
        EXPECT_EQ(CurlTransport().get(https_url(server, "/ok"), o).body, "ok") << server;
    }
}

TEST_F(LocalServer, MissingCaFileIsAFileError) {
    Options o = tls_options();
    // A path in the server's directory at which no file exists. The failure is reported as an
    // ErrnoError with ENOENT, not as a TransferError.
    o.ca_file = (dir / "missing.pem").string();
    try {
        CurlTransport().get(https_url("https", "/ok"), o);
        ADD_FAILURE();
    } catch (const ErrnoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
    }
}

// ---------------------------------------------------------------------------
// Cancellation and streaming

TEST_F(LocalServer, CancelCheckEndsATransfer) {
    const auto start = std::chrono::steady_clock::now();
    Options o;
    int polls = 0;
    // Answers false twice and true on the third poll. The count is compared with 3 afterwards, so
    // a further poll after the true answer would fail the test.
    o.cancel = [&] { return ++polls == 3; };
    try {
        CurlTransport().get(http_url("/slow?s=" + kNever), o);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "transfer cancelled");
    }
    EXPECT_EQ(polls, 3);
    EXPECT_LT(seconds_since(start), kHang);  // the answer comes later still: the check ended it

    // What the check throws comes through unchanged (the host's KeyboardInterrupt).
    struct Interrupt {};
    o.cancel = [&]() -> bool { throw Interrupt{}; };
    // The options are built by a lambda that is called on the spot, so that the throwing check can
    // be added to the TLS options within the expression.
    EXPECT_THROW(CurlTransport().get(https_url("https", "/slow?s=" + kNever), [&] {
        Options t = tls_options();
        t.cancel = o.cancel;
        return t;
    }()), Interrupt);
    EXPECT_LT(seconds_since(start), kHang);
}

TEST_F(LocalServer, BodySinkReceivesLargeBodiesInPieces) {
    const std::size_t n = 3'000'000;
    std::size_t received = 0, pieces = 0;
    bool pattern = true;
    Options o;
    o.body_sink = [&](std::string_view chunk) {
        // Byte number i must be i modulo 256, so byte 300 must be 44. The running count goes on
        // across pieces; after a mismatch && no longer evaluates the increment, so the count stops
        // as well.
        for (char c : chunk) pattern = pattern && static_cast<unsigned char>(c) == (received++ % 256);
        ++pieces;
    };
    Response r = CurlTransport().get(http_url("/big?n=" + std::to_string(n)), o);
    // With a sink set the body goes to the sink alone, and the response's own body stays empty.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(received, n);
    EXPECT_TRUE(pattern);
    EXPECT_GT(pieces, 1u);

    // A sink that throws ends the transfer with its error.
    o.body_sink = [](std::string_view) { throw OSError("disk full"); };
    EXPECT_THROW(CurlTransport().get(http_url("/big?n=1000000"), o), OSError);
    // Error bodies never reach the sink.
    TransferError e = transfer_error([&] { CurlTransport().get(http_url("/status/500"), o); });
    EXPECT_EQ(e.body(), "status body");
}

// ---------------------------------------------------------------------------
// URLs and proxies

TEST_F(LocalServer, OnlyHttpAndHttpsUrls) {
    // A URL without a scheme is a ValueError, raised as a bad argument. A well-formed URL with
    // another scheme is a Url error that names the scheme.
    EXPECT_THROW(CurlTransport().get("localhost/ok", {}), ValueError);
    TransferError e = transfer_error([] { CurlTransport().get("ftp://127.0.0.1/x", {}); });
    EXPECT_EQ(e.category(), Category::Url);
    EXPECT_EQ(e.message(), "unknown url type: ftp");
}

TEST_F(LocalServer, ProxyFromTheEnvironmentCarriesTheRequest) {
    // The local server answers absolute-form requests as a proxy would: the
    // name below is never looked up, only the proxy on 127.0.0.1 is contacted.
    setenv("http_proxy", ("127.0.0.1:" + port("http")).c_str(), 1);
    EXPECT_EQ(CurlTransport().get("http://bank.invalid/ok", {}).body, "ok");
    Options direct;
    direct.proxy = "";
    // The variable now names a different port, so an answer shows that the proxy given in the
    // options goes before the environment.
    setenv("http_proxy", "127.0.0.1:1", 1);
    direct.proxy = "http://127.0.0.1:" + port("http");
    EXPECT_EQ(CurlTransport().get("http://bank.invalid/ok", direct).body, "ok");
    // The environment belongs to the whole process; left set, the variable would send later plain
    // HTTP tests through this proxy.
    unsetenv("http_proxy");
}

TEST(Proxy, NoProxyMatchesAsTheHostDoes) {
    struct Row { const char* host; const char* no_proxy; bool bypassed; };
    // An entry matches the host itself or a suffix that starts at a dot, so "notbank.example" is
    // not covered by "bank.example". Case and blanks around entries are ignored. An entry without
    // a port fits any port, one with a port only that port. Wildcards other than a lone "*" and
    // address ranges are not understood.
    const Row rows[] = {
        {"bank.example", "*", true},
        {"bank.example", "bank.example", true},
        {"BANK.Example:443", "bank.example", true},
        {"www.bank.example", "bank.example", true},
        {"www.bank.example", ".bank.example", true},
        {"ebics.bank.example", "other, bank.example ", true},
        {"notbank.example", "bank.example", false},
        {"bank.example", "www.bank.example", false},
        {"bank.example:8443", "bank.example:8443", true},
        {"bank.example:8443", "bank.example:443", false},
        {"bank.example", "*.bank.example", false},
        {"bank.example", "", false},
        {"bank.example", " , ,", false},
        {"10.1.2.3", "10.0.0.0/8", false},
    };
    for (const Row& r : rows) EXPECT_EQ(proxy_bypassed(r.host, r.no_proxy), r.bypassed) << r.host << " / " << r.no_proxy;
}

TEST(Proxy, EnvironmentIsReadAsTheHostReadsIt) {
    // Clears whatever the shell that runs the tests has set, so that the expectations below start
    // from an empty environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                          "all_proxy", "ALL_PROXY", "REQUEST_METHOD"})
        unsetenv(v);
    // An empty result means a direct connection.
    EXPECT_EQ(proxy_from_environment("http://bank.example/"), "");
    setenv("ALL_PROXY", "http://all:1", 1);  // not used by the host
    EXPECT_EQ(proxy_from_environment("https://bank.example/"), "");
    setenv("HTTPS_PROXY", "upper:3128", 1);
    EXPECT_EQ(proxy_from_environment("https://bank.example/"), "http://upper:3128");
    setenv("https_proxy", "http://lower:3128", 1);  // lower case wins
    EXPECT_EQ(proxy_from_environment("https://bank.example/"), "http://lower:3128");
    EXPECT_EQ(proxy_from_environment("http://bank.example/"), "");
    setenv("https_proxy", "", 1);  // an empty lower-case variable removes it
    EXPECT_EQ(proxy_from_environment("https://bank.example/"), "");
    unsetenv("https_proxy");
    // The entry "example" covers bank.example as a suffix after a dot. It does not cover
    // bank.example.org, which therefore still gets the upper-case HTTPS_PROXY set earlier.
    setenv("NO_PROXY", "example", 1);
    EXPECT_EQ(proxy_from_environment("https://bank.example/"), "");
    EXPECT_EQ(proxy_from_environment("https://bank.example.org/"), "http://upper:3128");
    setenv("HTTP_PROXY", "http://h:1", 1);
    EXPECT_EQ(proxy_from_environment("http://other.org/"), "http://h:1");
    setenv("REQUEST_METHOD", "GET", 1);  // CGI: HTTP_PROXY may come from the client
    EXPECT_EQ(proxy_from_environment("http://other.org/"), "");
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY", "REQUEST_METHOD"}) unsetenv(v);
}

TEST(Transport, CanBeReplaced) {
    struct Fake : Transport {
        Response post(const std::string&, std::string_view body, const std::string&, const Options&) override {
            Response r;
            r.body = "fake " + std::string(body);
            return r;
        }
        Response get(const std::string&, const Options&) override { return {}; }
    };
    // Keeping this reference holds the old transport alive. The new one therefore cannot be given
    // the same address, and the last comparison really tells two objects apart.
    std::shared_ptr<Transport> before = transport();
    set_transport(std::make_shared<Fake>());
    EXPECT_EQ(transport()->post("http://x/", "doc", "text/xml", {}).body, "fake doc");
    // A null pointer does not leave the slot empty: the next transport() returns a curl transport
    // again, and a new object rather than the earlier one.
    set_transport(nullptr);
    EXPECT_NE(dynamic_cast<CurlTransport*>(transport().get()), nullptr);
    EXPECT_NE(transport(), before);
}

}  // namespace
