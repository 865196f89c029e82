// The XML element layer over libxml2: trees, ownership, parsing, texts,
// attributes and attaching. Paths live in xml_path.cpp, serialisation in
// xml_output.cpp, the maker and the dictionary form in xml_maker.cpp.
#include "zelvo/xml.hpp"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/hash.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "zelvo/text.hpp"
#include "zelvo/xml_internal.hpp"

namespace zelvo::xml {

// ---------------------------------------------------------------------------
// Ownership

Forest::~Forest() {
    for (xmlDocPtr d : docs) xmlFreeDoc(d);
}

std::shared_ptr<Forest> root_of(std::shared_ptr<Forest> f) {
    while (f->forward) f = f->forward;
    return f;
}

void join(const std::shared_ptr<Forest>& from, const std::shared_ptr<Forest>& into) {
    if (from == into) return;
    into->docs.insert(into->docs.end(), from->docs.begin(), from->docs.end());
    from->docs.clear();
    from->forward = into;
}

std::shared_ptr<Forest> new_forest(xmlDocPtr doc) {
    auto f = std::make_shared<Forest>();
    f->docs.push_back(doc);
    return f;
}

// Marks documents made only to hold one free-standing element: once that
// element has moved into another tree they hold nothing and are freed.
static int disposable_tag = 0;

Element::Element(std::shared_ptr<Forest> owner, xmlNodePtr node) : owner_(std::move(owner)), node_(node) {}

std::shared_ptr<Forest> Element::owner() const {
    owner_ = root_of(owner_);
    return owner_;
}

Element Access::wrap(const Element& relative, xmlNodePtr node) { return Element(relative.owner(), node); }
Element Access::wrap(const std::shared_ptr<Forest>& owner, xmlNodePtr node) { return Element(owner, node); }
std::shared_ptr<Forest> Access::owner(const Element& e) { return e.owner(); }

// ---------------------------------------------------------------------------
// Small helpers

std::string xstr(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

bool is_text_node(xmlNodePtr n) {
    return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE);
}

xmlNodePtr new_text_node(xmlDocPtr doc, std::string_view value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) throw ValueError("text too large");
    xmlNodePtr t = xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(value.data()), static_cast<int>(value.size()));
    if (!t) throw std::bad_alloc();
    return t;
}

bool is_element(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE; }

std::pair<std::string, std::string> split_tag(std::string_view tag) {
    if (!tag.empty() && tag[0] == '{') {
        size_t close = tag.find('}');
        if (close == std::string_view::npos) throw ValueError("Invalid tag name '" + std::string(tag) + "'");
        return {std::string(tag.substr(1, close - 1)), std::string(tag.substr(close + 1))};
    }
    return {std::string(), std::string(tag)};
}

std::string node_tag(xmlNodePtr n) {
    std::string local = xstr(n->name);
    if (n->ns && n->ns->href && n->ns->href[0]) return clark(xstr(n->ns->href), local);
    return local;
}

std::string node_local(const xmlChar* name) { return std::string(local_view(name)); }

std::string_view local_view(const xmlChar* name) {
    if (!name) return {};
    std::string_view s(reinterpret_cast<const char*>(name));
    size_t p = s.find_last_of("}:");
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

bool same_name(xmlNodePtr n, std::string_view local, std::string_view uri) {
    return view(n->name) == local && view(n->ns ? n->ns->href : nullptr) == uri;
}

std::string node_uri(xmlNodePtr n) { return (n->ns && n->ns->href) ? xstr(n->ns->href) : std::string(); }

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 (XML
// text holds no surrogates).
long decode_utf8(std::string_view s, size_t& i) {
    size_t next = i;
    char32_t cp;
    if (!text::decode_one(s, next, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i = next;
    return static_cast<long>(cp);
}

}  // namespace

bool is_py_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_blank(const std::optional<std::string>& s) {
    if (!s) return true;
    size_t i = 0;
    while (i < s->size()) {
        long cp = decode_utf8(*s, i);
        if (cp < 0 || !is_py_space(cp)) return false;
    }
    return true;
}

std::string_view py_strip_view(std::string_view s) {
    // Unicode white space at both ends, as the host's str.strip() does.
    // Mostly both ends are ASCII: then only the ends need looking at (an
    // ASCII byte always reads as itself, also next to broken sequences).
    auto ascii_space = [](unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
    size_t from = 0, to = s.size();
    while (from < to && ascii_space(static_cast<unsigned char>(s[from]))) ++from;
    if (from == to) return {};
    while (ascii_space(static_cast<unsigned char>(s[to - 1]))) --to;
    if (static_cast<unsigned char>(s[from]) < 0x80 && static_cast<unsigned char>(s[to - 1]) < 0x80)
        return s.substr(from, to - from);
    size_t i = 0;
    bool seen = false;
    size_t first_non = s.size(), last_non_end = 0;
    while (i < s.size()) {
        size_t at = i;
        unsigned char c = static_cast<unsigned char>(s[i]);
        long cp;
        if (c < 0x80) {
            ++i;
            cp = c;
        } else {
            cp = decode_utf8(s, i);
            if (cp < 0) { i = at + 1; cp = 0x41; }
        }
        if (!is_py_space(cp)) {
            if (!seen) { first_non = at; seen = true; }
            last_non_end = i;
        }
    }
    if (!seen) return {};
    return s.substr(first_non, last_non_end - first_non);
}

std::string py_strip(std::string_view s) { return std::string(py_strip_view(s)); }

std::string_view xml_strip_view(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

void check_xml_text(std::string_view s) {
    auto refuse = [] {
        throw ValueError("All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters");
    };
    size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII (most texts, all Base64) is checked byte by byte.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) refuse();
            ++i;
            continue;
        }
        long cp = decode_utf8(s, i);
        bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!ok) refuse();
    }
}

void check_name(std::string_view local, const char* what) {
    std::string s(local);
    if (s.empty() || s.size() != local.size() || xmlValidateNCName(X(s), 0) != 0)
        throw ValueError(std::string("Invalid ") + what + " name '" + s + "'");
}

// A prefix that is not declared on `node` and not in use in scope.
static std::string fresh_prefix(xmlNodePtr node) {
    for (int k = 0;; ++k) {
        std::string p = "ns" + std::to_string(k);
        if (!xmlSearchNs(node->doc, node, X(p))) return p;
    }
}

// The declaration to use for `href` on `node`: one in scope (a prefixed one
// for attributes), else a new one on `declare_on`.
xmlNsPtr ns_for(xmlNodePtr node, xmlNodePtr declare_on, const std::string& href, bool attribute,
                const xmlChar* preferred_prefix) {
    if (href == "http://www.w3.org/XML/1998/namespace") return xmlSearchNs(node->doc, node, BAD_CAST "xml");
    xmlNsPtr found = xmlSearchNsByHref(node->doc, node, X(href));
    if (found && (!attribute || found->prefix)) return found;
    if (attribute) {
        // Any prefixed declaration of that URI in scope and not shadowed.
        for (xmlNodePtr cur = node; cur && cur->type == XML_ELEMENT_NODE; cur = cur->parent)
            for (xmlNsPtr d = cur->nsDef; d; d = d->next)
                if (d->prefix && d->href && href == xstr(d->href) && xmlSearchNs(node->doc, node, d->prefix) == d)
                    return d;
    }
    if (preferred_prefix && !xmlSearchNs(node->doc, declare_on, preferred_prefix)) {
        if (xmlNsPtr n = xmlNewNs(declare_on, X(href), preferred_prefix)) return n;
    }
    std::string p = fresh_prefix(declare_on);
    return xmlNewNs(declare_on, X(href), X(p));
}

// ---------------------------------------------------------------------------
// Namespace reconciliation after a node moved to a new place.

namespace {

struct NsFix {
    xmlNodePtr top;
    std::vector<std::pair<xmlNsPtr, xmlNsPtr>> remap;
    std::vector<xmlNsPtr> scope;

    xmlNsPtr lookup(xmlNsPtr ns) {
        for (auto& [from, to] : remap)
            if (from == ns) return to;
        return nullptr;
    }

    xmlNsPtr fix(xmlNsPtr ns, xmlNodePtr node, bool attribute) {
        if (!ns) return nullptr;
        if (xmlNsPtr m = lookup(ns)) {
            if (!attribute || m->prefix) return m;
        }
        for (xmlNsPtr s : scope)
            if (s == ns) return ns;
        xmlNsPtr found;
        if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml")) {
            found = xmlSearchNs(node->doc, node, BAD_CAST "xml");
        } else {
            found = ns_for(node, top, xstr(ns->href), attribute, ns->prefix);
        }
        remap.emplace_back(ns, found);
        return found;
    }

    void walk(xmlNodePtr node) {
        size_t mark = scope.size();
        for (xmlNsPtr d = node->nsDef; d; d = d->next) scope.push_back(d);
        node->ns = fix(node->ns, node, false);
        for (xmlAttrPtr a = node->properties; a; a = a->next) a->ns = fix(a->ns, node, true);
        for (xmlNodePtr c = node->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) walk(c);
        scope.resize(mark);
    }
};

}  // namespace

