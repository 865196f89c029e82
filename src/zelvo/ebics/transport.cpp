#include "zelvo/ebics/transport.hpp"

#include <cctype>

namespace zelvo::ebics {

const log::Logger& ebics_logger() {
    static const log::Logger logger("zelvo.ebics");
    return logger;
}

http::Options transport_options(bool check_ssl_certificates, std::optional<double> timeout,
                                const std::string& ca_bundle) {
    if (timeout && *timeout < 0) throw ValueError("Timeout value out of range");
    http::Options o = http::with_timeout(timeout);
    // Off means the system's default store, never no verification.
    o.ca_file = check_ssl_certificates ? ca_bundle : std::string();
    o.verify = true;
    o.follow_redirects = false;
    o.tls12_or_later = true;
    o.max_body_size = max_response_body;
    return o;
}

void check_destination(const std::string& url, std::optional<double> timeout) {
    if (url.empty()) throw RuntimeError("Missing EBICS url");
    std::string scheme;
    size_t colon = url.find(':');
    if (colon != std::string::npos) scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https" || url.compare(colon, 3, "://") != 0)
        throw http::TransferError::url(0, "EBICS requires an https URL");
    if (timeout && *timeout == 0) throw http::TransferError::url(0, "timed out");
}

namespace {

// The last ":"-separated piece of a TLS library text, unchanged (the whole
// text without a colon).
std::string last_piece(const std::string& text) {
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Whether a TLS-layer failure is one the TLS library itself reports as an
// error of its own (an OpenSSL error string "error:<8 hex digits>:..."),
// such as no common protocol version or a wrong version number; not the
// peer closing the connection, which the library reports as an end of file.
bool tls_library_failure(const std::string& text) {
    for (size_t at = text.find("error:"); at != std::string::npos; at = text.find("error:", at + 1)) {
        size_t i = at + 6, digits = 0;
        while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
        if (digits == 8 && i < text.size() && text[i] == ':')
            return text.find("unexpected eof") == std::string::npos;
    }
    return false;
}

}  // namespace

http::TransferError ebics_transfer_error(const http::TransferError& e) {
    if (e.category() == http::TransferError::Category::Url && e.tls() && tls_library_failure(e.message()))
        return http::TransferError::certificate(last_piece(e.message()), 0);
    return e;
}

std::string prepare(Request& request, const Exchange& ex) {
    if (request.verified() && (ex.bank == nullptr || ex.bank->size() < 2))
        throw RuntimeError("Bank public keys missing (call HPB first)");
    return request.render(ex.auth);
}

}  // namespace zelvo::ebics
