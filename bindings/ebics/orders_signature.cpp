// zelvo.ebics: the orders of the distributed electronic signature. HVU and
// HVZ list the orders that wait at the bank for further signatures, HVD and
// HVT fetch the signature status and the details of one of them, HVE signs
// it and HVS cancels it. An order is named by its partner id (the user's by
// default), its order type and its order id; an order type (and, for HVE and
// HVS, the digest) the caller leaves out is looked up in the bank's overview.
// The transactions are the client's own `download` and `upload`, looked up
// on the instance.
#include "messages.hpp"

#include "keys.hpp"
#include "core/errors.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind::ebics {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

// Appends the order types of `text` to `out`: the schema's list is separated
// by blanks, so commas count as separators too; runs of them become one blank.
// Order types are upper-cased as every order type the client sends is; one
// that is not three letters or digits could only make an invalid request.
void append_order_types(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) {
            std::string type(text.substr(start, i - start));
            bool valid = type.size() == 3;
            for (char& ch : type) {
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) valid = false;
            }
            if (!valid) throw ValueError("invalid order type '" + std::string(text.substr(start, i - start)) + "'");
            if (!out.empty()) out += ' ';
            out += type;
        }
    }
}

// The OrderTypes filter of HVU and HVZ: None, a text, or a list or tuple of texts.
py::object order_types_filter(py::handle ordertypes) {
    std::string out;
    if (PyList_Check(ordertypes.ptr()) || PyTuple_Check(ordertypes.ptr())) {
        for (py::handle item : ordertypes) append_order_types(out, utf8(item));
    } else if (truth(ordertypes)) {
        append_order_types(out, utf8(ordertypes));
    }
    return host_text(out);
}

void add_overview_order(ClassBuilder& c, const char* name, const char* summary) {
    std::string doc = std::string(summary) +
                      "\n\n:param ordertypes: A optional list of order types used to filter\n"
                      "    the result.\n" +
                      xml_parsed_doc;
    c.method(name, "self, ordertypes: str|{list|tuple: str} = None, parsed: bool = False", lasting_doc(doc),
             [name](Call& a) -> py::object {
                 py::dict params;
                 params["OrderTypes"] = order_types_filter(a["ordertypes"]);
                 return bank_document(a.self(), name, params, a["parsed"]);
             });
}

py::object partner_of(Call& a) {
    py::object partnerid = a["partnerid"];
    if (truth(partnerid)) return partnerid;
    return a.self().attr("user").attr("partnerid");
}

// The text of the child `name` of `e`, none when missing or empty.
std::optional<std::string> child_text(const xml::Element& e, std::string_view name) {
    for (const xml::Element& c : e.children())
        if (c.local_name() == name) {
            auto t = c.text();
            if (t && t->empty()) return std::nullopt;
            return t;
        }
    return std::nullopt;
}

std::optional<xml::Element> child_of(const xml::Element& e, std::string_view name) {
    for (const xml::Element& c : e.children())
        if (c.local_name() == name) return c;
    return std::nullopt;
}

[[noreturn]] void not_found(const std::string& orderid) { throw ValueError("order \"" + orderid + "\" not found"); }

// The overview is the bank's document, read as a tree within
// bank_document_bounds for the look-up; through the class's own overview
// order only as much of it is inflated as the parse needs. The caller who
// names the order type (and for HVE and HVS the digest) needs no overview.

