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

http::TransferError ebics_transfer_error(const http::TransferError& e) {
    constexpr long hostname_mismatch = 62;  // X509_V_ERR_HOSTNAME_MISMATCH
    if (e.category() != http::TransferError::Category::Certificate || e.verify_code() == hostname_mismatch)
        return e;
    const std::string& text = e.message();
    size_t colon = text.rfind(':');
    return http::TransferError::certificate(colon == std::string::npos ? text : text.substr(colon + 1),
                                            e.verify_code());
}

std::string prepare(Request& request, const Exchange& ex) {
    if (request.verified() && (ex.bank == nullptr || ex.bank->size() < 2))
        throw RuntimeError("Bank public keys missing (call HPB first)");
    return request.render(ex.auth);
}

}  // namespace zelvo::ebics
