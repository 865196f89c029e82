// zelvo.ebics: the business orders of EbicsClient that move statements,
// reports, customer and bank data, SEPA payment documents and free-format
// files. Each order checks its arguments, builds its order parameters, runs
// one generic transaction of the client (`download` or `upload`, looked up on
// the instance so a subclass may replace them) and post-processes the
// result. Nothing is kept between calls; downloads send no receipt.
// The distributed signature orders live in orders_signature.cpp.
#include "messages.hpp"

#include "core/xml_dict.hpp"
#include "zelvo/xml.hpp"

#include <deque>

namespace zelvo::bind::ebics {

namespace {

// --- shared steps

constexpr const char* kDateParams =
    ":param start: The start date of requested %s.\n"
    "    Can be a date object or an ISO8601 formatted string.\n"
    ":param end: The end date of requested %s.\n"
    "    Can be a date object or an ISO8601 formatted string.\n";

std::string date_params_doc(const char* what) {
    std::string out = kDateParams;
    for (int i = 0; i < 2; ++i) out.replace(out.find("%s"), 2, what);
    return out;
}

py::object date_params(Call& a) { return scope()["create_date_params"](a["start"], a["end"]); }

py::object download(py::handle self, const char* order_type, py::handle params) {
    return call_back_with(self.attr("download"), py::str(order_type), params);
}

py::object download(py::handle self, const char* order_type) {
    return call_back_with(self.attr("download"), py::str(order_type));
}

py::object mt940(py::handle data) { return scope()["parse_mt940"](data); }

// The members of a downloaded archive, within the client's download limit.
// A host replacement of `extract_zipfile` is called as it is.
py::object zip_members(py::handle client, py::handle data, py::handle parsed) {
    py::object extract = scope()["extract_zipfile"];
    if (!is_own_extract_zipfile(extract)) return extract(data, parsed);
    const std::optional<std::size_t> limit = download_limit(client);
    return archive_members(data, truth(parsed), limit ? *limit : UINT64_MAX);
}

// A country code the schema can carry: two upper-case ASCII letters.
void check_country(py::handle country) {
    if (!truth(country)) return;
    const std::string code = utf8(country);
    const bool ok = code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
    if (!ok) throw ValueError("invalid country code '" + code + "' (two upper-case letters expected)");
}

// FileFormat: the file type as text, the country as attribute when given.
py::dict file_format(Call& a) {
    py::dict format;
    format["#text"] = a["filetype"];
    if (truth(a["country"])) format["@CountryCode"] = a["country"];
    return format;
}

// --- statement downloads

struct StatementOrder {
    const char* name;
    const char* declaration;
    std::string doc;
    py::object (*parse)(py::handle client, py::handle data, py::handle parsed);  // null: always the raw bytes
};

py::object parse_mt940_if(py::handle, py::handle data, py::handle parsed) {
    return truth(parsed) ? mt940(data) : py::reinterpret_borrow<py::object>(data);
}

py::object parse_xml_if(py::handle, py::handle data, py::handle parsed) { return xml_dict_if(data, parsed); }

constexpr const char* kStatementDecl =
    "self, start: str|date|datetime = None, end: str|date|datetime = None, parsed: bool = False";

// A statement download's docstring: the summary, the date range of `what`,
// then the rest.
std::string dated_doc(const char* summary, const char* what, const char* rest) {
    return std::string(summary) + "\n\n" + date_params_doc(what) + rest;
}

constexpr const char* kMt940Doc =
    ":param parsed: Flag whether the received message should be parsed\n"
    "    (see :func:`zelvo.swift.parse_mt940`) and returned as a list of\n"
    "    dictionaries or not.\n"
    ":returns: Either the raw data of the message or the parsed\n"
    "    statements (a list of dictionaries).";

constexpr const char* kCamtDoc =
    ":param parsed: Flag whether the received XML documents should be\n"
    "    parsed and returned as structures of dictionaries or not.\n"
    ":returns: A dictionary of either raw XML documents or\n"
    "    structures of dictionaries, keyed by the member names of\n"
    "    the downloaded archive.";

// The statement orders from `first` up to `last` (inclusive), in the order
// the class lists them.
void add_statement_orders(ClassBuilder& c, std::string_view first, std::string_view last) {
    const StatementOrder orders[] = {
        {"STA", kStatementDecl,
         dated_doc("Downloads the bank account statement in SWIFT format (MT940).", "transactions", kMt940Doc),
         parse_mt940_if},
        {"VMK", kStatementDecl,
         dated_doc("Downloads the interim transaction report in SWIFT format (MT942).", "transactions", kMt940Doc),
         parse_mt940_if},
        {"PTK", "self, start: str|date|datetime = None, end: str|date|datetime = None",
         dated_doc("Downloads the customer usage report in text format.", "processes",
                   ":returns: A report in text format (bytes)."),
         nullptr},
        {"HAC", kStatementDecl,
         dated_doc("Downloads the customer usage report in XML format.", "processes", xml_parsed_doc), parse_xml_if},
        {"C52", kStatementDecl,
         dated_doc("Downloads Bank to Customer Account Reports (camt.52)", "transactions", kCamtDoc), zip_members},
        {"C53", kStatementDecl,
         dated_doc("Downloads Bank to Customer Statements (camt.53)", "transactions", kCamtDoc), zip_members},
        {"C54", kStatementDecl,
         dated_doc("Downloads Bank to Customer Debit Credit Notifications (camt.54)", "transactions", kCamtDoc),
         zip_members},
    };
    bool adding = false;
    for (const StatementOrder& o : orders) {
        const char* name = o.name;
        if (name == first) adding = true;
        if (!adding) continue;
        if (name == last) adding = false;
        auto parse = o.parse;
        c.method(name, o.declaration, lasting_doc(o.doc), [name, parse](Call& a) -> py::object {
            py::object params = date_params(a);
            py::object data = download(a.self(), name, params);
            if (parse == nullptr) return data;
            return parse(a.self(), data, a["parsed"]);
        });
    }
}

// --- customer, bank and status data

constexpr const char* kZipParsedDoc =
    "\n\n:param parsed: Flag whether the received XML documents should be\n"
    "    parsed and returned as structures of dictionaries or not.\n"
    ":returns: A dictionary of either raw XML documents or structures\n"
    "    of dictionaries.";

void add_data_order(ClassBuilder& c, const char* name, const char* summary, bool archive) {
    std::string doc = std::string(summary) + (archive ? kZipParsedDoc : std::string("\n\n") + xml_parsed_doc);
    c.method(name, "self, parsed: bool = False", lasting_doc(doc), [name, archive](Call& a) -> py::object {
        if (!archive) return bank_document(a.self(), name, py::none(), a["parsed"]);
        return zip_members(a.self(), download(a.self(), name), a["parsed"]);
    });
}

// --- SEPA document uploads

struct DocumentOrder {
    const char* name;
    const char* summary;
    const char* cls;       // the admitted document class
    const char* dd_type;   // the required direct-debit type, null for credit transfers
    const char* markers[2];
    const char* not_of_type;
};

// The document as the bytes to upload, after the checks of the order.
py::object document_bytes(const DocumentOrder& o, py::handle document) {
    py::object doc = py::reinterpret_borrow<py::object>(document);
    if (PyUnicode_Check(doc.ptr())) {
        // Encoded as its own XML declaration says; the host's errors for an
        // unknown encoding or an unrepresentable character.
        // The name read from the text as it is (a lone surrogate kept), so
        // that the host's codec, not UTF-8, tells what it cannot encode.
        std::string encoding = xml::get_xml_encoding(TextView(doc).view(), true);
        doc = doc.attr("encode")(host_text(encoding));
    }
    if (PyBytes_Check(doc.ptr())) {
        Bytes bytes(doc);
        std::string_view view = bytes.view();
        for (const char* marker : o.markers) {
            if (marker == nullptr) break;
            if (view.find(marker) == std::string_view::npos) throw ValueError(o.not_of_type);
        }
        return doc;
    }
    py::object cls = scope()[o.cls];
    if (is_instance(doc, cls)) {
        if (o.dd_type != nullptr) {
            std::string type = py_str(doc.attr("type"));
            if (type != o.dd_type)
                throw ValueError(std::string("SEPADirectDebit instance must be of type '") + o.dd_type + "', got '" +
                                 type + "'");
        }
        return call_back(doc.attr("render"), py::tuple());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    throw TypeError(std::string("document must be of type string, bytes or ") + o.cls);
}

void add_document_orders(ClassBuilder& c, std::initializer_list<DocumentOrder> orders) {
    for (const DocumentOrder& o : orders) {
        std::string decl = std::string("self, document: str|bytes|") + o.cls;
        std::string doc = std::string(o.summary) +
                          "\n\n:param document: The SEPA document to be uploaded either as\n"
                          "    a raw XML string or a :class:`zelvo.sepa." +
                          o.cls + "` object.\n:returns: The id of the uploaded order (OrderID).";
        c.method(o.name, decl, lasting_doc(doc), [o](Call& a) -> py::object {
            py::object data = document_bytes(o, a["document"]);
            return call_back_with(a.self().attr("upload"), py::str(o.name), data);
        });
    }
}

constexpr DocumentOrder kCCT{"CCT", "Uploads a SEPA Credit Transfer document.", "SEPACreditTransfer", nullptr,
                             {"<PmtMtd>TRF</PmtMtd>", nullptr}, "document is not of type SCT"};
constexpr DocumentOrder kCDD{"CDD", "Uploads a SEPA Direct Debit document of type CORE.", "SEPADirectDebit", "CORE",
                             {"<PmtMtd>DD</PmtMtd>", "<Cd>CORE</Cd>"}, "document is not of type SDD CORE"};
constexpr DocumentOrder kCD1{"CD1", "Uploads a SEPA Direct Debit document of type COR1.", "SEPADirectDebit", "COR1",
                             {"<PmtMtd>DD</PmtMtd>", "<Cd>COR1</Cd>"}, "document is not of type SDD COR1"};
constexpr DocumentOrder kCDB{"CDB", "Uploads a SEPA Direct Debit document of type B2B.", "SEPADirectDebit", "B2B",
                             {"<PmtMtd>DD</PmtMtd>", "<Cd>B2B</Cd>"}, "document is not of type SDD B2B"};

// --- free-format files

constexpr const char* kCountryDoc =
    ":param country: The country code (ISO-3166 ALPHA 2) if the specified\n"
    "    file type is country-specific.\n";

void add_file_upload(ClassBuilder& c) {
    std::string doc = std::string("Uploads a file in arbitrary format.\n\n"
                                  ":param filetype: The file type to upload.\n"
                                  ":param data: The file data to upload.\n") +
                      kCountryDoc + ":returns: The order id (OrderID).";
    c.method("FUL", "self, filetype: str, data: bytes, country: str = None", lasting_doc(doc), [](Call& a) -> py::object {
        check_country(a["country"]);
        py::dict params;
        params["FileFormat"] = file_format(a);
        return call_back_with(a.self().attr("upload"), py::str("FUL"), a["data"], params);
    });
}

void add_file_download(ClassBuilder& c) {
    std::string doc = "Downloads a file in arbitrary format.\n\n"
                      ":param filetype: The requested file type.\n" +
                      date_params_doc("transactions") + kCountryDoc + ":returns: The requested file data.";
    c.method("FDL",
             "self, filetype: str, start: str|date|datetime = None, end: str|date|datetime = None, country: str = None",
             lasting_doc(doc), [](Call& a) -> py::object {
                 check_country(a["country"]);
                 // The schema's element order: the date range before the file format.
                 py::dict params;
                 py::dict range = date_params(a);
                 for (auto [k, v] : range) params[k] = v;
                 params["FileFormat"] = file_format(a);
                 return download(a.self(), "FDL", params);
             });
}

}  // namespace

const char* const xml_parsed_doc =
    ":param parsed: Flag whether the received XML document should be\n"
    "    parsed and returned as a structure of dictionaries or not.\n"
    ":returns: Either the raw XML document or a structure of dictionaries.";

py::object xml_dict_if(py::handle data, py::handle parsed) {
    if (!truth(parsed)) return py::reinterpret_borrow<py::object>(data);
    Bytes bytes(data);
    return xml_parse_to_py_dict(bytes.view());
}

py::object bank_document(py::handle self, const char* order_type, py::handle params, py::handle parsed) {
    if (!truth(parsed)) return bank_document_bytes(self, order_type, params);
    return xml_to_py_dict(bounded_download(self, order_type, params));
}

const char* lasting_doc(std::string text) {
    // The class keeps documentation texts by pointer, for the life of the process.
    static auto* texts = new std::deque<std::string>();
    texts->push_back(std::move(text));
    return texts->back().c_str();
}

void distinct_order_params(const char* order_type) {
    py::dict table = scope()["DISTINCT_ORDER_PARAMS"];
    table[py::str(order_type)] = py::str(order_type);
}

void add_business_orders(ClassBuilder& c) {
    add_statement_orders(c, "STA", "HAC");
    add_data_order(c, "HKD", "Downloads the customer properties and settings.", false);
    add_data_order(c, "HTD", "Downloads the user properties and settings.", false);
    add_data_order(c, "HPD", "Downloads the available bank parameters.", false);
    add_data_order(c, "HAA", "Downloads the available order types.", false);
    add_statement_orders(c, "C52", "C54");
    add_document_orders(c, {kCCT});
    add_data_order(c, "CRZ", "Downloads Payment Status Report for Credit Transfers.", true);
    add_document_orders(c, {kCDD, kCD1, kCDB});
    add_data_order(c, "CDZ", "Downloads Payment Status Report for Direct Debits.", true);
    add_file_upload(c);
    add_file_download(c);
    distinct_order_params("FUL");
    distinct_order_params("FDL");
    add_signature_orders(c);
}

}  // namespace zelvo::bind::ebics