// The waiting order with this order id from this partner, as the overview
// order `overview` (HVU or HVZ) lists it. ValueError "order "%s" not found"
// when the bank has no waiting order at all (business code 90005) or none
// matches both values.
xml::Element pending_order(py::handle self, const char* overview, const std::string& orderid,
                           const std::string& partnerid) {
    std::optional<xml::Element> root;
    try {
        if (is_own_method(self, overview)) {
            py::dict params;
            params["OrderTypes"] = py::str("");
            try {
                root = bounded_download(self, overview, params);
            } catch (py::error_already_set&) {
                throw;
            } catch (...) {
                // The bank's refusal as the host sees it, to be read below.
                if (!set_host_error(std::current_exception())) throw;
                throw py::error_already_set();
            }
        } else {
            py::object data = self.attr(overview)();
            Bytes bytes(data);
            root = bank_document_tree(bytes.view());
        }
    } catch (py::error_already_set& e) {
        py::object functional = scope()["EbicsFunctionalError"];
        if (e.matches(functional)) {
            py::object error = e.value();
            py::object code = error.attr("code");
            py::object none_available = error.attr("EBICS_NO_DOWNLOAD_DATA_AVAILABLE");
            if (code.equal(none_available)) not_found(orderid);
        }
        throw;
    }
    for (const xml::Element& details : root->children()) {
        if (details.local_name() != "OrderDetails") continue;
        if (child_text(details, "OrderID") != orderid) continue;
        auto originator = child_of(details, "OriginatorInfo");
        if (!originator || child_text(*originator, "PartnerID") != partnerid) continue;
        return details;
    }
    not_found(orderid);
}

// PartnerID, OrderType, OrderID: the children in the schema's order.
py::list request_structure(const py::object& partnerid, const py::object& ordertype, const py::object& orderid) {
    py::list params;
    for (auto [name, value] : {std::pair{"PartnerID", partnerid}, {"OrderType", ordertype}, {"OrderID", orderid}}) {
        py::dict entry;
        entry[name] = value;
        params.append(entry);
    }
    return params;
}

// The order type the caller gave, or the one of the waiting order in the
// overview HVU.
py::object order_type_of(Call& a, const py::object& partnerid) {
    py::object ordertype = a["ordertype"];
    if (truth(ordertype)) return ordertype;
    xml::Element details = pending_order(a.self(), "HVU", utf8(a["orderid"]), utf8(partnerid));
    return text_or_none(child_text(details, "OrderType"));
}