void reconcile(xmlNodePtr top) {
    NsFix f{top, {}, {}};
    // Declarations on the moved element that its new place already has in
    // scope (by URI, any prefix) are dropped; its names use those instead.
    xmlNodePtr parent = top->parent;
    std::vector<xmlNsPtr> garbage;
    if (parent && parent->type == XML_ELEMENT_NODE) {
        xmlNsPtr* link = &top->nsDef;
        while (*link) {
            xmlNsPtr d = *link;
            xmlNsPtr found = d->href ? xmlSearchNsByHref(top->doc, parent, d->href) : nullptr;
            if (found) {
                f.remap.emplace_back(d, found);
                *link = d->next;
                d->next = nullptr;
                garbage.push_back(d);
            } else {
                link = &d->next;
            }
        }
    }
    f.walk(top);
    for (xmlNsPtr d : garbage) xmlFreeNs(d);
}

// ---------------------------------------------------------------------------
// Texts

std::optional<std::string> collect_text(xmlNodePtr first) {
    if (!is_text_node(first)) return std::nullopt;
    std::optional<std::string> out(std::in_place, view(first->content));
    for (xmlNodePtr n = first->next; is_text_node(n); n = n->next) out->append(view(n->content));
    return out;
}

static void remove_text_run(xmlNodePtr first) {
    while (is_text_node(first)) {
        xmlNodePtr next = first->next;
        xmlUnlinkNode(first);
        xmlFreeNode(first);
        first = next;
    }
}

std::optional<std::string> Element::text() const { return collect_text(node_->children); }
std::optional<std::string> Element::tail() const { return collect_text(node_->next); }

// Removes the text run starting at `run` and returns a text node holding
// `value` (none for none). The run goes also when `value` is refused; the
// new node is made before the run goes, so `value` may be a view into it.
static xmlNodePtr replace_text_run(xmlNodePtr run, xmlDocPtr doc, std::optional<std::string_view> value) {
    xmlNodePtr t = nullptr;
    if (value) {
        try {
            if (value->size() > static_cast<std::size_t>(INT_MAX)) throw ValueError("text too large");
            check_xml_text(*value);
            t = new_text_node(doc, *value);
        } catch (...) {
            remove_text_run(run);
            throw;
        }
    }
    remove_text_run(run);
    return t;
}

void Element::set_text(std::optional<std::string_view> value) {
    xmlNodePtr t = replace_text_run(node_->children, node_->doc, value);
    if (!t) return;
    if (node_->children) xmlAddPrevSibling(node_->children, t);
    else xmlAddChild(node_, t);
}

void Element::set_tail(std::optional<std::string_view> value) {
    xmlNodePtr t = replace_text_run(node_->next, node_->doc, value);
    if (!t) return;
    if (node_->parent) {
        xmlAddNextSibling(node_, t);
    } else {
        // A tail on a node without parent (the root of its document): keep
        // it as the document's next node so that it serialises with it.
        t->parent = node_->parent;
        t->doc = node_->doc;
        t->next = node_->next;
        t->prev = node_;
        if (node_->next) node_->next->prev = t;
        node_->next = t;
    }
}

// ---------------------------------------------------------------------------
// Names and attributes

std::string Element::tag() const { return node_tag(node_); }
std::string Element::local_name() const { return xstr(node_->name); }
std::string Element::ns_uri() const { return node_uri(node_); }

NsMap Element::nsmap() const {
    NsMap out;
    for (xmlNodePtr cur = node_; cur && cur->type == XML_ELEMENT_NODE; cur = cur->parent) {
        for (xmlNsPtr d = cur->nsDef; d; d = d->next) {
            std::optional<std::string> p;
            if (d->prefix) p = xstr(d->prefix);
            bool seen = false;
            for (auto& [k, v] : out)
                if (k == p) seen = true;
            if (!seen) out.emplace_back(p, xstr(d->href));
        }
    }
    return out;
}

std::optional<std::string> Element::get(std::string_view name) const {
    auto [uri, local] = split_tag(name);
    xmlChar* v = name.substr(0, 1) == "{" ? xmlGetNsProp(node_, X(local), X(uri))
                                           : xmlGetNoNsProp(node_, X(local));
    if (!v) return std::nullopt;
    std::string s = xstr(v);
    xmlFree(v);
    return s;
}

void Element::set(std::string_view name, std::string_view value) {
    auto [uri, local] = split_tag(name);
    check_name(local, "attribute");
    check_xml_text(value);
    std::string v(value);
    if (!uri.empty()) {
        xmlNsPtr ns = ns_for(node_, node_, uri, true, nullptr);
        if (!xmlSetNsProp(node_, ns, X(local), X(v))) throw std::bad_alloc();
    } else {
        if (!xmlSetNsProp(node_, nullptr, X(local), X(v))) throw std::bad_alloc();
    }
}

static std::string_view strip_at(std::string_view key) {
    return (!key.empty() && key[0] == '@') ? key.substr(1) : key;
}

std::optional<std::string> Element::item(std::string_view key) const { return get(strip_at(key)); }
void Element::set_item(std::string_view key, std::string_view value) { set(strip_at(key), value); }

std::vector<std::pair<std::string, std::string>> Element::attributes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (xmlAttrPtr a = node_->properties; a; a = a->next) {
        std::string name = xstr(a->name);
        if (a->ns && a->ns->href) name = clark(xstr(a->ns->href), name);
        xmlChar* v = xmlNodeListGetString(node_->doc, a->children, 1);
        // xmlNodeListGetString escapes nothing with inLine=1 for text children.
        std::string value = xstr(v);
        if (v) xmlFree(v);
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Family

bool Element::has_doctype() const {
    xmlDocPtr doc = node_->doc;
    return doc && (doc->intSubset || doc->extSubset);
}

size_t Element::namespaces_in_scope() const {
    // Declared above this element.
    size_t above = 0;
    for (xmlNodePtr n = node_->parent; n && n->type == XML_ELEMENT_NODE; n = n->parent)
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) ++above;
    // Then down the subtree, the count in scope of each open element on a
    // stack (no recursion: the depth is the document's).
    auto own = [](xmlNodePtr n) {
        size_t k = 0;
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) ++k;
        return k;
    };
    std::vector<size_t> scope{above + own(node_)};
    size_t most = scope.back();
    xmlNodePtr cur = node_;
    while (cur) {
        xmlNodePtr child = cur->children;
        while (child && child->type != XML_ELEMENT_NODE) child = child->next;
        if (child) {
            scope.push_back(scope.back() + own(child));
            most = std::max(most, scope.back());
            cur = child;
            continue;
        }
        // Up to the next element sibling of this element or of an ancestor.
        while (cur) {
            if (cur == node_) return most;
            xmlNodePtr next = cur->next;
            while (next && next->type != XML_ELEMENT_NODE) next = next->next;
            scope.pop_back();
            if (next) {
                scope.push_back(scope.back() + own(next));
                most = std::max(most, scope.back());
                cur = next;
                break;
            }
            cur = cur->parent;
        }
    }
    return most;
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    auto o = owner();
    for (xmlNodePtr c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(Element(o, c));
    return out;
}

size_t Element::size() const {
    size_t n = 0;
    for (xmlNodePtr c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) ++n;
    return n;
}

