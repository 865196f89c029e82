// zelvo.ebics: the requests as the client code sends them. The request
// trees, signatures and response checks are the core's
// (zelvo/ebics/messages.hpp); this file reads what they need of the host's
// client, bank and user objects and runs the exchange with the host's
// logging, signal handling and exception classes.
#include "messages.hpp"

#include "core/http.hpp"
#include "keys.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/ebics/transport.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;

namespace {

std::optional<std::string> optional_text(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return utf8(py::str(value));
}

std::string text_of(py::handle value) { return utf8(py::str(value)); }

}  // namespace

std::string params_kind(py::handle client, const std::string& order_type) {
    py::object table = client.attr("_DISTINCT_ORDER_PARAMS");
    py::object kind = table.attr("get")(order_type, "Standard");
    return text_of(kind);
}

core::Subscriber subscriber_of(py::handle client) {
    core::Subscriber s;
    py::object bank = client.attr("bank");
    py::object user = client.attr("user");
    s.version = text_of(client.attr("version"));
    s.host_id = text_of(bank.attr("hostid"));
    s.partner_id = text_of(user.attr("partnerid"));
    s.user_id = text_of(user.attr("userid"));
    s.system_id = optional_text(user.attr("systemid"));
    s.manual_approval = truth(user.attr("manual_approval"));
    s.product = text_of(scope()["PRODUCT_NAME"]);
    return s;
}

namespace {

core::Key key_of(py::handle key) {
    auto state = key_state(key);
    core::Key k{state->key, state->version, {}};
    for (py::handle cert : state->cert_chain) k.certificates.push_back(cert_state(cert)->cert.der());
    return k;
}

}  // namespace

core::KeySet key_set_of(py::handle keys) {
    core::KeySet out;
    py::dict items = py::dict(py::reinterpret_borrow<py::object>(keys));
    for (auto [type, key] : items) out.emplace(text_of(type), key_of(key));
    return out;
}

std::optional<core::Key> authentication_key(py::handle client) {
    py::object key = client.attr("user").attr("_keys").attr("get")("X");
    if (key.is_none()) return std::nullopt;
    return key_of(key);
}

xml::Content content_of(py::handle params) {
    if (params.is_none()) return {};
    RecursionGuard guard(" while reading order parameters");
    if (PyUnicode_Check(params.ptr())) return xml::Content(utf8(params));
    if (PyDict_Check(params.ptr())) {
        std::vector<std::pair<std::string, xml::Content>> entries;
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(params)) entries.emplace_back(text_of(k), content_of(v));
        return xml::Content::of_dict(std::move(entries));
    }
    if (PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())) {
        std::vector<xml::Content> list;
        for (py::handle v : params) list.push_back(content_of(v));
        return xml::Content(std::move(list));
    }
    if (PyBool_Check(params.ptr()) && params.ptr() == Py_False) return {};
    // Dates, numbers: their text form, as the element maker writes them.
    return xml::Content(text_of(params));
}

namespace {

// Whether the failure is the bank's return code (60000 or above): raised only
// once the answer has been parsed and, when the request is verified, has
// passed every check.
bool return_code_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.custom() == core::technical_error_class || e.custom() == core::functional_error_class;
    } catch (...) {
    }
    return false;
}

// A failure of parsing or checking a response: the Base64 decoder's error of
// a SignatureValue is the host's binascii.Error, as EbicsKey.verify raises it.
[[noreturn]] void rethrow_checked(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Custom && e.custom() == core::base64_error_class) raise_host_class(e);
        throw;
    }
}

}  // namespace

