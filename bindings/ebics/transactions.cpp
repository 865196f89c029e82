// zelvo.ebics: the generic transactions of EbicsClient: the upload of order
// data with its S001 signature, the segmented download, and the download's
// receipt. The data side (one pass over the caller's bytes, Base64 segments
// made one at a time, the download decoded as it arrives and inflated once
// at the end) is zelvo/ebics/transaction.hpp; this file runs the exchanges
// and reads the client's settings and class tables through the instance at
// every call.
//
// Memory: an upload reads the caller's buffer in place and holds its
// encrypted form plus one segment's text; a download holds the decoded
// segments and hands the order data to a host bytes object that grows in
// place, while the decoded blocks are released as they are inflated.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>

#include "messages.hpp"

#include "zelvo/crypto.hpp"
#include "zelvo/ebics/crypto.hpp"
#include "zelvo/ebics/transaction.hpp"
#include "zelvo/ebics/transport.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind::ebics {

namespace core = zelvo::ebics;
namespace tx = zelvo::ebics::transaction;

namespace {

// The uploads under way in this process, for the duplicate guard; the
// completed ones are recorded in the host list `_recent_uploads`.
tx::UploadGuard& upload_guard() {
    static tx::UploadGuard* guard = new tx::UploadGuard();  // lives as long as the process
    return *guard;
}

// Runs `f` without the interpreter lock; its exception is raised again once
// the lock is held, so host exception classes can be looked up.
template <class F>
void released(F&& f) {
    std::exception_ptr failure;
    without_host_lock([&]() ZELVO_CATCHES_THREAD_END {
        try {
            f();
        } catch (abi::__forced_unwind&) {
            throw;  // never kept: rethrowing it from here would crash
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) host_errors([&] { std::rethrow_exception(failure); });
}

// The order type upper-cased, then stripped, as the host's str methods do.
std::string normalised_order_type(py::handle order_type) {
    return utf8(py::reinterpret_borrow<py::object>(order_type).attr("upper")().attr("strip")());
}

void log_order_type(const std::string& order_type) {
    core::ebics_logger().info("process order type %s", order_type);
}

// The bank's keys for an initialisation request; nothing is sent without
// two of them.
core::KeySet bank_keys_of(py::handle client) {
    py::object keys = client.attr("bank").attr("_keys");
    if (py::len(keys) < 2) throw RuntimeError("Bank public keys missing (call HPB first)");
    return key_set_of(keys);
}

// A value of the bank's answer that the transaction cannot go on without.
std::string required_text(const std::optional<std::string>& value, const char* name) {
    if (!value) throw RuntimeError(std::string("the bank's response has no ") + name);
    if (value->empty()) throw RuntimeError(std::string("the bank's response has an empty ") + name);
    return *value;
}

// The `lastSegment` attribute of the answer's SegmentNumber (none when the
// attribute is missing); the element itself must be there.
std::optional<std::string> last_segment_of(const core::TransactionAnswer& answer) {
    if (!answer.segment_number) throw RuntimeError("the bank's response has no SegmentNumber");
    return answer.last_segment;
}

// ---------------------------------------------------------------------------
// Upload

// The return code that ended a failed exchange with the bank's own verified
// answer (60000 or above): a technical one (header) or a business one (body);
// none for any other failure.
tx::AnswerCode answer_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        if (e.custom() == core::technical_error_class) return tx::AnswerCode::Technical;
        if (e.custom() == core::functional_error_class) return tx::AnswerCode::Business;
    } catch (py::error_already_set& e) {
        py::dict s = scope();
        if (e.matches(s["EbicsTechnicalError"])) return tx::AnswerCode::Technical;
        if (e.matches(s["EbicsFunctionalError"])) return tx::AnswerCode::Business;
    } catch (...) {
    }
    return tx::AnswerCode::None;
}

// Sends a request whose answer `verify` checks further once send_request
// has passed it: the checks of an answer that only the transaction can make
// belong to its verification. They hold for the bank's verified refusal
// too (a return code of 60000 or above; send_request has put its values
// into `answer`): one that `verify` refuses raises its error in place of the
// refusal, which then proves nothing.
template <class V>
xml::Element send_verified(py::handle client, core::Request& request, core::TransactionAnswer* answer,
                           bool* reached, V&& verify) {
    std::optional<xml::Element> root;
    try {
        root = send_request(client, request, answer, reached);
    } catch (...) {
        if (answer_code(std::current_exception()) != tx::AnswerCode::None) verify();
        throw;
    }
    verify();
    return std::move(*root);
}

// Sends the request that completes an order (the last segment of an upload,
// the initialisation of one without segments, a receipt), its answer
// checked by `verify` as send_verified does. When the exchange or `verify`
// fails and the bank may hold the order all the same (see
// final_request_failure: only a business code refuses it), `unknown` runs
// before the failure goes on to the caller unchanged; a failure inside
// `unknown` is dropped.
template <class V, class F>
xml::Element send_final_request(py::handle client, core::Request& request, core::TransactionAnswer* answer,
                                V&& verify, F&& unknown) {
    bool reached = false;
    try {
        return send_verified(client, request, answer, &reached, verify);
    } catch (...) {
        if (tx::final_request_failure(reached, answer_code(std::current_exception())) ==
            tx::UploadFailure::NoAnswer) {
            try {
                unknown();
            } catch (...) {
            }
        }
        throw;
    }
}

// The identifiers of an initialisation answer, which the bank gives once:
// the TransactionID, and under H004 the OrderID of an upload. One met before
// in this process is a recorded answer served again (see GivenIds). A
// refusal that names them counts as an answer does: it enters the record,
// and one served again is refused here, rather than passing for the
// refusal of a request that the bank may have taken.
// `order_type`: of an upload, empty for a download.
void check_given_ids(const core::Subscriber& s, const core::TransactionAnswer& answer,
                     const std::string& order_type = {}) {
    const bool upload = !order_type.empty();
    tx::GivenIds& ids = tx::given_ids();
    if (answer.transaction_id && !ids.first_transaction_id(s.host_id, *answer.transaction_id))
        throw CustomError(core::verification_error_class, "Replayed TransactionID");
    if (upload && s.version != "H003" && answer.order_id &&
        !ids.first_order_id(s.host_id, s.partner_id, order_type, *answer.order_id))
        throw CustomError(core::verification_error_class, "Replayed OrderID");
}

constexpr const char* unknown_outcome_warning =
    "the outcome of the %s upload%s is unknown: the bank may have received it, but no verified answer came. "
    "Its upload hash %s is recorded, so sending the same data again is refused with \"document already "
    "uploaded\". Check the bank's customer protocol (HAC or PTK) before sending it again; to send it again on "
    "purpose, remove the hash from EbicsClient._recent_uploads";
// The same for a payment document, which is also known by its message id.
constexpr const char* unknown_outcome_document_warning =
    "the outcome of the %s upload%s is unknown: the bank may have received it, but no verified answer came. "
    "Its upload hash %s is recorded, so sending the same data again, or the same payment document (message id "
    "%s) however it is rendered, is refused with \"document already uploaded\". Check the bank's customer "
    "protocol (HAC or PTK) before sending it again; to send it again on purpose, remove the hash from "
    "EbicsClient._recent_uploads";
// The same for an upload that is not guarded against a resend (SPR, see
// resend_guarded).
constexpr const char* unknown_outcome_unrecorded_warning =
    "the outcome of the %s upload%s is unknown: the bank may have received it, but no verified answer came. "
    "Nothing is recorded, so it may be sent again. Check the bank's customer protocol (HAC or PTK) to learn "
    "whether the bank took it";

// The refusal of a payment document whose message id went out in a recorded
// upload: most often the same document with payments added after it was
// sent, which would pay the first ones twice. It names what to do instead,
// and how to send it again on purpose.
std::string document_uploaded(const std::string& message_id, const std::string& first_hash) {
    return "document already uploaded: the payment document with message id " + message_id +
           " went out in the upload with hash " + first_hash +
           ". A document is sent once: put new payments in a new document, which gets a message id of its own. "
           "To send this one again on purpose, check the bank's customer protocol (HAC or PTK) first, then remove "
           "the hash from EbicsClient._recent_uploads";
}

// The order parameters element of an upload initialisation as it goes out,
// in exclusive canonical form (the namespaces declared around it do not
// count).
std::string order_params_of(const core::Request& init) {
    std::optional<xml::Element> details = init.xml().find("*/OrderDetails");
    if (!details || details->size() == 0) throw RuntimeError("the request has no order parameters");
    return details->child(-1).c14n(true);
}

py::object upload(Call& a) {
    py::handle self = a.self();
    const std::string order_type = normalised_order_type(a["order_type"]);
    log_order_type(order_type);
    Bytes data(a["data"]);
    const bool signature_only = has_item(self.attr("_DISCARD_DATA"), host_text(order_type));
    const bool with_data = !signature_only && !data.view().empty();

    core::Subscriber s = subscriber_of(self);
    core::KeySet user_keys = key_set_of(self.attr("user").attr("_keys"));
    const core::Key& signature_key = core::key_of(user_keys, "A");

    // One pass over the caller's bytes: the signature's message digest, the
    // upload hash and, unless only the signature goes out, the packed data.
    const std::string trans_key = crypto::random_bytes(16);
    // HVE and HVS carry a waiting order's digest: it is signed as it stands.
    const bool data_is_digest = core::order_data_is_digest(order_type);
    tx::PackRequest request;
    request.aes_key = trans_key;
    request.pack = with_data;
    request.signature_digest = !data_is_digest;
    if (with_data) request.upload_hash.emplace(s.host_id, s.partner_id);
    tx::PackResult packed;
    std::string signature;
    std::optional<std::string> message_id;  // of a payment document
    released([&] {
        packed = tx::pack_order_data(data.view(), request);
        if (with_data) message_id = tx::payment_message_id(data.view());
        std::string_view digest = data_is_digest ? data.view() : std::string_view(packed.signature_digest);
        signature = core::pack(core::user_signature_data_of_digest(s, signature_key, digest).render(), trans_key);
    });

    // The duplicate guard: checked against the completed uploads and the
    // uploads under way in one step, so of two threads sending the same data
    // only one goes on. The reservation ends with the call: recorded on
    // success, given up on any failure.
    // An upload without order data is complete with its initialisation. It
    // is guarded under its resend hash (see resend_hash), made once the
    // order parameters are rendered, and recorded only when its outcome is
    // unknown: one that went through may follow at once, as before.
    py::object recent;
    std::optional<tx::UploadGuard::Reservation> reservation;
    std::string guard_hash;
    auto reserve = [&](std::string hash) {
        recent = self.attr("_recent_uploads");
        const bool recorded = has_item(recent, host_text(hash));
        reservation = upload_guard().reserve(hash, [&](std::string_view) { return recorded; });
        guard_hash = std::move(hash);
    };
    if (with_data) reserve(packed.upload_hash);
    // A payment document is one upload however often it is rendered: it is
    // also guarded under its message id, which is refused while the upload
    // that carried it is recorded (see MessageIdRecord).
    std::optional<tx::UploadGuard::Reservation> document_reservation;
    std::string document_key;
    if (message_id) {
        document_key = tx::message_id_key(*message_id, s.host_id, s.partner_id);
        const std::optional<std::string> first = tx::message_ids().upload_hash(document_key);
        if (first && has_item(recent, host_text(*first))) throw ValueError(document_uploaded(*message_id, *first));
        document_reservation = upload_guard().reserve(document_key, [](std::string_view) { return false; });
    }

    py::object order_id = call_back(self.attr("_get_order_id"), py::tuple());
    const long long num_segments = static_cast<long long>(packed.data.segment_count());
    core::Request init = core::upload_init_request(s, bank_keys_of(self), order_type, trans_key, num_segments,
                                                   signature, params_kind(self, order_type),
                                                   content_of(a["params"]), order_id_text(order_id), personality());
    if (!with_data && tx::resend_guarded(order_type))
        reserve(tx::resend_hash(order_type, data.view(), order_params_of(init), s.host_id, s.partner_id, s.user_id));

    // The request that completes the order (the initialisation without
    // segments, else the last segment) decides whether the bank may hold the
    // order: once bytes of it may have reached the bank, a failure other than
    // the bank's business refusal leaves the outcome unknown, and the upload
    // is recorded as a completed one would be, so that sending it again is
    // refused until someone has looked at the bank's side.
    auto record = [&] {
        if (!reservation) return;
        // Recorded before the reservation ends, so the hash is never in
        // neither place; the oldest entry goes once there are more than 100.
        recent.attr("append")(host_text(guard_hash));
        if (py::len(recent) > tx::UploadGuard::capacity && PySequence_DelItem(recent.ptr(), 0) != 0)
            throw py::error_already_set();
        if (document_reservation) {
            tx::message_ids().record(document_key, guard_hash);
            document_reservation->commit();
        }
        reservation->commit();
    };
    py::object known_id = order_id;  // the bank's OrderID, once an answer names it
    auto send_final = [&](core::Request& request, core::TransactionAnswer* answer, auto&& verify) {
        return send_final_request(self, request, answer, verify, [&] {
            // The caller sees the exchange's own error, whatever happens
            // here: the record comes first, and an order id that cannot be
            // shown is left out of the warning rather than losing it.
            if (reservation) {
                try {
                    record();
                } catch (...) {
                }
            }
            std::string id;
            try {
                if (!known_id.is_none()) id = " (order id " + utf8(py::str(known_id)) + ")";
            } catch (...) {
            }
            if (!reservation) core::ebics_logger().warning(unknown_outcome_unrecorded_warning, order_type, id);
            else if (message_id)
                core::ebics_logger().warning(unknown_outcome_document_warning, order_type, id, guard_hash, *message_id);
            else core::ebics_logger().warning(unknown_outcome_warning, order_type, id, guard_hash);
        });
    };

    // The identifiers of the initialisation answer are checked as part of its
    // verification: without segments it is the answer to the completing
    // request, and a recorded answer served again leaves the outcome unknown.
    core::TransactionAnswer answer;
    auto check_ids = [&] { check_given_ids(s, answer, order_type); };
    if (num_segments > 0) {
        send_verified(self, init, &answer, nullptr, check_ids);
    } else {
        send_final(init, &answer, check_ids);
        // An upload without order data that went through is not recorded:
        // the same call may follow at once.
        reservation.reset();
    }
    py::object result = order_id.is_none() ? text_or_none(answer.order_id) : order_id;
    known_id = result;

    if (num_segments > 0) {
        const std::string trans_id = required_text(answer.transaction_id, "TransactionID");
        // One text buffer serves all segments: its text is in the request
        // tree once built.
        std::string spare;
        for (;;) {
            std::optional<tx::PackedData::Segment> segment;
            released([&] { segment = packed.data.next(std::move(spare)); });
            if (!segment) break;
            core::Request transfer = core::upload_transfer_request(s, trans_id, segment->text,
                                                                   static_cast<long long>(segment->number), segment->last);
            spare = std::move(segment->text);
            if (segment->last) {
                send_final(transfer, nullptr, [] {});
                record();
            } else {
                send_request(self, transfer);
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Download

// The order data of a finished download as a host bytes object that grows
// in place while the data is inflated into it (the interpreter lock is taken
// only to resize it). `max_output` bounds it in place of the download's
// limit (see DownloadData::finish).
py::object order_data_bytes(tx::DownloadData& data, std::string_view aes_key,
                            std::optional<std::size_t> max_output = std::nullopt) {
    std::size_t guess = std::max<std::size_t>(data.byte_size() + data.byte_size() / 2, 4096);
    if (max_output) guess = std::min(guess, *max_output);
    const Py_ssize_t initial = static_cast<Py_ssize_t>(guess);
    PyObject* out = PyBytes_FromStringAndSize(nullptr, initial);
    if (out == nullptr) throw py::error_already_set();
    Py_ssize_t capacity = initial;
    Py_ssize_t size = 0;
    auto resize = [&](Py_ssize_t to) {
        HostLock gil;
        if (_PyBytes_Resize(&out, to) != 0) {
            // The object is gone; the host's MemoryError is raised instead.
            PyErr_Clear();
            throw std::bad_alloc();
        }
        capacity = to;
    };
    try {
        released([&] {
            data.finish(aes_key, [&](std::string_view piece) {
                const Py_ssize_t need = size + static_cast<Py_ssize_t>(piece.size());
                if (need > capacity) resize(std::max(need, capacity + capacity / 2));
                std::copy(piece.begin(), piece.end(), PyBytes_AS_STRING(out) + size);
                size = need;
            }, max_output);
        });
    } catch (...) {
        Py_XDECREF(out);
        throw;
    }
    if (size != capacity && _PyBytes_Resize(&out, size) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// Runs a download transaction; `finish` makes the result of its data and
// transaction key (the data still encrypted and compressed).
py::object run_download(py::handle self, py::handle order_type_arg, py::handle params,
                        const std::function<py::object(tx::DownloadData&, std::string_view)>& finish) {
    const std::optional<std::size_t> limit = download_limit(self);
    py::setattr(self, "_last_tid", py::none());
    const std::string order_type = normalised_order_type(order_type_arg);
    log_order_type(order_type);

    core::Subscriber s = subscriber_of(self);
    core::Request init = core::download_init_request(s, bank_keys_of(self), order_type, params_kind(self, order_type),
                                                     content_of(params));
    core::TransactionAnswer answer;
    send_verified(self, init, &answer, nullptr, [&] { check_given_ids(s, answer); });
    const std::string trans_id = required_text(answer.transaction_id, "TransactionID");
    py::setattr(self, "_last_tid", host_text(trans_id));

    py::object aes_key = self.attr("user").attr("_keys")["E"].attr("decrypt")(
        host_text(required_text(answer.transaction_key, "TransactionKey")));
    Bytes key(aes_key);

    // Each segment is decoded as it arrives; decoding errors surface only
    // after the last one, when the data is finished. The size limit holds
    // for the decoded segments as they arrive and for the inflated data.
    tx::DownloadData data(limit);
    auto add = [&](const core::TransactionAnswer& r) {
        std::string text = required_text(r.order_data, "OrderData");
        released([&] { data.add_segment(text); });
    };
    add(answer);
    tx::SegmentLoop loop(s.version == "H003", answer.num_segments);
    while (loop.more(last_segment_of(answer))) {
        core::Request transfer = core::download_transfer_request(s, trans_id, std::to_string(loop.current()),
                                                                 loop.current_is_last());
        send_request(self, transfer, &answer);
        add(answer);
    }
    return finish(data, key.view());
}

py::object download(Call& a) {
    return run_download(a.self(), a["order_type"], a["params"],
                        [](tx::DownloadData& data, std::string_view key) { return order_data_bytes(data, key); });
}

// Stops the inflation of a download's order data once enough is known.
struct Enough {};


// ---------------------------------------------------------------------------
// Receipt

constexpr const char* receipt_unknown_warning =
    "the outcome of the receipt for transaction %s is unknown: the bank may have taken it, so it may not offer "
    "the downloaded data again. Keep what was downloaded";

py::object confirm_download(Call& a) {
    py::handle self = a.self();
    py::object trans_id = a["trans_id"];
    if (trans_id.is_none() || !truth(trans_id)) trans_id = self.attr("_last_tid");
    if (trans_id.is_none() || !truth(trans_id)) throw ValueError("missing transaction id");
    const bool positive = truth(a["success"]);
    const std::string id = utf8(py::str(trans_id));
    core::Request receipt = core::download_receipt_request(subscriber_of(self), id, positive ? "0" : "1");
    // A positive receipt completes the download: once the bank may have
    // taken it, the data may not be offered again. (A negative one that the
    // bank took has the data offered again, as it would be without it.)
    send_final_request(self, receipt, nullptr, [] {}, [&] {
        if (positive) core::ebics_logger().warning(receipt_unknown_warning, id);
    });
    return py::none();
}

}  // namespace

bool is_own_method(py::handle self, const char* name) {
    py::object method = self.attr(name);
    py::object own = scope()["EbicsClient"].attr("__dict__")[name];
    return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == own.ptr();
}

xml::Element bank_document_tree(std::string_view data, const xml::NodeBounds& bounds) {
    if (data.size() > bank_document_size) {
        // What the start tells comes first, as when the data is inflated.
        without_host_lock([&] {
            xml::check_document_start(data.substr(0, bank_document_size), bounds);
        });
        throw core::order_data_limit_error(bank_document_size);
    }
    return without_host_lock([&] { return xml::XML(data, bounds); });
}

xml::Element bounded_download(py::handle self, const char* order_type, py::handle params,
                              const xml::NodeBounds& bounds) {
    if (!is_own_method(self, "download")) {
        py::object download = self.attr("download");
        py::object data = params.is_none() ? download(py::str(order_type)) : download(py::str(order_type), params);
        Bytes bytes(data);
        return bank_document_tree(bytes.view(), bounds);
    }
    std::string text;
    run_download(self, py::str(order_type), params, [&](tx::DownloadData& data, std::string_view key) {
        // The start of the document is looked at once it reaches a MiB, and
        // again each time it has doubled, so the looks together cost no more
        // than two parses of the whole: a document beyond the node bounds is
        // refused from its start, and so is one whose text, comment,
        // attribute value or run of references is beyond libxml2's limits,
        // whatever the "<" in it. No more than bank_document_size bytes are
        // ever inflated.
        std::size_t next_look = std::size_t{1} << 20;
        std::exception_ptr failure;
        released([&] {
            try {
                data.finish(key, [&](std::string_view piece) {
                    const std::size_t room = bank_document_size - text.size();
                    const bool beyond = piece.size() > room;
                    text.append(beyond ? piece.substr(0, room) : piece);
                    if (!beyond && text.size() < next_look) return;
                    next_look = text.size() * 2;
                    try {
                        xml::check_document_start(text, bounds);
                        if (beyond) throw core::order_data_limit_error(bank_document_size);
                    } catch (...) {
                        failure = std::current_exception();
                        throw Enough{};
                    }
                });
            } catch (const Enough&) {
            }
        });
        if (failure) host_errors([&] { std::rethrow_exception(failure); });
        return py::none();
    });
    return without_host_lock([&] { return xml::XML(text, bounds); });
}

py::object bank_document_bytes(py::handle self, const char* order_type, py::handle params) {
    if (!is_own_method(self, "download")) {
        py::object download = self.attr("download");
        py::object data = params.is_none() ? download(py::str(order_type)) : download(py::str(order_type), params);
        if (PyBytes_Check(data.ptr()) && static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())) > bank_document_size)
            throw core::order_data_limit_error(bank_document_size);
        return data;
    }
    return run_download(self, py::str(order_type), params, [](tx::DownloadData& data, std::string_view key) {
        const std::size_t bound = std::min(bank_document_size, data.max_size().value_or(bank_document_size));
        return order_data_bytes(data, key, bound);
    });
}

// The client's `max_download_size` as read at the call: none for None, else
// an integer of 0 or more.
std::optional<std::size_t> download_limit(py::handle client) {
    py::object value = client.attr("max_download_size");
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw TypeError("max_download_size must be an int or None");
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        // Negative, or beyond any size this process can hold.
        if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1)
            throw ValueError("max_download_size must not be negative");
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::min<unsigned long long>(n, SIZE_MAX));
}

void add_transactions(ClassBuilder& c) {
    c.method("upload", "self, order_type: str, data: bytes, params: dict|list|tuple = None",
             "Performs an arbitrary EBICS upload request.\n\n"
             ":param order_type: The id of the intended order type.\n"
             ":param data: The data to be uploaded.\n"
             ":param params: A list or dictionary of parameters which\n"
             "    are added to the EBICS request.\n"
             ":returns: The id of the uploaded order if applicable.",
             upload);
    c.method("download", "self, order_type: str, params: dict|list|tuple = None",
             "Performs an arbitrary EBICS download request.\n\n"
             ":param order_type: The id of the intended order type.\n"
             ":param params: A list or dictionary of parameters which\n"
             "    are added to the EBICS request.\n"
             ":returns: The downloaded data. The returned transaction\n"
             "    id is stored in the attribute :attr:`last_trans_id`.",
             download);
    c.method("confirm_download", "self, trans_id: str = None, success: bool = True",
             "Confirms the receipt of previously executed downloads.\n\n"
             "It is usually used to mark received data, so that it is\n"
             "not included in further downloads. Some banks require to\n"
             "confirm a download before new downloads can be performed.\n\n"
             ":param trans_id: The transaction id of the download\n"
             "    (see :attr:`last_trans_id`). If not specified, the\n"
             "    last download is confirmed.\n"
             ":param success: Informs the EBICS server whether the\n"
             "    downloaded data was successfully processed or not.",
             confirm_download);
}

}  // namespace zelvo::bind::ebics