static xmlNodePtr nth_child(xmlNodePtr node, long index, size_t count) {
    if (index < 0) index += static_cast<long>(count);
    if (index < 0 || static_cast<size_t>(index) >= count) return nullptr;
    long k = 0;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && k++ == index) return c;
    return nullptr;
}

Element Element::child(long index) const {
    xmlNodePtr c = nth_child(node_, index, size());
    if (!c) throw IndexError("list index out of range");
    return Element(owner(), c);
}

std::optional<Element> Element::parent() const {
    if (node_->parent && node_->parent->type == XML_ELEMENT_NODE) return Element(owner(), node_->parent);
    return std::nullopt;
}

std::optional<Element> Element::next_sibling() const {
    for (xmlNodePtr c = node_->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return Element(owner(), c);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Making and attaching

Element Element::make(std::string_view tag, const NsMap& nsmap) {
    auto [uri, local] = split_tag(tag);
    check_name(local, "tag");
    own_libxml2_messages();
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    doc->_private = &disposable_tag;
    auto forest = new_forest(doc);
    xmlNodePtr node = xmlNewDocNode(doc, nullptr, X(local), nullptr);
    if (!node) throw std::bad_alloc();
    xmlDocSetRootElement(doc, node);
    for (auto& [prefix, href] : nsmap) {
        if (prefix) check_name(*prefix, "namespace prefix");
        xmlNewNs(node, X(href), prefix ? X(*prefix) : nullptr);  // a repeated prefix is skipped
    }
    if (!uri.empty()) {
        xmlNsPtr ns = nullptr;
        for (xmlNsPtr d = node->nsDef; d; d = d->next)
            if (d->href && uri == xstr(d->href)) { ns = d; break; }
        if (!ns) ns = ns_for(node, node, uri, false, nullptr);
        xmlSetNs(node, ns);
    }
    return Element(forest, node);
}

static bool is_ancestor_or_self(xmlNodePtr maybe_ancestor, xmlNodePtr node) {
    for (xmlNodePtr cur = node; cur; cur = cur->parent)
        if (cur == maybe_ancestor) return true;
    return false;
}

// Parsed documents keep their names (and short or blank texts) in
// libxml2's dictionary of that document; a node that moves to another
// document must not keep pointing into the old one's dictionary, or the new
// document would free strings it does not own (or keep them after the old
// dictionary is gone). Strings owned by the old dictionary are re-interned
// in the new document's dictionary, or copied when it has none. Texts stored
// inside the node itself (compact texts) travel with the node.
static const xmlChar* rehome_string(const xmlChar* s, xmlDictPtr from, xmlDictPtr to) {
    if (!s || xmlDictOwns(from, s) != 1) return s;
    const xmlChar* out = to ? xmlDictLookup(to, s, -1) : xmlStrdup(s);
    if (!out) throw std::bad_alloc();
    return out;
}

static void rehome_node(xmlNodePtr n, xmlDictPtr from, xmlDictPtr to) {
    n->name = rehome_string(n->name, from, to);
    switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            n->content = const_cast<xmlChar*>(rehome_string(n->content, from, to));
            break;
        case XML_ELEMENT_NODE:
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                a->name = rehome_string(a->name, from, to);
                for (xmlNodePtr v = a->children; v; v = v->next) rehome_node(v, from, to);
            }
            break;
        default:
            break;
    }
}

void move_to_doc(xmlNodePtr top, xmlDocPtr doc) {
    if (top->doc == doc) return;
    xmlDictPtr from = top->doc ? top->doc->dict : nullptr;
    xmlDictPtr to = doc ? doc->dict : nullptr;
    if (from && from != to) {
        // Iterative pre-order walk over the subtree (entity references are
        // refused at parse time and never get here with children).
        xmlNodePtr cur = top;
        while (cur) {
            rehome_node(cur, from, to);
            if (cur->type == XML_ELEMENT_NODE && cur->children) {
                cur = cur->children;
                continue;
            }
            while (cur != top && !cur->next) cur = cur->parent;
            cur = cur == top ? nullptr : cur->next;
        }
    }
    xmlSetTreeDoc(top, doc);
}

// Moves `n` out of its place into a document of its own within the same
// owner, so that it is freed with the owner and never dangles.
void park(const std::shared_ptr<Forest>& forest, xmlNodePtr n) {
    xmlDocPtr old = n->doc;
    xmlDocPtr doc = xmlNewDoc(old && old->version ? old->version : BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    doc->_private = &disposable_tag;
    forest->docs.push_back(doc);
    xmlUnlinkNode(n);
    move_to_doc(n, doc);
    xmlDocSetRootElement(doc, n);
    reconcile(n);
}

Element Element::attach(const Element& child, xmlNodePtr before, xmlNodePtr replaced) {
    xmlNodePtr c = child.node_;
    if (is_ancestor_or_self(c, node_)) throw ValueError("cannot append parent to itself");
    auto mine = owner();
    auto theirs = child.owner();
    std::optional<std::string> tail = collect_text(c->next);
    remove_text_run(c->next);
    xmlDocPtr source_doc = c->doc;
    xmlUnlinkNode(c);
    join(theirs, mine);
    move_to_doc(c, node_->doc);
    if (replaced) {
        remove_text_run(replaced->next);
        xmlAddPrevSibling(replaced, c);
        park(mine, replaced);
    } else if (before) {
        xmlAddPrevSibling(before, c);
    } else {
        xmlAddChild(node_, c);
    }
    reconcile(c);
    if (source_doc != c->doc && source_doc->_private == &disposable_tag && !source_doc->children) {
        // Only documents made for one element are freed here (a parsed
        // document stays with its Document handle); nothing points into an
        // emptied one after reconciliation.
        auto& docs = mine->docs;
        for (size_t k = docs.size(); k-- > 0;)
            if (docs[k] == source_doc) {
                docs.erase(docs.begin() + static_cast<long>(k));
                xmlFreeDoc(source_doc);
                break;
            }
    }
    Element out(mine, c);
    if (tail) out.set_tail(tail);
    return out;
}

Element Element::append(const Element& child) { return attach(child, nullptr, nullptr); }
Element Element::append(std::string_view tag) { return append(make(tag, nsmap())); }

Element Element::insert(long index, const Element& child) {
    // Before the child at `index` (negative from the end) when there is
    // one; appended otherwise.
    xmlNodePtr before = nth_child(node_, index, size());
    if (before == child.node_) return child;
    return attach(child, before, nullptr);
}

Element Element::insert(long index, std::string_view tag) { return insert(index, make(tag, nsmap())); }

void Element::replace(long index, const Element& child) {
    xmlNodePtr old = nth_child(node_, index, size());
    if (!old) throw IndexError("list assignment index out of range");
    if (old == child.node_) return;
    attach(child, nullptr, old);
}

void Element::replace(long index, std::string_view tag) { replace(index, make(tag, nsmap())); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

struct ParseErrors {
    bool have = false;
    std::string message;
    int line = 0;
    int column = 0;
};

struct DictStream;
struct RecordStream;

// What a parse collects besides the tree: the first error, a limit
// reached, and the dictionary form when it is built while parsing. Contexts
// that libxml2 makes for entity contents share it (they copy `_private`).
//
// libxml2 reads the document from `data` in chunks of a few kilobytes
// (`feed`), which gives a check point at every chunk, also where no SAX
// callback comes (libxml2 reads on after a fatal error, with callbacks
// off): after the first error nothing more is fed, nor past a limit.
struct ParseState {
    ParseErrors errors;
    DictStream* stream = nullptr;
    RecordStream* records = nullptr;
    std::string_view data;
    size_t fed = 0;
    size_t stop = 0;                    // feeding ends here (a start tag beyond the limits)
    std::optional<LimitHit> tag_limit;  // that start tag
    bool xml_id = false;                // a start tag has an xml:id attribute (up to `stop`)
    std::optional<LimitHit> limit;      // a limit reached while parsing
    xmlParserCtxtPtr main = nullptr;
    std::unordered_map<const xmlChar*, size_t> defaults;  // attribute defaults per element name
    const NodeBounds* bounds = nullptr;  // parse(data, bounds): what was built so far
    size_t nodes = 0;
    size_t attributes = 0;
    bool entities = false;  // an entity is declared
};

void reach_limit(xmlParserCtxtPtr c, ParseState& state, std::string message) {
    if (!state.limit) {
        LimitHit hit;
        hit.message = std::move(message);
        hit.line = c->input ? c->input->line : 0;
        hit.column = c->input ? c->input->col : 0;
        state.limit = std::move(hit);
    }
    xmlStopParser(c);
}

// Whether the parse may read on: no error yet, no limit reached (the
// number of distinct names is checked here).
bool may_read_on(ParseState& state) {
    if (state.errors.have || state.limit) return false;
    xmlParserCtxtPtr c = state.main;
    if (c && c->dict && xmlDictSize(c->dict) > static_cast<int>(kMaxNames)) {
        state.limit = LimitHit{0, c->input ? c->input->line : 0, c->input ? c->input->col : 0,
                               "Too many distinct names (more than " + std::to_string(kMaxNames) + ")"};
        return false;
    }
    return true;
}

int feed(void* context, char* buffer, int len) {
    auto* state = static_cast<ParseState*>(context);
    if (len <= 0 || !may_read_on(*state)) return 0;
    size_t n = std::min(static_cast<size_t>(len), state->stop - state->fed);
    std::memcpy(buffer, state->data.data() + state->fed, n);
    state->fed += n;
    return static_cast<int>(n);
}

ParseState* state_of(void* ctx) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    return c ? static_cast<ParseState*>(c->_private) : nullptr;
}

// Counts what a bounded parse built; false (and the parse stopped) beyond
// the bounds. Always true in a parse without bounds.
bool within_bounds(void* ctx, size_t nodes, size_t attributes = 0) {
    ParseState* state = state_of(ctx);
    if (!state || !state->bounds) return true;
    state->nodes += nodes;
    state->attributes += attributes;
    const NodeBounds& b = *state->bounds;
    if (state->nodes > b.nodes) {
        reach_limit(static_cast<xmlParserCtxtPtr>(ctx), *state, "Too many nodes (more than " + std::to_string(b.nodes) + ")");
        return false;
    }
    if (state->attributes > b.attributes) {
        reach_limit(static_cast<xmlParserCtxtPtr>(ctx), *state,
                    "Too many attributes (more than " + std::to_string(b.attributes) + ")");
        return false;
    }
    return true;
}

// DTD declarations: attribute defaults are compared pairwise with the
// element's attributes at every start tag, and an entity's text is parsed
// as content where it is used (the scan of the document does not see it).
void limited_attribute_decl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type, int def,
                            const xmlChar* default_value, xmlEnumerationPtr tree) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState* state = state_of(ctx);
    if (!within_bounds(ctx, 1)) {
        if (tree) xmlFreeEnumeration(tree);
        return;
    }
    if (state && default_value && def != XML_ATTRIBUTE_IMPLIED && def != XML_ATTRIBUTE_REQUIRED &&
        ++state->defaults[elem] > kMaxAttributeDefaults) {
        if (tree) xmlFreeEnumeration(tree);
        reach_limit(c, *state, "Too many attribute defaults for element '" + xstr(elem) + "' (more than " +
                                   std::to_string(kMaxAttributeDefaults) + ")");
        return;
    }
    xmlSAX2AttributeDecl(ctx, elem, fullname, type, def, default_value, tree);
}