xml::Element send_request(py::handle client, core::Request& request, core::TransactionAnswer* answer,
                          bool* reached) {
    if (reached != nullptr) *reached = false;
    py::object bank = client.attr("bank");
    py::object url_obj = bank.attr("url");
    if (!truth(url_obj)) throw RuntimeError("Missing EBICS url");
    const std::string url = text_of(url_obj);
    py::object bank_keys_obj = bank.attr("_keys");
    core::KeySet bank_keys;
    if (request.verified()) {
        if (py::len(bank_keys_obj) < 2) throw RuntimeError("Bank public keys missing (call HPB first)");
        bank_keys = key_set_of(bank_keys_obj);
    }
    std::optional<core::Key> auth;
    if (request.auth_signature()) auth = authentication_key(client);
    // The key the bank must have encrypted a transaction key for.
    std::optional<core::Key> user_encryption;
    if (request.verified()) {
        py::object key = client.attr("user").attr("_keys").attr("get")("E");
        if (!key.is_none()) user_encryption = key_of(key);
    }
    core::Exchange ex{&bank_keys, auth ? &*auth : nullptr};
    std::string rendered;
    without_host_lock([&] {
        rendered = core::prepare(request, ex);
    });
    if (truth(client.attr("_test"))) {
        PyErr_SetObject(PyExc_SystemExit, to_bytes(rendered).ptr());
        throw py::error_already_set();
    }
    // The time-out as the host's socket takes it: None waits without limit.
    py::object timeout_obj = client.attr("timeout");
    std::optional<double> timeout;
    if (!timeout_obj.is_none()) timeout = py::float_(timeout_obj).cast<double>();
    const bool check = truth(client.attr("check_ssl_certificates"));
    http::Options options = core::transport_options(check, timeout, ca_bundle());
    core::check_destination(url, timeout);
    if (reached != nullptr) options.on_connected = [reached] { *reached = true; };
    // New keys of an unfinished key change are named once per order, as the
    // request that begins it goes out (the version query uses no key).
    const bool unfinished = request.xml().local_name() != "ebicsHEVRequest" && unfinished_key_change(client);
    if (unfinished && (!request.expected() || request.expected()->phase == "Initialisation"))
        warn_unfinished_key_change(client);

    const log::Logger& logger = core::ebics_logger();
    const bool debug = logger.enabled(log::DEBUG);
    if (debug) logger.debug("XML request:\n%s\n", core::redact(core::log_text(rendered)));
    http::Response response;
    try {
        response = host_fetch("POST", url, rendered, core::request_content_type, std::move(options));
    } catch (const http::TransferError& e) {
        throw core::ebics_transfer_error(e);
    }
    if (debug) logger.debug("XML response:\n%s\n", core::redact(core::log_text(response.body)));

    std::optional<std::string> unknown_digest;
    std::optional<xml::Element> root;
    std::optional<core::TransactionAnswer> values;
    std::exception_ptr failure;
    without_host_lock([&] {
        const core::Expectation* expected = request.expected() ? &*request.expected() : nullptr;
        const core::Key* encryption = user_encryption ? &*user_encryption : nullptr;
        try {
            root = core::parse_answer(response.body);
            values = core::check_response(*root, request.verified(), &bank_keys,
                                          [&](const std::string& algorithm) { unknown_digest = algorithm; },
                                          expected, encryption);
        } catch (...) {
            failure = std::current_exception();
        }
        // The bank's verified refusal names what it refuses as an answer
        // does (a TransactionID, an OrderID): its values go out with it, so
        // that the transaction can hold them against the ids met before.
        if (failure && answer && expected && request.verified() && return_code_failure(failure)) {
            try {
                values = core::read_transaction_answer(*root, *expected, encryption);
            } catch (...) {
                values.reset();
            }
        }
    });
    if (unknown_digest)
        logger.warning("Could not verify DigestValue due to unknown algorithm \"" + *unknown_digest + "\"");
    if (failure) {
        if (answer && values) *answer = std::move(*values);
        if (unfinished && return_code_failure(failure)) raise_refusal_of_old_keys(failure);
        rethrow_checked(failure);
    }
    if (answer) {
        if (!values) throw RuntimeError("the answer to this request is not verified");
        *answer = std::move(*values);
    }
    return *root;
}

// ---------------------------------------------------------------------------
// Internal entry points: the requests and order data by kind, for the client
// code's tests and the test bank's cross-checks. They give bytes, never
// elements.

namespace {

std::optional<std::string> order_id_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return text_of(v);
}

