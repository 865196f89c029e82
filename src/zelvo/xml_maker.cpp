// The element maker, the dictionary form and the objectified reading view.
#include <algorithm>
#include <unordered_map>

#include "zelvo/xml_internal.hpp"

namespace zelvo::xml {

// ---------------------------------------------------------------------------
// DictValue

const DictValue* DictValue::get(std::string_view key) const {
    // Items sit in insertion order, so this is a linear scan in which the first match wins. A
    // missing key gives null, which callers must check before use.
    for (auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

DictValue* DictValue::get(std::string_view key) {
    for (auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

// Picks the quote that needs the least escaping: double quotes are used when the text has a single
// quote and no double one. So it's becomes "it's", while a text holding both kinds is put in
// single quotes with its inner single quotes escaped. Backslashes are doubled and a line feed is
// written as \n.
static std::string py_quote(const std::string& s) {
    bool has_single = s.find('\'') != std::string::npos, has_double = s.find('"') != std::string::npos;
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') out += '\\';
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    out += q;
    return out;
}

// Recurses through lists and dictionaries, so the stack depth follows the nesting. A dictionary
// with a = ["1", None] prints as {'a': ['1', None]}.
std::string repr(const DictValue& v) {
    switch (v.kind) {
        case DictValue::Kind::None: return "None";
        case DictValue::Kind::Text: return py_quote(v.text);
        case DictValue::Kind::List: {
            std::string out = "[";
            for (size_t i = 0; i < v.list.size(); ++i) out += (i ? ", " : "") + repr(v.list[i]);
            return out + "]";
        }
        case DictValue::Kind::Dict: {
            std::string out = "{";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? ", " : "") + py_quote(v.items[i].first) + ": " + repr(v.items[i].second);
            return out + "}";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// to_dict

DictValue* DictValueBuilder::find(DictValue* d, std::string_view key) {
    // A scan for the usual few keys; a hash index once an element has many
    // (thousands of distinct child names would otherwise take quadratic time).
    if (d->items.size() <= kScanLimit) return d->get(key);
    // The index is keyed by the dictionary's address and built on the first lookup past the limit.
    // Later calls resume at index.size(), which equals the number of items already indexed. That
    // holds because add and set append a key after find has missed it, so keys stay distinct.
    // Values replaced in place keep their position, so their entries stay right.
    auto& index = index_[d];
    for (std::size_t i = index.size(); i < d->items.size(); ++i) index.emplace(d->items[i].first, i);
    auto it = index.find(std::string(key));
    return it == index.end() ? nullptr : &d->items[it->second].second;
}

// Must run before the value is freed. Otherwise a later dictionary allocated at the same address
// would pick up the old index and find wrong positions.
void DictValueBuilder::consume(Value value) noexcept {
    if (!index_.empty()) index_.erase(static_cast<DictValue*>(value));
}

// Takes ownership of value in the first statement, so it is freed even when a later step throws;
// callers must not drop it afterwards. The first value under a key is stored as it is, the second
// turns the slot into a list, and further ones are appended: "1", then ["1", "2"], then ["1", "2",
// "3"]. An existing list is taken to be such a collection and is extended.
void DictValueBuilder::add(Value dict, std::string_view key, Value value) {
    std::unique_ptr<DictValue> v(static_cast<DictValue*>(value));
    consume(value);
    auto* d = static_cast<DictValue*>(dict);
    if (DictValue* existing = find(d, key)) {
        if (existing->kind != DictValue::Kind::List) {
            DictValue list;
            list.kind = DictValue::Kind::List;
            // The old value has to be moved into the list before its slot is overwritten. The slot
            // itself stays where it is, so indexed positions remain valid.
            list.list.push_back(std::move(*existing));
            *existing = std::move(list);
        }
        existing->list.push_back(std::move(*v));
    } else {
        d->items.emplace_back(std::string(key), std::move(*v));
    }
}

// Unlike add, a repeated key replaces the earlier value and keeps its place in the order.
// Ownership of value passes in the same way.
void DictValueBuilder::set(Value dict, std::string_view key, Value value) {
    std::unique_ptr<DictValue> v(static_cast<DictValue*>(value));
    consume(value);
    auto* d = static_cast<DictValue*>(dict);
    if (DictValue* existing = find(d, key)) *existing = std::move(*v);
    else d->items.emplace_back(std::string(key), std::move(*v));
}

// Moves the contents out and frees the heap object that held them, so the handle is dead after
// this call.
DictValue DictValueBuilder::take(Value value) {
    std::unique_ptr<DictValue> v(static_cast<DictValue*>(value));
    consume(value);
    return std::move(*v);
}

// The dictionary is created at the first child, which lets dict_finish tell a bare leaf from an
// element with structure. Until add is reached value still belongs to this function, hence the
// drop when creating the dictionary fails.
void dict_add_child(DictBuilder& b, DictFrame& f, std::string_view key, DictBuilder::Value value) {
    if (!f.dict) {
        try {
            f.dict = b.dict();
        } catch (...) {
            b.drop(value);
            throw;
        }
    }
    b.add(f.dict, key, value);
}

// Chooses the shape of the result. With consistent off, <a>hi</a> gives the text hi and <a/> gives
// none; with it on they give {'#text': 'hi'} and an empty dictionary. Attributes or children force
// a dictionary either way: <a x="1">hi</a> gives {'@x': '1', '#text': 'hi'}. Text that strips to
// nothing counts as no text.
DictBuilder::Value dict_finish(DictBuilder& b, DictFrame& f, xmlNodePtr node, bool consistent) {
    // Attributes after the children, in document order; the text last.
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
        if (!f.dict) f.dict = b.dict();
        // Keys use the local name, so two attributes that differ just in namespace share one key
        // and the later one wins through set. The '@' keeps them apart from child names, since an
        // XML name cannot start with it.
        f.key.assign(1, '@');
        f.key += local_view(a->name);
        // The value's texts; an entity reference is never expanded here
        // (a tree cannot hold one, and a parse refuses them).
        xmlNodePtr only = a->children;
        DictBuilder::Value v;
        if (only && is_text_node(only) && !only->next) {
            // The usual single text node is passed on directly, without a copy into f.value.
            v = b.text(view(only->content));
        } else {
            f.value.clear();
            for (xmlNodePtr t = only; t; t = t->next)
                if (is_text_node(t)) f.value += view(t->content);
            v = b.text(f.value);
        }
        b.set(f.dict, f.key, v);
    }
    std::string_view stripped = py_strip_view(f.text);
    DictBuilder::Value value;
    if (!stripped.empty()) {
        if (consistent || f.dict) {
            if (!f.dict) f.dict = b.dict();
            b.set(f.dict, "#text", b.text(stripped));
            value = f.dict;
        } else {
            value = b.text(stripped);
        }
    } else if (f.dict) {
        value = f.dict;
    } else {
        value = consistent ? b.dict() : b.none();
    }
    // Has to come last: stripped is a view into f.text, and value may be the very dictionary held
    // in f.dict. The frame must let go of it here, or the guard in element_value would drop the
    // value being returned.
    f.reset();
    return value;
}

DictBuilder::Value dict_outer(DictBuilder& b, xmlNodePtr node, DictBuilder::Value value) {
    DictBuilder::Value out;
    try {
        out = b.dict();
    } catch (...) {
        b.drop(value);
        throw;
    }
    try {
        b.add(out, local_view(node->name), value);
    } catch (...) {
        // value is not dropped here, because add has already taken it over; dropping it again
        // would free it twice.
        b.drop(out);
        throw;
    }
    return out;
}

namespace {

// The value of an element of a tree: children in document order (a
// repeated name collects a list), then attributes, then the stripped text
// before the first child. Nodes other than elements (processing
// instructions, entity references) carry no part of the form.
DictBuilder::Value element_value(DictBuilder& b, xmlNodePtr node, bool consistent) {
    DictFrame f;
    // Frees the half-built dictionary when a child or a builder call throws. After a normal
    // dict_finish the frame is empty and the guard has nothing to do.
    struct Guard {
        DictBuilder& b;
        DictFrame& f;
        ~Guard() {
            if (f.dict) b.drop(f.dict);
        }
    } guard{b, f};
    // Stops at the first node that is not text, so text following a child is left out of the form.
    // The loop also relies on is_text_node being false for null.
    for (xmlNodePtr c = node->children; is_text_node(c); c = c->next)
        if (c->content) f.text += reinterpret_cast<const char*>(c->content);
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) dict_add_child(b, f, local_view(c->name), element_value(b, c, consistent));
    return dict_finish(b, f, node, consistent);
}

}  // namespace

DictBuilder::Value Element::to_dict(DictBuilder& builder, bool consistent) const {
    return dict_outer(builder, node_, element_value(builder, node_, consistent));
}

DictValue Element::to_dict(bool consistent) const {
    DictValueBuilder b;
    return b.take(to_dict(b, consistent));
}

// Makes a deep copy, so the result does not depend on v staying alive.
Content Content::from_dict_value(const DictValue& v) {
    switch (v.kind) {
        case DictValue::Kind::None: return Content();
        case DictValue::Kind::Text: return Content(v.text);
        case DictValue::Kind::List: {
            std::vector<Content> l;
            for (auto& item : v.list) l.push_back(from_dict_value(item));
            return Content(std::move(l));
        }
        case DictValue::Kind::Dict: {
            std::vector<std::pair<std::string, Content>> d;
            for (auto& [k, item] : v.items) d.emplace_back(k, from_dict_value(item));
            return of_dict(std::move(d));
        }
    }
    return Content();
}

// ---------------------------------------------------------------------------
// ElementMaker

ElementMaker::ElementMaker(std::string default_namespace) {
    // The parameter is copied twice and moved in the last statement; moving it earlier would leave
    // the later members with an emptied string.
    table_ = NsMap{{std::nullopt, default_namespace}};
    has_map_ = true;
    default_ns_ = default_namespace;
    nsmap_ = {{std::nullopt, std::move(default_namespace)}};
}

// The result points into the table, so it must not be kept across a change to that table. A
// nullopt key looks up the default namespace.
static const std::string* table_uri(const NsMap& table, const std::optional<std::string>& key) {
    for (auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

// The first key becomes the default namespace and is declared without a prefix; the others are
// declared under their own. With a = urn:1, b = urn:2 and keys a, b, the map is {none: urn:1, b:
// urn:2}. Without keys has_map_ is not set here, and normalize_ns refuses prefixed names unless it
// is set.
ElementMaker::ElementMaker(NsMap table, const std::vector<std::string>& keys) : table_(std::move(table)) {
    if (keys.empty()) return;
    // Checks the whole list first, so the lookups below can be dereferenced without a null test.
    for (auto& k : keys)
        if (!table_uri(*table_, k)) throw KeyError("'" + k + "'");
    has_map_ = true;
    default_ns_ = *table_uri(*table_, keys[0]);
    nsmap_ = {{std::nullopt, *default_ns_}};
    for (size_t i = 1; i < keys.size(); ++i) {
        const std::string& uri = *table_uri(*table_, keys[i]);
        // A key given twice overwrites its entry, so a prefix is not declared twice.
        bool replaced = false;
        for (auto& [p, v] : nsmap_)
            if (p == keys[i]) { v = uri; replaced = true; }
        if (!replaced) nsmap_.emplace_back(keys[i], uri);
    }
}

// Treats "a:b" and "a__b" alike and splits at the first "__", so "a__b__c" has prefix a and local
// name b__c. A name without a separator comes back unchanged. It can add to nsmap_, so names must
// be resolved before the map is handed to a new element.
std::string ElementMaker::normalize_ns(std::string_view name_in) {
    std::string name;
    for (char c : name_in) {
        if (c == ':') name += "__";
        else name += c;
    }
    size_t sep = name.find("__");
    if (sep == std::string::npos) return name;
    std::string prefix = name.substr(0, sep), local = name.substr(sep + 2);
    if (!has_map_) throw TypeError("argument of type 'NoneType' is not iterable");
    const std::string* uri = table_uri(nsmap_, prefix);
    if (!uri) {
        const std::string* from_table = table_ ? table_uri(*table_, prefix) : nullptr;
        if (!from_table) throw ValueError("Unknown namespace \"" + prefix + "\"");
        const std::string* def = table_uri(nsmap_, std::nullopt);
        // A prefix bound to the default URI needs no declaration of its own.
        if (def && *def == *from_table) return clark(*def, local);
        // The addition stays in the maker, so elements made later declare this prefix too. uri is
        // taken after the append because growing the map may move its entries.
        nsmap_.emplace_back(prefix, *from_table);
        uri = &nsmap_.back().second;
    }
    return clark(*uri, local);
}

// Splices nested lists in order and drops empty content, so the caller has just texts, elements
// and dictionaries to handle.
void ElementMaker::flatten(const Content& c, std::vector<Content>& out) {
    switch (c.kind) {
        case Content::Kind::Nothing: return;
        case Content::Kind::List:
            for (auto& item : c.list) flatten(item, out);
            return;
        default: out.push_back(c);
    }
}

namespace {

// One item of a converted child list.
struct Item {
    enum class Kind { Text, Elem, Attr } kind;
    std::string name;  // Attr
    std::string text;  // Text, Attr value
    std::optional<Element> elem;
};

std::string as_text(const Content& c, const std::string& key) {
    if (c.kind != Content::Kind::Text) throw TypeError("value of '" + key + "' must be text");
    return c.text;
}

}  // namespace

// Works in two phases: children are first turned into items, with nested dictionary elements built
// by recursion, and then the element is made and filled. The order matters, because the recursion
// and the attribute names may add prefixes to nsmap_, which the new element receives.
Element ElementMaker::operator()(std::string_view tag_in, std::vector<Content> children, const Attrib& attrib) {
    std::string tag = normalize_ns(tag_in);
    std::vector<Content> flat;
    for (auto& c : children) flatten(c, flat);
    // Dictionaries become their attributes, texts and child elements, in
    // place; pairs keyed "End" or "Value" come after their siblings.
    std::vector<Item> items;
    for (auto& c : flat) {
        if (c.kind == Content::Kind::Text) {
            items.push_back({Item::Kind::Text, {}, c.text, std::nullopt});
        } else if (c.kind == Content::Kind::Elem) {
            items.push_back({Item::Kind::Elem, {}, {}, c.elem});
        } else if (c.kind == Content::Kind::Dict) {
            // Pointers are sorted instead of pairs, leaving the dictionary untouched. Keys End, a,
            // Value, b come out as a, b, End, Value, since the sort is stable.
            std::vector<const std::pair<std::string, Content>*> pairs;
            for (auto& p : c.dict) pairs.push_back(&p);
            std::stable_sort(pairs.begin(), pairs.end(), [](auto* a, auto* b) {
                auto last = [](const std::string& k) { return k == "End" || k == "Value"; };
                return !last(a->first) && last(b->first);
            });
            for (auto* p : pairs) {
                const std::string& key = p->first;
                if (!key.empty() && key[0] == '@') {
                    items.push_back({Item::Kind::Attr, key.substr(1), as_text(p->second, key), std::nullopt});
                } else if (key == "#text") {
                    items.push_back({Item::Kind::Text, {}, as_text(p->second, key), std::nullopt});
                } else {
                    // A list value does not repeat the element: its entries are flattened into the
                    // children of this one.
                    items.push_back({Item::Kind::Elem, {}, {}, (*this)(key, {p->second})});
                }
            }
        }
    }
    Attrib attrs;
    for (auto& [k, v] : attrib) attrs.emplace_back(normalize_ns(k), v);
    // The default namespace goes to the tag alone; attribute names without a prefix stay as they
    // are.
    if (default_ns_ && (tag.empty() || tag[0] != '{')) tag = clark(*default_ns_, tag);
    Element e = Element::make(tag, has_map_ ? nsmap_ : NsMap{});
    for (auto& [k, v] : attrs) e.set(k, v);
    // Text before the first child joins the element's text, and later text joins the tail of the
    // latest child. Items "x", <b/>, "y", "z" give text "x" and a tail "yz" on b.
    std::optional<Element> last_child;
    for (auto& item : items) {
        switch (item.kind) {
            case Item::Kind::Elem:
                last_child = e.append(*item.elem);
                break;
            case Item::Kind::Text:
                if (!last_child) e.set_text(e.text().value_or("") + item.text);
                else last_child->set_tail(last_child->tail().value_or("") + item.text);
                break;
            case Item::Kind::Attr:
                e.set(item.name, item.text);
                break;
        }
    }
    return e;
}

// ---------------------------------------------------------------------------
// Objectified reading

Obj Obj::null(std::string tag, std::shared_ptr<const Obj> parent) {
    // Stands for a missing element: it remembers the tag asked for and where the search began, so
    // lookups can be chained without a check at each step.
    Obj o;
    o.null_tag_ = std::move(tag);
    o.null_parent_ = std::move(parent);
    return o;
}

Obj Obj::operator[](std::string_view name) const {
    if (!elem_) return null(std::string(name), std::make_shared<Obj>(*this));
    std::string uri, local;
    if (!name.empty() && name[0] == '{') {
        auto parts = split_tag(name);
        uri = parts.first;
        local = parts.second;
    } else {
        // A plain name is looked up in this element's own namespace, so "b" below {urn:1}a means
        // {urn:1}b. Just the first match is returned; at and siblings reach the others.
        uri = elem_->ns_uri();
        local = std::string(name);
    }
    for (xmlNodePtr c = elem_->node()->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && same_name(c, local, uri)) return Obj(Access::wrap(*elem_, c));
    return null(std::string(name), std::make_shared<Obj>(*this));
}

// The result includes n itself. A top element has no element as parent and gives a list of one.
static std::vector<xmlNodePtr> same_tag_siblings(xmlNodePtr n) {
    std::vector<xmlNodePtr> out;
    xmlNodePtr parent = n->parent;
    if (!parent || parent->type != XML_ELEMENT_NODE) return {n};
    std::string_view local = view(n->name), uri = view(n->ns ? n->ns->href : nullptr);
    for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && same_name(c, local, uri)) out.push_back(c);
    return out;
}

Obj Obj::at(long index) const {
    if (!elem_) {
        if (index == 0) return *this;
        return null(null_tag_, null_parent_);
    }
    // The index counts siblings with the same tag, not children, and starts from the first of them
    // wherever this one stands. The list is rebuilt on each call, so siblings() is cheaper for a
    // full walk.
    auto sibs = same_tag_siblings(elem_->node());
    // With three siblings, -1 becomes 2, the last, while -4 becomes -1 and ends in the null object
    // below.
    long k = index < 0 ? index + static_cast<long>(sibs.size()) : index;
    if (k >= 0 && static_cast<size_t>(k) < sibs.size()) return Obj(Access::wrap(*elem_, sibs[static_cast<size_t>(k)]));
    std::shared_ptr<const Obj> parent;
    if (auto p = elem_->parent()) parent = std::make_shared<Obj>(*p);
    return null(elem_->tag(), parent);
}

std::optional<std::string> Obj::attr(std::string_view key) const {
    if (!elem_) return std::nullopt;
    return elem_->item(key);
}

std::optional<std::string> Obj::text() const {
    if (!elem_) return std::nullopt;
    return elem_->text();
}

std::string Obj::tag() const { return elem_ ? elem_->tag() : null_tag_; }

std::optional<Obj> Obj::parent() const {
    // For a null object this is the object the failed lookup started from, if one was recorded.
    if (!elem_) {
        if (null_parent_) return *null_parent_;
        return std::nullopt;
    }
    if (auto p = elem_->parent()) return Obj(*p);
    return std::nullopt;
}

// Counts the siblings sharing this tag, itself included, not the children; a null object has size
// 0.
size_t Obj::size() const { return elem_ ? same_tag_siblings(elem_->node()).size() : 0; }

std::vector<Obj> Obj::siblings() const {
    std::vector<Obj> out;
    if (!elem_) return out;
    for (xmlNodePtr n : same_tag_siblings(elem_->node())) out.push_back(Obj(Access::wrap(*elem_, n)));
    return out;
}

}  // namespace zelvo::xml
