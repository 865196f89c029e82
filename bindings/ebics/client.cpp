// zelvo.ebics module body: EbicsClient, one subscriber at one bank under
// one protocol version, with its two transport settings and the class
// tables its requests read. A host-state class: the fields are instance
// attributes and the tables class attributes, read through the instance at
// each call, so an instance, class or subclass value wins. The key-management
// orders live in orders_keys.cpp, the key changes and the access lock in
// orders_key_changes.cpp, the business orders in orders_business.cpp and
// orders_signature.cpp.
#include "messages.hpp"

#include "zelvo/ebics/tables.hpp"

namespace zelvo::bind::ebics {

namespace {

py::object field(py::handle self, const char* name) { return py::getattr(self, name); }

}  // namespace

void init_client(Module& m) {
    ClassBuilder c(m, "EbicsClient", "Main EBICS client class.");
    c.init("self, bank: EbicsBank, user: EbicsUser, version: 'H003'|'H004' = 'H004'",
           "Initializes the EBICS client instance.\n\n"
           ":param bank: An instance of :class:`EbicsBank`.\n"
           ":param user: An instance of :class:`EbicsUser`.\n"
           ":param version: The EBICS protocol version (H003 or H004).",
           [](Call& a) -> py::object {
               py::handle self = a.self();
               if (py::len(a["user"].attr("_keys")) != 3) throw RuntimeError("not all user keys available");
               py::setattr(self, "_version", a["version"]);
               py::setattr(self, "_bank", a["bank"]);
               py::setattr(self, "_user", a["user"]);
               py::setattr(self, "_last_tid", py::none());
               py::setattr(self, "_check_ssl_certificates", py::bool_(true));
               py::setattr(self, "_timeout", py::int_(30));
               return py::none();
           });
    c.property("version", "The EBICS protocol version (read-only).",
               [](py::handle self) { return field(self, "_version"); });
    c.property("bank", "The EBICS bank (read-only).", [](py::handle self) { return field(self, "_bank"); });
    c.property("user", "The EBICS user (read-only).", [](py::handle self) { return field(self, "_user"); });
    c.property("last_trans_id", "The transaction id of the last download (read-only).",
               [](py::handle self) { return field(self, "_last_tid"); });
    c.property(
        "check_ssl_certificates",
        "Flag whether remote SSL certificates should be checked\nfor validity or not. The default value is set to True.",
        [](py::handle self) { return field(self, "_check_ssl_certificates"); }, "value",
        [](Call& a) { py::setattr(a.self(), "_check_ssl_certificates", py::bool_(truth(a["value"]))); });
    c.property(
        "timeout", "The timeout in seconds for EBICS connections (default: 30).",
        [](py::handle self) { return field(self, "_timeout"); }, "value",
        [](Call& a) {
            PyObject* converted = PyNumber_Long(a["value"].ptr());
            if (converted == nullptr) throw py::error_already_set();
            py::setattr(a.self(), "_timeout", py::reinterpret_steal<py::object>(converted));
        });
    add_key_orders(c);
    add_transactions(c);
    add_key_management_orders(c);
    add_key_changes(c);
    add_bank_key_order(c);
    add_business_orders(c);
    add_access_lock(c);

    c.attr("_test", py::bool_(false));
    c.attr("_recent_uploads", py::list());
    // The largest order data a download returns (None: no limit), read
    // through the instance at each call; the size the ZIP reader allows.
    c.attr("max_download_size", py::int_(536870912));
    py::dict versions;
    for (const auto& row : zelvo::ebics::protocol_versions())
        versions[py::str(std::string(row.prefix))] = py::str(std::string(row.uri));
    c.attr("_PROTOCOL_VERSIONS", versions);
    // The module's tables themselves, so both names always agree.
    c.attr("_DISCARD_DATA", scope()["DISCARD_DATA"]);
    c.attr("_DISTINCT_ORDER_PARAMS", scope()["DISTINCT_ORDER_PARAMS"]);
    py::object cls = c.finish();
    m.export_("EbicsClient", cls);
    scope()["EbicsClient"] = cls;
}

}  // namespace zelvo::bind::ebics