void limited_entity_decl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id,
                         const xmlChar* system_id, xmlChar* content) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    ParseState* state = state_of(ctx);
    if (!within_bounds(ctx, 1)) return;
    if (state) state->entities = true;
    if (state && content) {
        if (auto hit = scan_start_tags(view(content))) {
            reach_limit(c, *state, hit->message + " in entity '" + xstr(name) + "'");
            return;
        }
    }
    xmlSAX2EntityDecl(ctx, name, type, public_id, system_id, content);
}

void on_error(void* data, xmlErrorPtr err) {
    // `data` is the parser context (the SAX user data).
    auto* ctxt = static_cast<xmlParserCtxtPtr>(data);
    auto* state = ctxt ? static_cast<ParseState*>(ctxt->_private) : nullptr;
    ParseErrors* errors = state ? &state->errors : nullptr;
    if (!errors || !err || err->level < XML_ERR_ERROR || errors->have || state->limit) return;
    errors->have = true;
    std::string m = err->message ? err->message : "unknown error";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    errors->message = m;
    errors->line = err->line;
    errors->column = err->int2;
}

// The handlers for libxml2's messages that have no parser context to go to.
void drop_message(void*, const char*, ...) {}
void drop_error(void*, xmlErrorPtr) {}

struct CtxtFree {
    void operator()(xmlParserCtxtPtr c) const {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    }
};

std::string entity_message(xmlNodePtr ref, xmlNodePtr where) {
    return "Entity '" + xstr(ref->name) + "' not expanded: entity references are not allowed, line " +
           std::to_string(xmlGetLineNo(where));
}

[[noreturn]] void refuse_entity(xmlNodePtr ref, xmlNodePtr where) {
    throw CustomError(syntax_error_class, entity_message(ref, where));
}

// Removes every comment node (inside and outside the root element) and
// refuses entity references: entities are never substituted, and a
// reference left in the tree would silently cut texts short.
void clean_tree(xmlDocPtr doc) {
    xmlNodePtr cur = doc->children;
    auto next_after = [doc](xmlNodePtr n) {
        while (n && !n->next && n->parent && n->parent != reinterpret_cast<xmlNodePtr>(doc)) n = n->parent;
        return n ? n->next : nullptr;
    };
    while (cur) {
        if (cur->type == XML_COMMENT_NODE) {
            xmlNodePtr victim = cur;
            cur = next_after(cur);
            xmlUnlinkNode(victim);
            xmlFreeNode(victim);
            continue;
        }
        if (cur->type == XML_ENTITY_REF_NODE) refuse_entity(cur, cur->parent ? cur->parent : cur);
        if (cur->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = cur->properties; a; a = a->next)
                for (xmlNodePtr v = a->children; v; v = v->next)
                    if (v->type == XML_ENTITY_REF_NODE) refuse_entity(v, cur);
            if (cur->children) {
                cur = cur->children;
                continue;
            }
        }
        cur = next_after(cur);
    }
}

using Context = std::unique_ptr<xmlParserCtxt, CtxtFree>;

}  // namespace

void own_libxml2_messages() {
    // Once: libxml2's initialisation, and the handlers threads start with.
    static const bool initialised = [] {
        xmlInitParser();
        xmlThrDefSetGenericErrorFunc(nullptr, drop_message);
        xmlThrDefSetStructuredErrorFunc(nullptr, drop_error);
        return true;
    }();
    (void)initialised;
    // This thread's own (libxml2 gave a thread that used it before the
    // defaults above the defaults of that time). Set again whenever found
    // changed, by whatever else in the process uses libxml2.
    if (xmlGenericError != drop_message || xmlStructuredError != drop_error) {
        xmlSetGenericErrorFunc(nullptr, drop_message);
        xmlSetStructuredErrorFunc(nullptr, drop_error);
    }
}

