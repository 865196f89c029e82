// Posting an EBICS request to the bank: the rules of the exchange on top of
// the http seam, and the steps before anything is sent. (The binding runs
// the exchange itself, with the host's logging and signal handling: render,
// log, post, log, parse, then check_response.)
//
// Transport rules: https only; the server's certificate chain and host name
// are always verified, against the CA bundle file (or, when certificate
// checking is switched off, against the system's default trust store);
// the server name is sent (SNI); TLS 1.2 or later; no redirects (a 3xx is an
// HTTP error); "Content-Type: text/xml"; no 100-continue; the time-out
// counts per blocking operation and 0 fails at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/core.hpp"
#include "zelvo/ebics/messages.hpp"
#include "zelvo/http.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::ebics {

inline constexpr const char* request_content_type = "text/xml";

// The largest answer body read: a segment of order data is 1 MiB of Base64
// text, so anything near this is no answer of a bank (ValueError "response
// body exceeds 16777216 bytes", before the body is held whole).
inline constexpr std::size_t max_response_body = std::size_t{16} << 20;

// The seam options of one exchange. ValueError "Timeout value out of range"
// for a negative time-out.
http::Options transport_options(bool check_ssl_certificates, std::optional<double> timeout,
                                const std::string& ca_bundle);

// Refuses what can't be sent: an empty URL (RuntimeError "Missing EBICS
// url"), a URL that is not https (URLError), a time-out of 0 (URLError
// "timed out", nothing is sent).
void check_destination(const std::string& url, std::optional<double> timeout);

// A transfer failure as the EBICS transport reports it: any failure the TLS
// library reports as its own error (no common protocol version, a wrong
// version number) gives a CertificateError with the last ":"-separated piece
// of the TLS library's text, unchanged; every other failure (a certificate
// that does not verify, a host-name mismatch, the peer closing the
// connection during the handshake) is returned as it is.
http::TransferError ebics_transfer_error(const http::TransferError& e);

struct Exchange {
    const KeySet* bank = nullptr;  // the bank's keys (verification)
    const Key* auth = nullptr;     // the user's authentication key (rendering)
};

// Steps before anything is sent: the bank-key test of an ebicsRequest
// (RuntimeError "Bank public keys missing (call HPB first)"), then the
// rendered bytes.
std::string prepare(Request& request, const Exchange& ex);

// The module's logger.
const log::Logger& ebics_logger();

}  // namespace zelvo::ebics
