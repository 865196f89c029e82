// The EBICS messages as the client's binding code uses them: what a request
// reads of a client (its bank, user, version), key sets of host EbicsKey
// objects, and one exchange with the bank. Requests stay C++ objects; their
// elements never reach the host.
#pragma once

#include "ebics.hpp"

#include <cstdint>

#include "zelvo/ebics/messages.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind::ebics {

// The client's version, bank host id, user ids and the product name.
zelvo::ebics::Subscriber subscriber_of(py::handle client);

// A host key set (a mapping from key type to EbicsKey) in C++ form.
zelvo::ebics::KeySet key_set_of(py::handle keys);

// The user's authentication key ("X"), none when the key set has none.
std::optional<zelvo::ebics::Key> authentication_key(py::handle client);

// Order parameters (None, text, mapping, list or tuple) as element content.
xml::Content content_of(py::handle params);
// The prefix of the order parameters element: the client's
// _DISTINCT_ORDER_PARAMS entry for the order type, else "Standard".
std::string params_kind(py::handle client, const std::string& order_type);

// One exchange for `request`: the client's bank URL ("Missing EBICS url"),
// the bank-key test, rendering with the user's authentication key, the test
// switch (SystemExit with the rendered bytes), DEBUG records, the POST over
// the verified transport with the client's settings, parsing, verification
// and return codes. The interpreter lock is released for rendering,
// parsing and verification, and during the transfer (Ctrl-C ends it).
// The answer to an ebicsRequest is read strictly, compared with the request
// and with the user's encryption key, and its values are put into `answer`
// when given: the transactions read nothing else of it. They are put there
// also when the verified answer refuses the request with a return code of
// 60000 or above, before that error is raised. `reached`, when
// given, tells afterwards (also when the call raised) whether bytes of the
// request may have reached the bank: false only when the exchange failed
// before a connection to the bank was made.
xml::Element send_request(py::handle client, zelvo::ebics::Request& request,
                          zelvo::ebics::TransactionAnswer* answer = nullptr, bool* reached = nullptr);

// Whether the client's user's key ring holds new keys of an unfinished key
// change ("#USER_PENDING"): not while that change itself is under way in
// this process, whose own new keys they are then.
bool unfinished_key_change(py::handle client);
// The WARNING on "zelvo.ebics" that names them and what to do.
void warn_unfinished_key_change(py::handle client);
// The bank's refusal `failure` (a return code of 60000 or above) raised as
// the host exception; one that refuses the user's keys (authentication or
// signature) gets a note that the bank may hold the new keys.
[[noreturn]] void raise_refusal_of_old_keys(const std::exception_ptr& failure);

// The text of the first element at `path` of a response, none without one
// (or without text).
std::optional<std::string> first_text(const xml::Element& root, std::string_view path);
// A text of a response as a host str, None without one.
py::object text_or_none(const std::optional<std::string>& value);

// The order id a client drew itself (`_get_order_id`) as request text, none
// for None.
std::optional<std::string> order_id_text(const py::object& id);
// The order id of an upload: the one the client drew itself (`local`, not
// None), else the bank's OrderID of the response, else None.
py::object order_id_result(const py::object& local, const xml::Element& response);

// EbicsClient's methods, added to its class in the order the class lists
// them: _get_order_id; upload, download, confirm_download; HEV, INI, HIA,
// H3K; PUB, HCA, HCS; HPB; the business orders; and SPR last of all.
void add_key_orders(ClassBuilder& c);
void add_transactions(ClassBuilder& c);  // upload, download, confirm_download
void add_key_management_orders(ClassBuilder& c);
void add_key_changes(ClassBuilder& c);
void add_bank_key_order(ClassBuilder& c);
// The business orders, STA to CDZ, FUL, FDL, then the distributed
// signature's HVU to HVS (orders_business.cpp, orders_signature.cpp); they
// enter their names in the order tables as the class is made.
void add_business_orders(ClassBuilder& c);
void add_signature_orders(ClassBuilder& c);
// Downloaded XML as the host's bytes, or with `parsed` true as the
// structure of dictionaries (XML(data).to_dict()); and the docstring lines
// of that `parsed` argument.
py::object xml_dict_if(py::handle data, py::handle parsed);
extern const char* const xml_parsed_doc;
// The bounds of the bank's XML documents that the client reads (the
// overviews HVU and HVZ, the signature status HVD, the customer and bank
// data HKD, HTD, HPD, HAA): an order waiting for signatures takes some
// fifteen to forty nodes in HVU or
// HVZ (its ids, digest, signing and originator info, one entry per signer),
// so a hundred thousand nodes hold some thousands of waiting orders, and
// the data documents are far smaller. Beyond them the parse stops
// (SyntaxError "Too many nodes (more than 100000)", ...) after some ten
// megabytes of tree.
inline constexpr xml::NodeBounds bank_document_bounds{100000, 100000, 64};
// The size of such a document: a hundred thousand nodes of some three
// hundred bytes each, far more than a bank writes. Beyond it the document
// is refused (ValueError "order data exceeds N bytes") after what its start
// tells: texts up to libxml2's ten megabytes each would otherwise pass the
// node bounds by the hundred and fill the tree and its dictionary.
inline constexpr std::size_t bank_document_size = std::size_t{32} << 20;
// The tree of a bank document given whole (by a host's download), within
// `bounds` and bank_document_size.
xml::Element bank_document_tree(std::string_view data, const xml::NodeBounds& bounds = bank_document_bounds);
// Whether `self.<name>` is the method EbicsClient defines (no subclass or
// instance replaced it).
bool is_own_method(py::handle self, const char* name);
// The bank's document of the download `order_type` (params as `download`
// takes them) parsed within `bounds`. Through the client's own `download`
// its order data is inflated only as far as the parse needs: a document
// beyond the bounds is refused from its start, however large the whole. A
// `download` of a subclass or instance is called as it is, its result
// parsed within the bounds.
xml::Element bounded_download(py::handle self, const char* order_type, py::handle params,
                              const xml::NodeBounds& bounds = bank_document_bounds);
// The raw bytes of such a document, bounded as its parse is: through the
// client's own `download` no more than bank_document_size bytes are ever
// inflated (ValueError "order data exceeds N bytes"); bytes from the
// `download` of a subclass or instance are refused beyond that size.
py::object bank_document_bytes(py::handle self, const char* order_type, py::handle params);
// The same in the form of a data order's result: the raw bytes, or with
// `parsed` true the structure of dictionaries of the bounded parse.
py::object bank_document(py::handle self, const char* order_type, py::handle params, py::handle parsed);
// A documentation text kept for the life of the process (the class
// builder keeps the pointer).
const char* lasting_doc(std::string text);
// Enters an order type whose parameters element is named after it.
void distinct_order_params(const char* order_type);
void add_access_lock(ClassBuilder& c);

// Families of the module body.
void init_client(Module& m);    // EbicsClient
void init_compat(Module& m);    // EbicsClientCompat
void init_messages(Module& m);  // the request builders' internal entry points

}  // namespace zelvo::bind::ebics