namespace {

// A parser context for `data` with the layer's settings; errors go to
// `state`. It reads the data itself, or (`push`) is given it chunk by chunk
// from state.fed on.
Context new_context(std::string_view data, ParseState& state, bool push = false, bool scan = true) {
    own_libxml2_messages();
    if (data.size() > static_cast<size_t>(INT_MAX)) throw ValueError("document too large");
    if (data.empty()) throw CustomError(syntax_error_class, "Document is empty, line 1, column 1");
    state.data = data;
    state.stop = data.size();
    if (scan) state.tag_limit = scan_start_tags(data, &state.xml_id);
    if (state.tag_limit) state.stop = state.tag_limit->offset;
    Context ctxt;
    if (push) {
        // The first bytes tell the encoding; the rest is pushed in chunks.
        size_t first = std::min<size_t>(4, state.stop);
        ctxt.reset(xmlCreatePushParserCtxt(nullptr, nullptr, data.data(), static_cast<int>(first), nullptr));
        state.fed = first;
    } else {
        ctxt.reset(xmlCreateIOParserCtxt(nullptr, nullptr, feed, nullptr, &state, XML_CHAR_ENCODING_NONE));
    }
    if (!ctxt) throw std::bad_alloc();
    xmlParserCtxtPtr c = ctxt.get();
    c->_private = &state;
    state.main = c;
    if (c->sax) {
        // Errors go to this context's handler only: nothing is printed and
        // no process-wide handler is touched.
        c->sax->initialized = XML_SAX2_MAGIC;
        c->sax->serror = on_error;
        c->sax->warning = nullptr;
        c->sax->attributeDecl = limited_attribute_decl;
        c->sax->entityDecl = limited_entity_decl;
    }
    c->vctxt.error = nullptr;
    c->vctxt.warning = nullptr;
    // No entity substitution, no DTD loading or validation, no network, and
    // libxml2's default size and amplification limits (no XML_PARSE_HUGE).
    // CDATA sections merge into text. Names live in the document's
    // dictionary and short texts inside their nodes (move_to_doc keeps
    // both right when a node changes documents).
    xmlCtxtUseOptions(c, XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES);
    // These follow process-wide defaults at context creation; pin them.
    c->replaceEntities = 0;
    c->loadsubset = 0;
    c->validate = 0;
    c->pedantic = 0;
    c->keepBlanks = 1;
    c->linenumbers = 1;
    c->recovery = 0;
    return ctxt;
}

[[noreturn]] void refuse(const LimitHit& hit) {
    throw CustomError(syntax_error_class, hit.message + ", line " + std::to_string(hit.line) + ", column " +
                                              std::to_string(hit.column));
}

// A limit reached wins over the errors that follow from the parse being cut
// short there; an error before it comes first. Errors are not recorded once
// a limit is reached while parsing; the start tag beyond the limits is cut
// just after its name, so the errors that the cut causes come after it.
void check_limits(const ParseState& state) {
    const ParseErrors& errors = state.errors;
    if (state.limit && !errors.have) refuse(*state.limit);
    if (state.tag_limit && state.fed >= state.stop) {
        const LimitHit& hit = *state.tag_limit;
        if (!errors.have || errors.line > hit.line || (errors.line == hit.line && errors.column > hit.column))
            refuse(hit);
    }
}

void check_parsed(xmlParserCtxtPtr c, const ParseState& state) {
    check_limits(state);
    const ParseErrors& errors = state.errors;
    if (!c->wellFormed || !c->myDoc || errors.have) {
        std::string msg = errors.have ? errors.message : std::string("Document is not well-formed");
        if (errors.have)
            msg += ", line " + std::to_string(errors.line) + ", column " + std::to_string(errors.column);
        throw CustomError(syntax_error_class, msg);
    }
}

[[noreturn]] void no_root() { throw CustomError(syntax_error_class, "Document is empty, line 1, column 1"); }

// An ID attribute that goes stays registered by its value, so that a
// repeated ID is still an error as in the whole tree; the registration no
// longer points at the attribute.
// A value holding an entity reference is not read (that would expand it;
// the parse is refused anyway): its registration is found by the attribute
// instead, and the attribute no longer counts as an ID.
void keep_id(xmlAttrPtr a) {
    xmlDocPtr doc = a->doc;
    if (!doc || !doc->ids) return;
    auto* ids = static_cast<xmlHashTablePtr>(doc->ids);
    std::string value;
    for (xmlNodePtr t = a->children; t; t = t->next) {
        if (!is_text_node(t)) {
            xmlHashScan(ids, [](void* payload, void* data, const xmlChar*) {
                auto* id = static_cast<xmlIDPtr>(payload);
                if (id && id->attr == data) id->attr = nullptr;
            }, a);
            a->atype = XML_ATTRIBUTE_CDATA;
            return;
        }
        value += view(t->content);
    }
    auto* id = static_cast<xmlIDPtr>(xmlHashLookup(ids, X(value)));
    if (id && id->attr == a) id->attr = nullptr;
}

// keep_id() for the ID attributes of `top` and of the elements below it,
// a subtree about to go.
void keep_ids(xmlNodePtr top) {
    if (!top->doc || !top->doc->ids) return;
    for (xmlNodePtr cur = top; cur;) {
        if (cur->type == XML_ELEMENT_NODE)
            for (xmlAttrPtr a = cur->properties; a; a = a->next)
                if (a->atype == XML_ATTRIBUTE_ID) keep_id(a);
        if (cur->type == XML_ELEMENT_NODE && cur->children) {
            cur = cur->children;
            continue;
        }
        while (cur != top && !cur->next) cur = cur->parent;
        cur = cur == top ? nullptr : cur->next;
    }
}

// ---------------------------------------------------------------------------
// The dictionary form while parsing. libxml2 builds the tree as usual; when
// an element ends its value is made from its attributes, its text run and
// its children's values (made before), and its own children are freed.
// The element itself stays as an empty node until its parent's next child
// starts or the parent ends, so that libxml2 only ever sees a tree of its
// own making at the points where it keeps state (the open elements and the
// last text node). Comments carry nothing (the tree loses them too), nor do
// processing instructions: neither outlives its event (see pass); entity
// references are refused after parsing, as for the tree, so that a syntax
// error still comes first.
// What every stream over a parse's events keeps: its context, the first
// failure (which stops the parse) and the first entity reference.
struct StreamBase {
    xmlParserCtxtPtr main;
    std::exception_ptr failure;
    std::optional<std::string> entity_error;

    explicit StreamBase(xmlParserCtxtPtr c) : main(c) {}

    void fail(xmlParserCtxtPtr c) {
        if (!failure) failure = std::current_exception();
        xmlStopParser(c);
    }

    void note_entity(xmlNodePtr ref, xmlNodePtr where) {
        if (!entity_error) entity_error = entity_message(ref, where);
    }

    // The checks after the last byte, in the order parse() makes them: a
    // limit, the stream's own failure, the parse's errors, then an entity
    // reference.
    void finish(xmlParserCtxtPtr c, const ParseState& state) const {
        check_limits(state);
        if (failure) std::rethrow_exception(failure);
        check_parsed(c, state);
        if (entity_error) throw CustomError(syntax_error_class, *entity_error);
    }

    // Entity references in the attribute values of a new element.
    void note_attribute_entities(xmlNodePtr node) {
        for (xmlAttrPtr a = node->properties; a; a = a->next)
            for (xmlNodePtr v = a->children; v; v = v->next)
                if (v->type == XML_ENTITY_REF_NODE) note_entity(v, node);
    }
};

struct DictStream : StreamBase {
    DictBuilder& b;
    bool consistent;
    std::vector<DictFrame> frames;  // one per open element; reused
    size_t depth = 0;
    DictBuilder::Value result = nullptr;

    DictStream(xmlParserCtxtPtr c, DictBuilder& builder, bool cons) : StreamBase(c), b(builder), consistent(cons) {}
    DictStream(const DictStream&) = delete;
    DictStream& operator=(const DictStream&) = delete;
    ~DictStream() {
        for (size_t i = 0; i < depth; ++i)
            if (frames[i].dict) b.drop(frames[i].dict);
        if (result) b.drop(result);
    }

    // Reads and frees the children `node` has so far (elements among them
    // are already empty).
    void flush(DictFrame& f, xmlNodePtr node) {
        xmlNodePtr ch = node->children;
        while (ch) {
            xmlNodePtr next = ch->next;
            keep_ids(ch);
            if (is_text_node(ch)) {
                if (f.run_open && ch->content) f.text += reinterpret_cast<const char*>(ch->content);
            } else if (ch->type != XML_COMMENT_NODE) {
                if (ch->type == XML_ENTITY_REF_NODE) note_entity(ch, node);
                f.run_open = false;
            }
            xmlUnlinkNode(ch);
            xmlFreeNode(ch);
            ch = next;
        }
    }

