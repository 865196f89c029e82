// zelvo.ebics module body, its tables: the product name, the key ring
// registry, the order tables with their decorators, the namespaces and the
// initialisation letter texts.
#include "ebics.hpp"

#include "zelvo/ebics/tables.hpp"

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;

py::str text(std::string_view s) { return host_text(s); }

}  // namespace

void init_tables_head(Module&) {
    py::object version = py::module_::import("zelvo").attr("__version__");
    scope()["PRODUCT_NAME"] = text(core::product_name(utf8(version)));
}

void init_registries(Module&) {
    scope()["keyring_weakrefs"] = py::module_::import("weakref").attr("WeakValueDictionary")();
}

void init_order_tables(Module& m) {
    // The decorators of the client's order methods fill the tables while its
    // class is made; they return the method unchanged.
    py::dict params;
    scope()["DISTINCT_ORDER_PARAMS"] = params;
    internal(m, "distinct_order_params", "method", [params](Args& a) -> py::object {
        py::object name = a[0].attr("__name__");
        params[name] = name;
        return a[0];
    });
    // Two more of the family, applied to no method of the library.
    static constexpr std::pair<const char*, const char*> fixed[] = {{"standard_order_params", "Standard"},
                                                                    {"generic_order_params", "Generic"}};
    for (const auto& [name, kind] : fixed)
        internal(m, name, "method", [params, kind = kind](Args& a) -> py::object {
            params[a[0].attr("__name__")] = py::str(kind);
            return a[0];
        });
    py::list discard;
    scope()["DISCARD_DATA"] = discard;
    internal(m, "discard_data", "method", [discard](Args& a) mutable -> py::object {
        discard.append(a[0].attr("__name__"));
        return a[0];
    });
}

void init_namespaces(Module&) {
    py::dict ns;
    for (const auto& row : core::xml_namespaces()) ns[text(row.prefix)] = text(row.uri);
    // The protocol versions of the client (its _PROTOCOL_VERSIONS).
    for (const auto& row : core::protocol_versions()) ns[text(row.prefix)] = text(row.uri);
    scope()["XML_NAMESPACES"] = ns;
}

void init_letter(Module&) {
    py::dict letter;
    const auto keys = core::letter_keys();
    for (const auto& lang : core::letter_languages()) {
        py::dict texts;
        for (size_t i = 0; i < keys.size(); ++i) texts[text(keys[i])] = text(lang.texts[i]);
        letter[text(lang.code)] = texts;
    }
    scope()["I18N_INI_LETTER"] = letter;
}

}  // namespace zelvo::bind::ebics
