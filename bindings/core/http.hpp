// HTTP for binding code: the core's transport (zelvo/http.hpp) run the way
// the host expects of a network call, and the rules every caller shares.
//
//   http::Options o = http::with_timeout(30.0);
//   o.ca_file = host_ca_bundle();
//   http::Response r = host_fetch("POST", url, document, "text/xml; charset=UTF-8", o);
//
// A failed transfer raises the host's own classes (registered at package
// start-up, their modules imported only when one is raised):
//   refused connection, unknown name, connect time-out, bad URL
//                          urllib.error.URLError; its `reason` is the host's
//                          OSError (ConnectionRefusedError, socket.gaierror,
//                          TimeoutError) where urllib gives one, else the text
//   read stall, total cap  TimeoutError
//   certificate, host name ssl.CertificateError as the host's ssl module
//                          raises it: args (1, "[SSL: CERTIFICATE_VERIFY_FAILED]
//                          certificate verify failed: <why>"), `library`, `reason`,
//                          `verify_code` and `verify_message`
//   status >= 400, a redirect not followed
//                          urllib.error.HTTPError: `code`, `reason`, `headers`
//                          (an http.client.HTTPMessage), `url`, `read()` the body
// Every one of them is an OSError, as in the host.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "zelvo/http.hpp"

namespace zelvo::bind {

namespace py = pybind11;

// One transfer ("GET" or "POST"; `body` and `content_type` are for POST) on
// the process's transport, called with the interpreter lock held. The lock
// is released during the transfer; about every 100 ms it is taken briefly to
// run the host's signal handlers, and what they raise (KeyboardInterrupt)
// ends the transfer and propagates unchanged. A caller's own options.cancel
// runs after that, without the lock, as does options.body_sink. Without a
// user agent the host URL library's ("Python-urllib/3.x") is sent. Another
// method is a ValueError.
http::Response host_fetch(const std::string& method, const std::string& url, std::string_view body,
                          const std::string& content_type, http::Options options);

// "Python-urllib/<major>.<minor>" of the running host, as its URL library sends.
const std::string& host_user_agent();

// The CA bundle rule of every caller: the file named by SSL_CERT_FILE when
// that is set (and not empty), else certifi.where() when certifi can be
// imported, else "" (the system's default store). Native path bytes, for
// http::Options::ca_file. Reads the host's os.environ; needs the lock.
std::string host_ca_bundle();

}  // namespace zelvo::bind