    // A comment, processing instruction or entity reference carries nothing
    // into the form: none is kept beyond its event, or a document of
    // millions of them would hold a node for each until its element ends.
    // What the open element holds so far is read and freed (a processing
    // instruction or a reference ends the text run, as in the tree), so that
    // the texts around it stay apart as in the tree.
    void pass(xmlParserCtxtPtr c, bool ends_run) {
        if (depth == 0 || !c->node) return;
        try {
            DictFrame& f = frames[depth - 1];
            flush(f, c->node);
            if (ends_run) f.run_open = false;
        } catch (...) {
            fail(c);
        }
    }
};

// The stream (`member` of the parse's state) that takes the events of
// context `ctx`, or null: contexts for entity contents build their nodes as
// usual, and a stream that failed takes no more.
template <class Stream>
Stream* stream_in(void* ctx, Stream* ParseState::*member) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    auto* state = c ? static_cast<ParseState*>(c->_private) : nullptr;
    Stream* s = state ? state->*member : nullptr;
    return s && s->main == c && !s->failure ? s : nullptr;
}

DictStream* stream_of(void* ctx) { return stream_in(ctx, &ParseState::stream); }

// libxml2 calls these from C: nothing may propagate out of them.
void stream_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                  const xmlChar** attributes) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    DictStream* s = stream_of(ctx);
    xmlNodePtr parent = c->node;
    if (s && s->depth > 0 && parent) {
        try {
            s->flush(s->frames[s->depth - 1], parent);
        } catch (...) {
            s->fail(c);
        }
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
    s = stream_of(ctx);
    if (!s) return;
    try {
        xmlNodePtr node = c->node;
        if (!node || node == parent) throw std::bad_alloc();  // libxml2 could not make it
        if (s->depth == s->frames.size()) s->frames.emplace_back();
        s->frames[s->depth++].reset();
        s->note_attribute_entities(node);
    } catch (...) {
        s->fail(c);
    }
}

void stream_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNodePtr node = c->node;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    DictStream* s = stream_of(ctx);
    if (!s || !node) return;
    try {
        if (s->depth == 0) throw std::logic_error("unbalanced element events");
        DictFrame& f = s->frames[s->depth - 1];
        s->flush(f, node);
        if (s->entity_error) {
            // The parse ends in that error: only free what is done.
            if (f.dict) s->b.drop(f.dict);
            f.reset();
            --s->depth;
            return;
        }
        DictBuilder::Value v = dict_finish(s->b, f, node, s->consistent);
        --s->depth;
        if (s->depth > 0) {
            dict_add_child(s->b, s->frames[s->depth - 1], local_view(node->name), v);
        } else if (s->result) {
            s->b.drop(v);
            throw std::logic_error("second root element");
        } else {
            s->result = dict_outer(s->b, node, v);
        }
    } catch (...) {
        s->fail(c);
    }
}


// Outside the root element (and in the document type declaration) these
// are not built at all; a context for an entity's contents builds them as
// usual.
void stream_comment(void* ctx, const xmlChar* value) {
    if (DictStream* s = stream_of(ctx)) return s->pass(static_cast<xmlParserCtxtPtr>(ctx), false);
    xmlSAX2Comment(ctx, value);
}

void stream_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (DictStream* s = stream_of(ctx)) return s->pass(static_cast<xmlParserCtxtPtr>(ctx), true);
    xmlSAX2ProcessingInstruction(ctx, target, data);
}

// A reference is built for the moment (the parse's error names it, see
// note_entity), then read and freed with the rest.
void stream_reference(void* ctx, const xmlChar* name) {
    xmlSAX2Reference(ctx, name);
    if (DictStream* s = stream_of(ctx)) s->pass(static_cast<xmlParserCtxtPtr>(ctx), true);
}

// ---------------------------------------------------------------------------
// Records while parsing. The skeleton builds as usual; a record is handed
// over when it ends (to a callback, or queued for a reader) and, once
// released, freed at the next start or end tag: there libxml2 keeps no state
// about the nodes that go (see DictStream). The text run before a record goes
// with it. Inside a record read with `content` paths, only the paths are
// built (see RecordPattern). Entity references are noted where they are made
// and refused after parsing, as for the tree.
struct RecordStream : StreamBase {
    RecordPattern pattern;
    // A name compared by address once the parser's dictionary holds it:
    // the names a parse reports are the dictionary's.
    struct Name {
        std::string text;
        const xmlChar* stored = nullptr;
        bool is(const xmlChar* name) {
            if (stored) return name == stored;
            if (view(name) != text) return false;
            stored = name;
            return true;
        }
    };
    Name record_name;
    std::vector<std::vector<Name>> content;  // the paths, split at "/"
    const std::function<void(xmlNodePtr)>* on_record = nullptr;
    bool may_prune = false;   // no xml:id anywhere (an ID must be registered, even deep inside)
    bool prune = false;       // decided at the root's start tag: no DTD either
    bool in_record = false;
    size_t depth = 0;         // open elements, built or not
    // Elements from depth `skip_from` down are not built (0: all are), until
    // the element at depth `clear_at` ends: an element built empty, or one
    // not built at all.
    size_t skip_from = 0;
    size_t clear_at = 0;
    std::vector<const xmlChar*> path;  // names below the open record, down to the current element
    std::deque<xmlNodePtr> ready;        // complete records not yet handed out
    std::vector<xmlNodePtr> released;    // records done with, freed at the next start or end tag

    RecordStream(xmlParserCtxtPtr c, RecordPattern s, bool xml_id) : StreamBase(c), pattern(std::move(s)) {
        record_name.text = pattern.name;
        for (const std::string& p : pattern.content) {
            std::vector<Name> steps;
            size_t start = 0;
            for (size_t slash; (slash = p.find('/', start)) != std::string::npos; start = slash + 1)
                steps.push_back(Name{p.substr(start, slash - start)});
            steps.push_back(Name{p.substr(start)});
            content.push_back(std::move(steps));
        }
        may_prune = !content.empty() && !xml_id;
    }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // How the element at `path` below the record is built: whole when it
    // lies on one of the content paths, empty when its parent ends one, not
    // at all otherwise.
    enum class Build { Whole, Empty, None };
    Build build() {
        bool parent_ends = false;
        for (auto& p : content) {
            const size_t on_path = p.size() >= path.size() ? path.size() : p.size() + 1 == path.size() ? p.size() : 0;
            if (on_path == 0) continue;
            bool on = true;
            for (size_t i = 0; on && i < on_path; ++i) on = p[i].is(path[i]);
            if (!on) continue;
            if (on_path == path.size()) return Build::Whole;
            parent_ends = true;
        }
        return parent_ends ? Build::Empty : Build::None;
    }

    void free_released() {
        for (xmlNodePtr r : released) {
            for (xmlNodePtr t = r->prev; is_text_node(t);) {
                xmlNodePtr before = t->prev;
                xmlUnlinkNode(t);
                xmlFreeNode(t);
                t = before;
            }
            keep_ids(r);
            xmlUnlinkNode(r);
            xmlFreeNode(r);
        }
        released.clear();
    }

    // Inside an element built empty.
    bool hidden() const { return skip_from != 0 && depth >= skip_from; }

    void install(xmlParserCtxtPtr c);
};

RecordStream* records_of(void* ctx) { return stream_in(ctx, &ParseState::records); }

// Whether libxml2 has stopped the parse with an error of its own other than
// running out of memory.
bool parser_refused(xmlParserCtxtPtr c) {
    return c->errNo != XML_ERR_OK && c->errNo != XML_ERR_NO_MEMORY && (c->disableSAX || !c->wellFormed);
}

// libxml2 calls these from C: nothing may propagate out of them.
void record_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                  const xmlChar** attributes) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    RecordStream* s = records_of(ctx);
    if (!s) {
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                              attributes);
        return;
    }
    const size_t d = s->depth++;
    if (s->skip_from != 0 && d >= s->skip_from) return;
    RecordStream::Build build = RecordStream::Build::Whole;
    try {
        s->free_released();
        if (d == 0) s->prune = s->may_prune && !(c->myDoc && c->myDoc->intSubset);
        if (d == s->pattern.depth) {
            s->in_record = s->record_name.is(localname);
            s->path.clear();
        } else if (d > s->pattern.depth && s->in_record && s->prune) {
            s->path.resize(d - s->pattern.depth - 1);
            s->path.push_back(localname);
            build = s->build();
        }
    } catch (...) {
        s->fail(c);
        return;
    }
    if (build == RecordStream::Build::None) {
        s->skip_from = s->clear_at = d;
        return;
    }
    xmlNodePtr parent = c->node;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
    if (records_of(ctx) != s) return;
    try {
        xmlNodePtr node = c->node;
        if (!node || node == parent) {
            // libxml2 refused the element (an element nested deeper than it
            // reads, say): it has stopped with an error of its own, which
            // the parse raises. Only one that it could not make is out of
            // memory.
            if (parser_refused(c)) return;
            throw std::bad_alloc();
        }
        if (build == RecordStream::Build::Empty) {
            s->skip_from = d + 1;
            s->clear_at = d;
        }
        s->note_attribute_entities(node);
    } catch (...) {
        s->fail(c);
    }
}