// The request of `kind` for `client`; `a` holds the request's arguments.
core::Request build(py::handle client, const std::string& kind, const py::tuple& a) {
    core::Subscriber s = subscriber_of(client);
    auto arg = [&](size_t i) -> py::handle {
        if (i >= a.size()) throw TypeError(kind + " request: missing argument " + std::to_string(i + 1));
        return a[i];
    };
    auto opt = [&](size_t i) -> py::handle { return i < a.size() ? a[i] : py::handle(Py_None); };
    if (kind == "HEV") return core::hev_request(s);
    if (kind == "unsecured") return core::unsecured_request(s, text_of(arg(0)), text_of(arg(1)), order_id_arg(opt(2)));
    if (kind == "unsigned") return core::unsigned_request(s, text_of(arg(0)), text_of(arg(1)), text_of(arg(2)));
    if (kind == "no_pubkey_digests") return core::no_pubkey_digests_request(s, text_of(arg(0)));
    if (kind == "download_transfer")
        return core::download_transfer_request(s, text_of(arg(0)), text_of(arg(1)), truth(opt(2)));
    if (kind == "download_receipt") return core::download_receipt_request(s, text_of(arg(0)), text_of(arg(1)));
    if (kind == "upload_transfer")
        return core::upload_transfer_request(s, text_of(arg(0)), text_of(arg(1)), int_arg(arg(2)), truth(arg(3)));
    py::object bank_keys = client.attr("bank").attr("_keys");
    if (py::len(bank_keys) < 2) throw RuntimeError("Bank public keys missing (call HPB first)");
    core::KeySet bank = key_set_of(bank_keys);
    if (kind == "download_init") {
        std::string order_type = text_of(arg(0));
        return core::download_init_request(s, bank, order_type, params_kind(client, order_type), content_of(opt(1)));
    }
    if (kind == "upload_init") {
        std::string order_type = text_of(arg(0));
        Bytes key(arg(1));
        return core::upload_init_request(s, bank, order_type, key.view(), int_arg(arg(2)), text_of(arg(3)),
                                         params_kind(client, order_type), content_of(opt(4)), order_id_arg(opt(5)),
                                         personality());
    }
    throw ValueError("unknown request kind '" + kind + "'");
}

}  // namespace

void init_messages(Module& m) {
    internal(m, "_render_request", "client, kind: str, args: tuple = (), prettify=False", [](Args& a) -> py::object {
        core::Request r = build(a[0], utf8(a[1]), py::tuple(a[2]));
        std::optional<core::Key> auth;
        if (r.auth_signature()) auth = authentication_key(a[0]);
        return to_bytes(r.render(auth ? &*auth : nullptr, truth(a[3])));
    });
    internal(m, "_send_request", "client, kind: str, *args", [](Args& a) -> py::object {
        core::Request r = build(a[0], utf8(a[1]), py::tuple(a.star));
        return to_bytes(send_request(a[0], r).render());
    });
    internal(m, "_order_data", "client, kind: str, keys=None, data=None", [](Args& a) -> py::object {
        py::handle client = a[0];
        const std::string kind = utf8(a[1]);
        core::Subscriber s = subscriber_of(client);
        core::KeySet keys = key_set_of(a[2].is_none() ? py::object(client.attr("user").attr("_keys")) : a[2]);
        xml::Element e = [&] {
            if (kind == "INI" || kind == "PUB") return core::signature_pub_key_order_data(s, keys);
            if (kind == "HIA") return core::hia_request_order_data(s, keys);
            if (kind == "H3K") return core::h3k_request_order_data(s, keys);
            if (kind == "HCA") return core::hca_request_order_data(s, keys);
            if (kind == "HCS") return core::hcs_request_order_data(s, keys);
            if (kind == "signature") return core::user_signature_data(s, keys, Bytes(a[3]).view());
            if (kind == "signature_digest")
                return core::user_signature_data_of_digest(s, core::key_of(keys, "A"), Bytes(a[3]).view());
            throw ValueError("unknown order data '" + kind + "'");
        }();
        return to_bytes(e.render());
    });
    internal(m, "_check_response", "client, body, verify=True", [](Args& a) -> py::object {
        // The checks of a response as send_request makes them, without the transfer.
        // A verified response is read as the answer to a request of any
        // phase under the client's version.
        core::KeySet bank = key_set_of(a[0].attr("bank").attr("_keys"));
        Bytes body(a[1]);
        const bool verify = truth(a[2]);
        const core::Expectation expected{text_of(a[0].attr("version")), {}, {}, {}};
        std::optional<std::string> unknown;
        std::exception_ptr failure;
        without_host_lock([&] {
            try {
                core::check_response(core::parse_answer(body.view()), verify, &bank,
                                     [&](const std::string& alg) { unknown = alg; }, &expected);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) rethrow_checked(failure);
        return unknown ? py::object(host_text(*unknown)) : py::none();
    });
    internal(m, "_replace_ca_bundle", "path: str", [](Args& a) -> py::object {
        return host_text(replace_ca_bundle(utf8(a[0])));
    });
    internal(m, "_redact", "text: str", [](Args& a) -> py::object { return host_text(core::redact(utf8(a[0]))); });
    internal(m, "_log_text", "data", [](Args& a) -> py::object {
        return host_text(core::log_text(Bytes(a[0]).view()));
    });
}

}  // namespace zelvo::bind::ebics
