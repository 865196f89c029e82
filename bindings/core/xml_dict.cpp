/*
 * Turns XML into nested host dicts, lists, texts and None. The XML core calls PyDictBuilder while
 * it walks an element or parses a document, whereas to_py walks a finished DictValue with the same
 * builder. Each value handed out carries one reference, which add and set take over and drop gives
 * back. One builder serves one conversion, and its caches of keys and short texts are released
 * with it. The GIL must be held throughout, including the builder's destruction.
 */
#include "core/xml_dict.hpp"

#include <functional>
#include <string>
#include <unordered_map>

namespace zelvo::bind {

namespace {

// Builds the dictionary form as host objects: dict, list, str, None. Keys
// repeat across elements, so each distinct key is made once.
class PyDictBuilder final : public xml::DictBuilder {
public:
    PyDictBuilder() = default;
    // The maps own references as bare pointers, so a copied builder would release each of them
    // twice.
    PyDictBuilder(const PyDictBuilder&) = delete;
    PyDictBuilder& operator=(const PyDictBuilder&) = delete;
    ~PyDictBuilder() override {
        for (auto& [k, v] : keys_) Py_DECREF(v);
        for (auto& [k, v] : texts_) Py_DECREF(v);
    }

    Value none() override {
        Py_INCREF(Py_None);
        return Py_None;
    }
    Value text(std::string_view utf8) override {
        // Short texts repeat (currencies, codes, dates): the first ones
        // seen are shared, which saves memory on large documents.
        if (utf8.size() <= max_shared_text) {
            auto it = texts_.find(utf8);
            if (it != texts_.end()) {
                Py_INCREF(it->second);
                return it->second;
            }
        }
        PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
        if (!s) throw py::error_already_set();
        // A full cache still serves lookups, but takes no further texts.
        if (utf8.size() <= max_shared_text && texts_.size() < max_shared_texts) {
            try {
                // The cache keeps the reference that decoding made, and the added one goes to the
                // caller. If emplace throws, the single reference is released before the error
                // leaves.
                texts_.emplace(std::string(utf8), s);
                Py_INCREF(s);
            } catch (...) {
                Py_DECREF(s);
                throw;
            }
        }
        return s;
    }
    Value dict() override {
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        return d;
    }
    void add(Value dict, std::string_view key, Value value) override {
        // Ownership is taken before anything can fail, so a throw below still releases the value.
        // For one key, values 1, 2 and 3 give 1, then [1, 2], then [1, 2, 3].
        py::object v = py::reinterpret_steal<py::object>(static_cast<PyObject*>(value));
        auto* d = static_cast<PyObject*>(dict);
        PyObject* k = key_object(key);
        PyObject* existing = PyDict_GetItemWithError(d, k);  // borrowed
        if (!existing) {
            if (PyErr_Occurred() || PyDict_SetItem(d, k, v.ptr()) < 0) throw py::error_already_set();
        } else if (PyList_CheckExact(existing)) {
            // Element values are never lists: a list is one that collects.
            if (PyList_Append(existing, v.ptr()) < 0) throw py::error_already_set();
        } else {
            PyObject* list = PyList_New(2);
            if (!list) throw py::error_already_set();
            // PyList_SET_ITEM takes over a reference, while existing is only borrowed from the
            // dict, which drops its own when the list replaces it.
            Py_INCREF(existing);
            PyList_SET_ITEM(list, 0, existing);
            PyList_SET_ITEM(list, 1, v.release().ptr());
            int rc = PyDict_SetItem(d, k, list);
            Py_DECREF(list);
            if (rc < 0) throw py::error_already_set();
        }
    }
    // Unlike add, a repeated key is overwritten here, which lets dict_value_to_py store lists that
    // are already complete.
    void set(Value dict, std::string_view key, Value value) override {
        py::object v = py::reinterpret_steal<py::object>(static_cast<PyObject*>(value));
        if (PyDict_SetItem(static_cast<PyObject*>(dict), key_object(key), v.ptr()) < 0)
            throw py::error_already_set();
    }
    void drop(Value value) noexcept override { Py_XDECREF(static_cast<PyObject*>(value)); }

private:
    struct Hash {
        using is_transparent = void;
        // Together with std::equal_to<> this allows lookup by string_view, so a cache hit needs no
        // temporary std::string.
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // The result is borrowed from keys_, so callers must not release it.
    PyObject* key_object(std::string_view key) {
        auto it = keys_.find(key);
        if (it != keys_.end()) return it->second;
        PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        if (!k) throw py::error_already_set();
        try {
            keys_.emplace(std::string(key), k);
        } catch (...) {
            Py_DECREF(k);
            throw;
        }
        return k;
    }
    // The first limit counts UTF-8 bytes, not characters: six euro signs take 18 bytes and are not
    // shared.
    static constexpr size_t max_shared_text = 16, max_shared_texts = 4096;
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> keys_;
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> texts_;
};

py::object take(PyObject* value) { return py::reinterpret_steal<py::object>(value); }

}  // namespace

py::object xml_to_py_dict(const xml::Element& e, bool consistent) {
    PyDictBuilder b;
    return take(static_cast<PyObject*>(e.to_dict(b, consistent)));
}

py::object xml_parse_to_py_dict(std::string_view data, bool consistent) {
    PyDictBuilder b;
    return take(static_cast<PyObject*>(xml::parse_to_dict(data, b, consistent)));
}

namespace {

PyObject* dict_value_to_py(PyDictBuilder& b, const xml::DictValue& v) {
    switch (v.kind) {
        case xml::DictValue::Kind::None: return static_cast<PyObject*>(b.none());
        case xml::DictValue::Kind::Text: return static_cast<PyObject*>(b.text(v.text));
        case xml::DictValue::Kind::List: {
            py::object out = take(PyList_New(static_cast<Py_ssize_t>(v.list.size())));
            if (!out) throw py::error_already_set();
            // A slot not yet filled is null, which the list's destructor accepts, so a throw
            // halfway through frees the items already made.
            for (size_t i = 0; i < v.list.size(); ++i)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), dict_value_to_py(b, v.list[i]));
            return out.release().ptr();
        }
        case xml::DictValue::Kind::Dict: {
            py::object out = take(static_cast<PyObject*>(b.dict()));
            for (auto& [k, item] : v.items) b.set(out.ptr(), k, dict_value_to_py(b, item));
            return out.release().ptr();
        }
    }
    return static_cast<PyObject*>(b.none());
}

}  // namespace

py::object to_py(const xml::DictValue& v) {
    PyDictBuilder b;
    return take(dict_value_to_py(b, v));
}


}  // namespace zelvo::bind