void record_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    RecordStream* s = records_of(ctx);
    if (!s) {
        xmlSAX2EndElementNs(ctx, localname, prefix, uri);
        return;
    }
    const size_t d = --s->depth;
    if (s->skip_from != 0) {
        if (d > s->clear_at) return;
        const bool built = s->skip_from > d;
        s->skip_from = 0;
        if (!built) return;
    }
    xmlNodePtr node = c->node;
    try {
        s->free_released();
    } catch (...) {
        s->fail(c);
        return;
    }
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    if (d != s->pattern.depth || !s->in_record || !node) return;
    s->in_record = false;
    try {
        if (s->on_record) {
            s->released.push_back(node);
            (*s->on_record)(node);
        } else {
            s->ready.push_back(node);
        }
    } catch (...) {
        s->fail(c);
    }
}

void record_characters(void* ctx, const xmlChar* ch, int len) {
    RecordStream* s = records_of(ctx);
    if (s && s->hidden()) return;
    xmlSAX2Characters(ctx, ch, len);
}

void record_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    RecordStream* s = records_of(ctx);
    if (s && s->hidden()) return;
    xmlSAX2ProcessingInstruction(ctx, target, data);
}

void record_reference(void* ctx, const xmlChar* name) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    RecordStream* s = records_of(ctx);
    if (s && s->hidden()) return;
    xmlSAX2Reference(ctx, name);
    if (s && c->node && c->node->last && c->node->last->type == XML_ENTITY_REF_NODE) {
        try {
            s->note_entity(c->node->last, c->node);
        } catch (...) {
            s->fail(c);
        }
    }
}

void RecordStream::install(xmlParserCtxtPtr c) {
    static_cast<ParseState*>(c->_private)->records = this;
    c->sax->startElementNs = record_start;
    c->sax->endElementNs = record_end;
    c->sax->characters = record_characters;
    c->sax->ignorableWhitespace = record_characters;
    c->sax->processingInstruction = record_pi;
    c->sax->reference = record_reference;
    c->sax->comment = nullptr;  // comments carry nothing (the tree loses them too)
}

// The end of a record parse: the stream lets go of the context, then checks.
void finish_records(xmlParserCtxtPtr c, ParseState& state, RecordStream& stream) {
    state.records = nullptr;
    stream.finish(c, state);
    if (!xmlDocGetRootElement(c->myDoc)) no_root();
}

}  // namespace

Document::Document(std::shared_ptr<Forest> owner, xmlDocPtr doc) : owner_(std::move(owner)), doc_(doc) {}

Element Document::root() const {
    xmlNodePtr r = xmlDocGetRootElement(doc_);
    if (!r) throw ValueError("document has no root element");
    return Access::wrap(owner_, r);
}


namespace {

// The SAX events of a bounded parse: each counts what it builds, and builds
// nothing beyond the bounds.
void bounded_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                   int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                   const xmlChar** attributes) {
    // An entity reference in an attribute value becomes a node of its own
    // (libxml2 keeps "&name;" in the value and splits it when it builds the
    // attribute); only a declared entity gets that far.
    size_t references = 0;
    ParseState* state = state_of(ctx);
    if (state && state->entities)
        for (int i = 0; i < nb_attributes; ++i)
            for (const xmlChar* p = attributes[i * 5 + 3]; p < attributes[i * 5 + 4]; ++p)
                if (*p == '&' && p + 1 < attributes[i * 5 + 4] && p[1] != '#') ++references;
    if (!within_bounds(ctx, 1 + references, static_cast<size_t>(nb_attributes) + static_cast<size_t>(nb_namespaces)))
        return;
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (state && state->bounds && static_cast<size_t>(c->nodeNr) >= state->bounds->depth) {
        reach_limit(c, *state, "Too deeply nested (more than " + std::to_string(state->bounds->depth) + " levels)");
        return;
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}

void bounded_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    ParseState* state = state_of(ctx);
    if (state && state->limit) return;  // its start was not built
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

void bounded_comment(void* ctx, const xmlChar* value) {
    if (within_bounds(ctx, 1)) xmlSAX2Comment(ctx, value);
}

void bounded_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (within_bounds(ctx, 1)) xmlSAX2ProcessingInstruction(ctx, target, data);
}

void bounded_reference(void* ctx, const xmlChar* name) {
    if (within_bounds(ctx, 1)) xmlSAX2Reference(ctx, name);
}

void bounded_internal_subset(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
    if (within_bounds(ctx, 1)) xmlSAX2InternalSubset(ctx, name, external_id, system_id);
}

void bounded_element_decl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
    if (within_bounds(ctx, 1)) xmlSAX2ElementDecl(ctx, name, type, content);
}

void bounded_notation_decl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id) {
    if (within_bounds(ctx, 1)) xmlSAX2NotationDecl(ctx, name, public_id, system_id);
}

void install_bounds(xmlParserCtxtPtr c) {
    c->sax->startElementNs = bounded_start;
    c->sax->endElementNs = bounded_end;
    c->sax->comment = bounded_comment;
    c->sax->processingInstruction = bounded_pi;
    c->sax->reference = bounded_reference;
    c->sax->internalSubset = bounded_internal_subset;
    c->sax->elementDecl = bounded_element_decl;
    c->sax->notationDecl = bounded_notation_decl;
}

}  // namespace

// The one parse into a tree; with bounds, what libxml2 builds is counted as
// it is built.
Document parse_tree(std::string_view data, const NodeBounds* bounds) {
    ParseState state;
    state.bounds = bounds;
    Context ctxt = new_context(data, state);
    xmlParserCtxtPtr c = ctxt.get();
    if (bounds) install_bounds(c);
    xmlParseDocument(c);
    check_parsed(c, state);
    xmlDocPtr doc = c->myDoc;
    c->myDoc = nullptr;
    auto forest = new_forest(doc);
    clean_tree(doc);
    if (!xmlDocGetRootElement(doc)) no_root();
    return Document(forest, doc);
}

Document parse(std::string_view data) { return parse_tree(data, nullptr); }

Document parse(std::string_view data, const NodeBounds& bounds) { return parse_tree(data, &bounds); }

void check_document_start(std::string_view prefix, const NodeBounds& bounds) {
    ParseState state;
    state.bounds = &bounds;
    Context ctxt = new_context(prefix, state);
    xmlParserCtxtPtr c = ctxt.get();
    install_bounds(c);
    xmlParseDocument(c);
    check_limits(state);
    // An error before the prefix was all read is the document's own; one at
    // its end may be no more than the cut.
    if (state.errors.have && state.fed < state.stop) check_parsed(c, state);
}

DictBuilder::Value parse_to_dict(std::string_view data, DictBuilder& builder, bool consistent) {
    ParseState state;
    Context ctxt = new_context(data, state);
    xmlParserCtxtPtr c = ctxt.get();
    DictStream stream(c, builder, consistent);
    state.stream = &stream;
    c->sax->startElementNs = stream_start;
    c->sax->endElementNs = stream_end;
    c->sax->comment = stream_comment;
    c->sax->processingInstruction = stream_pi;
    c->sax->reference = stream_reference;
    xmlParseDocument(c);
    state.stream = nullptr;
    stream.finish(c, state);
    if (!xmlDocGetRootElement(c->myDoc) || !stream.result) no_root();
    return std::exchange(stream.result, nullptr);
}