// A count the order flags can carry: a nonNegativeInteger of at most ten digits.
py::object count_arg(py::handle value, const char* name) {
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!n) throw py::error_already_set();
    auto compare = [&](long long bound, int op) {
        int r = PyObject_RichCompareBool(n.ptr(), py::int_(bound).ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (compare(0, Py_LT)) throw ValueError(std::string(name) + " must not be negative");
    if (compare(9999999999LL, Py_GT)) throw ValueError(std::string(name) + " must not exceed 9999999999");
    return py::str(n);
}

void add_detail_orders(ClassBuilder& c) {
    c.method("HVD", "self, orderid: str, ordertype: str = None, partnerid: str = None, parsed: bool = False",
             lasting_doc(std::string("This method is part of the distributed signature and fetches\n"
                          "the signature status of a pending order.\n\n"
                          ":param orderid: The id of the order in question.\n"
                          ":param ordertype: The order type of the pending order. If not\n"
                          "    specified, it is looked up.\n"
                          ":param partnerid: The partner id of the order originator. The\n"
                          "    default is the partner id of the current user.\n") +
              xml_parsed_doc),
             [](Call& a) -> py::object {
                 py::object partnerid = partner_of(a);
                 py::object ordertype = order_type_of(a, partnerid);
                 py::list params = request_structure(partnerid, ordertype, a["orderid"]);
                 return bank_document(a.self(), "HVD", params, a["parsed"]);
             });
}

void add_transaction_details_order(ClassBuilder& c) {
    c.method("HVT",
             "self, orderid: str, ordertype: str = None, source: bool = False, limit: int = 100, offset: int = 0, "
             "partnerid: str = None, parsed: bool = False",
             lasting_doc(std::string("This method is part of the distributed signature and fetches\n"
                          "the transaction details of a pending order.\n\n"
                          ":param orderid: The id of the order in question.\n"
                          ":param ordertype: The order type of the pending order. If not\n"
                          "    specified, it is looked up.\n"
                          ":param source: Boolean flag whether the original document of\n"
                          "    the order should be returned or just a summary of the\n"
                          "    corresponding transactions.\n"
                          ":param limit: Constrains the number of transactions returned.\n"
                          "    Only applicable if *source* evaluates to ``False``.\n"
                          ":param offset: Specifies the offset of the first transaction to\n"
                          "    return. Only applicable if *source* evaluates to ``False``.\n"
                          ":param partnerid: The partner id of the order originator. The\n"
                          "    default is the partner id of the current user.\n") +
              xml_parsed_doc),
             [](Call& a) -> py::object {
                 // Values the order parameters cannot carry are refused before anything is sent.
                 py::object limit = count_arg(a["limit"], "limit");
                 py::object offset = count_arg(a["offset"], "offset");
                 py::object partnerid = partner_of(a);
                 py::object ordertype = order_type_of(a, partnerid);
                 py::list params = request_structure(partnerid, ordertype, a["orderid"]);
                 py::dict flags;
                 flags["@completeOrderData"] = py::str(truth(a["source"]) ? "true" : "false");
                 flags["@fetchLimit"] = limit;
                 flags["@fetchOffset"] = offset;
                 py::dict entry;
                 entry["OrderFlags"] = flags;
                 params.append(entry);
                 py::object data = call_back_with(a.self().attr("download"), py::str("HVT"), params);
                 return xml_dict_if(data, a["parsed"]);
             });
}

// HVE and HVS: a signature-only upload over the waiting order's digest.
void add_signing_order(ClassBuilder& c, const char* name, const char* summary) {
    std::string doc = std::string(summary) +
                      "\n\n:param orderid: The id of the order in question.\n"
                      ":param ordertype: The order type of the pending order. If not\n"
                      "    specified, it is looked up.\n"
                      ":param hash: The base64 encoded hash of the order to be signed.\n"
                      "    If not specified, the corresponding hash is detected.\n"
                      ":param partnerid: The partner id of the order originator. The\n"
                      "    default is the partner id of the current user.";
    c.method(name, "self, orderid: str, ordertype: str = None, hash: str = None, partnerid: str = None",
             lasting_doc(doc),
             [name](Call& a) -> py::object {
                 py::object partnerid = partner_of(a);
                 py::object ordertype = a["ordertype"];
                 py::object hash = a["hash"];
                 if (!truth(ordertype) || !truth(hash)) {
                     xml::Element details = pending_order(a.self(), "HVZ", utf8(a["orderid"]), utf8(partnerid));
                     ordertype = text_or_none(child_text(details, "OrderType"));
                     hash = text_or_none(child_text(details, "DataDigest"));
                 }
                 py::list params = request_structure(partnerid, ordertype, a["orderid"]);
                 py::bytes digest = to_bytes(base64_arg(hash));
                 // The upload signs the digest as the bank computed it over the
                 // waiting order's data (see user_signature_data_of_digest).
                 call_back_with(a.self().attr("upload"), py::str(name), digest, params);
                 return py::none();
             });
}

}  // namespace

void add_signature_orders(ClassBuilder& c) {
    add_overview_order(c, "HVU",
                       "This method is part of the distributed signature and downloads\n"
                       "pending orders waiting to be signed.");
    add_detail_orders(c);
    add_overview_order(c, "HVZ",
                       "This method is part of the distributed signature and downloads\n"
                       "pending orders waiting to be signed. It acts like a combination\n"
                       "of HVU and HVD.");
    add_transaction_details_order(c);
    add_signing_order(c, "HVE",
                      "This method is part of the distributed signature and signs a\n"
                      "pending order.");
    add_signing_order(c, "HVS",
                      "This method is part of the distributed signature and cancels\n"
                      "a pending order.");
    for (const char* name : {"HVU", "HVD", "HVZ", "HVT", "HVE", "HVS"}) distinct_order_params(name);
    py::list discard = scope()["DISCARD_DATA"];
    for (const char* name : {"HVE", "HVS"}) discard.append(py::str(name));
}

}  // namespace zelvo::bind::ebics