Document parse_records(std::string_view data, const RecordPattern& pattern,
                       const std::function<void(_xmlNode*)>& on_record) {
    ParseState state;
    Context ctxt = new_context(data, state);
    xmlParserCtxtPtr c = ctxt.get();
    RecordStream stream(c, pattern, state.xml_id);
    stream.on_record = &on_record;
    stream.install(c);
    xmlParseDocument(c);
    finish_records(c, state, stream);
    stream.free_released();
    xmlDocPtr doc = c->myDoc;
    c->myDoc = nullptr;
    auto forest = new_forest(doc);
    clean_tree(doc);
    return Document(forest, doc);
}

bool first_record(std::string_view data, const RecordPattern& pattern,
                  const std::function<void(_xmlNode*)>& on_record) {
    ParseState state;
    Context ctxt = new_context(data, state);
    xmlParserCtxtPtr c = ctxt.get();
    RecordStream stream(c, pattern, state.xml_id);
    bool found = false;
    const std::function<void(xmlNodePtr)> first = [&](xmlNodePtr node) {
        xmlStopParser(c);
        // An error, a limit or an entity reference before its end: the
        // parse raises it below.
        if (state.errors.have || state.limit || stream.entity_error) return;
        found = true;
        on_record(node);
    };
    stream.on_record = &first;
    stream.install(c);
    xmlParseDocument(c);
    if (found) {
        state.records = nullptr;
        if (stream.failure) std::rethrow_exception(stream.failure);
        return true;
    }
    finish_records(c, state, stream);
    return false;
}

struct RecordReader::Impl {
    std::string_view data;
    ParseState state;
    Context ctxt;
    std::optional<RecordStream> stream;
    xmlNodePtr current = nullptr;
    bool ended = false;
};

RecordReader::RecordReader(std::string_view data, RecordPattern pattern, bool parsed_before)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.data = data;
    m.ctxt = new_context(data, m.state, true, !parsed_before);
    m.stream.emplace(m.ctxt.get(), std::move(pattern), true);
    m.stream->install(m.ctxt.get());
}

RecordReader::~RecordReader() = default;

bool RecordReader::ready() const { return impl_->ended || !impl_->stream->ready.empty(); }

void RecordReader::fill() {
    // Some twenty statement entries: small enough for the parser's buffer to
    // stay in the processor's cache (larger chunks measured slower).
    static constexpr size_t kChunk = 16 * 1024;
    Impl& m = *impl_;
    RecordStream& s = *m.stream;
    xmlParserCtxtPtr c = m.ctxt.get();
    while (!m.ended && s.ready.empty()) {
        const bool go = may_read_on(m.state) && !s.failure;
        const size_t n = go ? std::min(kChunk, m.state.stop - m.state.fed) : 0;
        const bool last = !go || m.state.fed + n >= m.state.stop;
        xmlParseChunk(c, m.data.data() + m.state.fed, static_cast<int>(n), last ? 1 : 0);
        m.state.fed += n;
        if (last || m.state.errors.have || m.state.limit || s.failure) {
            m.ended = true;
            try {
                finish_records(c, m.state, s);
            } catch (...) {
                s.ready.clear();
                throw;
            }
        }
    }
}

_xmlNode* RecordReader::next() {
    Impl& m = *impl_;
    if (m.current) m.stream->released.push_back(std::exchange(m.current, nullptr));
    fill();
    if (m.stream->ready.empty()) return nullptr;
    m.current = m.stream->ready.front();
    m.stream->ready.pop_front();
    return m.current;
}

Element RecordReader::keep(_xmlNode* node) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    auto forest = new_forest(doc);
    xmlNodePtr copy = xmlDocCopyNode(node, doc, 1);
    if (!copy) throw std::bad_alloc();
    xmlDocSetRootElement(doc, copy);
    return Access::wrap(forest, copy);
}

DictValue parse_to_dict(std::string_view data, bool consistent) {
    DictValueBuilder b;
    return b.take(parse_to_dict(data, b, consistent));
}

bool is_utf8_name(std::string_view enc) {
    std::string e;
    for (char c : enc)
        if (c != '-' && c != '_') e += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return e == "utf8" || e == "u8";
}

std::string encode_utf8(std::string_view utf8, const std::string& encoding, bool xml_char_refs) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(encoding.c_str(), &status);
    if (U_FAILURE(status) || !conv) throw CustomError(lookup_error_class, "unknown encoding: '" + encoding + "'");
    std::unique_ptr<UConverter, decltype(&ucnv_close)> guard(conv, &ucnv_close);
    if (utf8.size() > static_cast<size_t>(INT32_MAX / 4)) throw ValueError("text too large to encode");
    // UTF-8 -> UTF-16 -> target.
    int32_t ulen = 0;
    status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &ulen, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw ValueError("invalid UTF-8 text");
    std::u16string u(static_cast<size_t>(ulen), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(u.data()), ulen, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                  &status);
    if (U_FAILURE(status)) throw ValueError("invalid UTF-8 text");
    status = U_ZERO_ERROR;
    if (xml_char_refs)
        ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr, nullptr, &status);
    else
        ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    int32_t need = ucnv_fromUChars(conv, nullptr, 0, reinterpret_cast<const UChar*>(u.data()), ulen, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw ValueError("'" + encoding + "' codec can't encode the text");
    std::string out(static_cast<size_t>(need), '\0');
    status = U_ZERO_ERROR;
    ucnv_resetFromUnicode(conv);
    int32_t n = ucnv_fromUChars(conv, out.data(), need, reinterpret_cast<const UChar*>(u.data()), ulen, &status);
    if (U_FAILURE(status)) throw ValueError("'" + encoding + "' codec can't encode the text");
    out.resize(static_cast<size_t>(n));
    return out;
}

// The text in the encoding its declaration names; nothing for UTF-8.
static std::optional<std::string> reencoded(std::string_view text) {
    std::string enc = get_xml_encoding(text, true);
    if (is_utf8_name(enc)) return std::nullopt;
    return encode_utf8(text, enc, false);
}

Document parse_text(std::string_view text) {
    std::optional<std::string> bytes = reencoded(text);
    return parse(bytes ? std::string_view(*bytes) : text);
}

std::string text_bytes(std::string_view text) {
    std::optional<std::string> bytes = reencoded(text);
    return bytes ? std::move(*bytes) : std::string(text);
}

// ---------------------------------------------------------------------------
// get_xml_encoding

std::string get_xml_encoding(std::string_view data, bool is_text) {
    // The first 1024 bytes, or characters of UTF-8 text.
    size_t limit = std::min<size_t>(data.size(), 1024);
    if (is_text) {
        size_t i = 0, chars = 0;
        while (i < data.size() && chars < 1024) {
            size_t before = i;
            if (decode_utf8(data, i) < 0) i = before + 1;
            ++chars;
        }
        limit = i;
    }
    std::string_view s = data.substr(0, limit);
    // <\?xml.+?encoding=["']([^"']+)["'].*?\?>  ("." is anything but "\n")
    for (size_t p = s.find("<?xml"); p != std::string_view::npos; p = s.find("<?xml", p + 1)) {
        size_t from = p + 5;
        for (size_t q = s.find("encoding=", from + 1); q != std::string_view::npos; q = s.find("encoding=", q + 1)) {
            if (s.substr(from, q - from).find('\n') != std::string_view::npos) break;
            size_t open = q + 9;
            if (open >= s.size() || (s[open] != '"' && s[open] != '\'')) continue;
            size_t close = s.find_first_of("\"'", open + 1);
            if (close == std::string_view::npos || close == open + 1) continue;
            size_t end = s.find("?>", close + 1);
            if (end == std::string_view::npos) continue;
            if (s.substr(close + 1, end - close - 1).find('\n') != std::string_view::npos) continue;
            std::string name(s.substr(open + 1, close - open - 1));
            if (is_text) {
                name = py_strip(name);
            } else {
                size_t a = name.find_first_not_of(" \t\n\r\x0b\x0c");
                size_t b = name.find_last_not_of(" \t\n\r\x0b\x0c");
                name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
                for (unsigned char ch : name)
                    if (ch > 127) throw ValueError("'ascii' codec can't decode the encoding name");
            }
            for (char& ch : name)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (!name.empty()) return name;
            return "utf-8";
        }
    }
    return "utf-8";
}

}  // namespace zelvo::xml
