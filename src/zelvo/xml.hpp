// The XML element layer: the one way the library parses, searches, builds,
// serialises and canonicalises XML. A thin C++ element API over libxml2.
//
// Ownership: every element handle keeps the tree it belongs to alive. Trees
// that are joined (an element appended under an element of another tree)
// share one owner from then on, so a handle never dangles, whatever order
// handles are dropped in. Nothing here changes a process-wide libxml2
// setting; each parse gets a parser context of its own.
//
// Parse failures raise the host's SyntaxError (as the XML engine's syntax
// error class derives from it) with libxml2's message, line and column.
// Bad path syntax raises SyntaxError as well.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

// libxml2 types, kept out of the interface.
struct _xmlNode;
struct _xmlDoc;

namespace zelvo::xml {

// Qualified names of the host exception classes the layer raises besides the
// core kinds (the binding registers them).
inline constexpr const char* syntax_error_class = "builtins.SyntaxError";
inline constexpr const char* lookup_error_class = "builtins.LookupError";

struct Forest;  // owner of one or more libxml2 documents
struct RecordPattern;

// Prefix map: prefix (nullopt for the default namespace) to namespace URI,
// in declaration order.
using NsMap = std::vector<std::pair<std::optional<std::string>, std::string>>;

// ---------------------------------------------------------------------------
// The dictionary form (to_dict): None, a text, an ordered dictionary or a list.
struct DictValue {
    enum class Kind { None, Text, Dict, List };
    Kind kind = Kind::None;
    std::string text;
    std::vector<std::pair<std::string, DictValue>> items;  // Dict, in key order
    std::vector<DictValue> list;                           // List

    static DictValue none() { return {}; }
    static DictValue of_text(std::string t) {
        DictValue v;
        v.kind = Kind::Text;
        v.text = std::move(t);
        return v;
    }
    static DictValue dict() {
        DictValue v;
        v.kind = Kind::Dict;
        return v;
    }
    bool is_none() const { return kind == Kind::None; }
    // The entry of a Dict with that key, or nullptr.
    const DictValue* get(std::string_view key) const;
    DictValue* get(std::string_view key);
    friend bool operator==(const DictValue&, const DictValue&) = default;
};

// Debug text of a value in the host's notation: {'A': {'B': ['1', '2']}}.
std::string repr(const DictValue& v);

// Receives the dictionary form while it is built, so that a host makes its
// own objects directly instead of going through DictValue. Values are
// opaque handles owned by whoever holds them: `add` and `set` take over the
// value they are given (also when they throw), `drop` releases one.
class DictBuilder {
public:
    using Value = void*;
    virtual ~DictBuilder() = default;
    virtual Value none() = 0;
    virtual Value text(std::string_view utf8) = 0;
    virtual Value dict() = 0;
    // A child element's value: a key seen before collects its values in a
    // list (in place of the first one).
    virtual void add(Value dict, std::string_view key, Value value) = 0;
    // An attribute or "#text": a key seen before keeps its place and takes
    // the new value.
    virtual void set(Value dict, std::string_view key, Value value) = 0;
    virtual void drop(Value value) noexcept = 0;
};

// The DictValue form through the builder interface.
class DictValueBuilder final : public DictBuilder {
public:
    Value none() override { return new DictValue(); }
    Value text(std::string_view utf8) override { return new DictValue(DictValue::of_text(std::string(utf8))); }
    Value dict() override { return new DictValue(DictValue::dict()); }
    void add(Value dict, std::string_view key, Value value) override;
    void set(Value dict, std::string_view key, Value value) override;
    void drop(Value value) noexcept override {
        consume(value);
        delete static_cast<DictValue*>(value);
    }
    // Takes the value out of its handle.
    DictValue take(Value value);

private:
    static constexpr std::size_t kScanLimit = 16;
    DictValue* find(DictValue* dict, std::string_view key);
    void consume(Value value) noexcept;  // forgets the index of a value about to go
    std::unordered_map<DictValue*, std::unordered_map<std::string, std::size_t>> index_;
};

// ---------------------------------------------------------------------------
class Element {
public:
    // A new free-standing element in a tree of its own. `tag` is a local name
    // or "{uri}local"; `nsmap` lists the namespace declarations it carries.
    static Element make(std::string_view tag, const NsMap& nsmap = {});

    // Names.
    std::string tag() const;         // "{uri}local" or "local"
    std::string local_name() const;  // "local"
    std::string ns_uri() const;      // "" when in no namespace
    // Every namespace declaration in scope (the nearest wins for a prefix).
    NsMap nsmap() const;

    // Texts: the text before the first child, the text after the end tag.
    std::optional<std::string> text() const;
    std::optional<std::string> tail() const;
    void set_text(std::optional<std::string_view> value);
    void set_tail(std::optional<std::string_view> value);

    // Attributes by name ("local" or "{uri}local"); a leading "@" is dropped
    // by `item`/`set_item` as for the layer's subscripts.
    std::optional<std::string> get(std::string_view name) const;
    void set(std::string_view name, std::string_view value);
    std::optional<std::string> item(std::string_view key) const;
    void set_item(std::string_view key, std::string_view value);
    // Attributes in document order as ("{uri}local" or "local", value).
    std::vector<std::pair<std::string, std::string>> attributes() const;

    // Children (elements only) and family.
    std::vector<Element> children() const;
    size_t size() const;                       // number of child elements
    Element child(long index) const;           // IndexError; negative from the end
    std::optional<Element> parent() const;
    std::optional<Element> next_sibling() const;
    bool is_root() const { return !parent().has_value(); }

    // Namespace-agnostic paths: plain names match in any namespace, a "*"
    // step jumps to any depth below. `namespaces` resolves "prefix:name".
    std::optional<Element> find(std::string_view path, const NsMap& namespaces = {}) const;
    std::vector<Element> findall(std::string_view path, const NsMap& namespaces = {}) const;
    // The path as the path language reads it ("*/OrderID" -> ".//{*}OrderID").
    static std::string prepare_path(std::string_view path);
    // XPath 1.0 with this element as the context node; element results only.
    std::vector<Element> xpath(std::string_view expression, const NsMap& namespaces = {}) const;

    // Attaching: an element leaves its old place (its tail travels with it);
    // declarations of namespaces already in scope at the new place are
    // dropped from its start tag. A text argument becomes a new element
    // named by it, carrying this element's namespace map.
    Element append(const Element& child);
    Element append(std::string_view tag);
    Element insert(long index, const Element& child);
    Element insert(long index, std::string_view tag);
    void replace(long index, const Element& child);  // the replaced child's tail is dropped
    void replace(long index, std::string_view tag);

    // Serialisation.
    // `reserve`: the expected size, when known, saves the output's growing.
    std::string render(std::string_view encoding = "utf-8", bool xml_declaration = true,
                       std::size_t reserve = 0) const;
    std::string c14n(bool exclusive = false, bool with_comments = false) const;
    // The dictionary form {local name: value}.
    DictValue to_dict(bool consistent = false) const;
    // The same, built through `builder`; the caller owns the result.
    DictBuilder::Value to_dict(DictBuilder& builder, bool consistent = false) const;

    // The shape of the document this element belongs to, for readers of
    // documents whose form is fixed: whether it has a document type
    // declaration (whose attribute defaults `get` would read as if written),
    // and the largest number of namespace declarations in scope at an element
    // of this element's subtree (the declarations on its ancestors count; a
    // prefix declared again counts again). One pass over the subtree.
    bool has_doctype() const;
    size_t namespaces_in_scope() const;

    bool same(const Element& other) const { return node_ == other.node_; }
    friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

    _xmlNode* node() const { return node_; }

private:
    friend class Document;
    friend struct Access;
    Element(std::shared_ptr<Forest> owner, _xmlNode* node);
    std::shared_ptr<Forest> owner() const;
    Element attach(const Element& child, _xmlNode* before, _xmlNode* replaced);

    mutable std::shared_ptr<Forest> owner_;
    _xmlNode* node_ = nullptr;
};

// A parsed document. The root element handle keeps it alive as well.
class Document {
public:
    Element root() const;
    // Canonical form of the whole document (processing instructions outside
    // the root included), as `xmllint --c14n` writes it for the same tree.
    std::string c14n(bool exclusive = false, bool with_comments = false) const;

private:
    friend Document parse(std::string_view data);
    friend Document parse(std::string_view data, const struct NodeBounds& bounds);
    friend Document parse_tree(std::string_view data, const struct NodeBounds* bounds);
    friend Document parse_records(std::string_view, const RecordPattern&, const std::function<void(_xmlNode*)>&);
    explicit Document(std::shared_ptr<Forest> owner, _xmlDoc* doc);
    std::shared_ptr<Forest> owner_;
    _xmlDoc* doc_ = nullptr;
};

// Parses a complete document given as bytes. Comments are removed. No
// external entity, DTD or network access; libxml2's size, depth and entity
// amplification limits stay in force. Failures: SyntaxError.
Document parse(std::string_view data);
inline Element XML(std::string_view data) { return parse(data).root(); }
// The size of a document whose form is small and fixed (a bank's answer
// around its order data) in what libxml2 makes nodes of: elements, comments,
// processing instructions, document type declarations and entity references
// (in content and in attribute values) count as `nodes`, the attributes and
// namespace declarations of the start tags as `attributes`. libxml2 builds
// some hundred bytes of tree for each, so that a document of a few bytes per
// node holds twenty times its size as a tree, and every reader's pass over
// it costs as much. `depth` bounds the nesting of elements (the root is at
// depth 1): canonicalisation looks up the namespaces in scope at every
// element through all its ancestors.
struct NodeBounds {
    size_t nodes;
    size_t attributes;
    size_t depth;
};
// parse() that stops at the first node beyond `bounds`: SyntaxError "Too
// many nodes (more than N)", "Too many attributes (more than N)" or "Too
// deeply nested (more than N levels)", with the line and column where the
// parse stopped, before more of the tree is built.
Document parse(std::string_view data, const NodeBounds& bounds);
inline Element XML(std::string_view data, const NodeBounds& bounds) { return parse(data, bounds).root(); }
// Reads `prefix`, the start of a document whose rest is still to come, as
// parse(document, bounds) would: raises the SyntaxError that parse() raises
// for the whole document when a bound is reached (or the document's own
// fault comes) before the prefix ends; returns when the prefix ends first,
// so that only more of the document can tell. The parse stops at the
// first node beyond the bounds whatever follows it, so a document of
// millions of nodes is refused from the first few hundred kilobytes.
void check_document_start(std::string_view prefix, const NodeBounds& bounds);
// The dictionary form of a complete document given as bytes: the same
// value as parse(data).root().to_dict(consistent), with the same parser
// settings and errors, built while parsing: each element's part of the tree
// is freed as soon as its value is made, so the whole tree never exists.
DictValue parse_to_dict(std::string_view data, bool consistent = false);
DictBuilder::Value parse_to_dict(std::string_view data, DictBuilder& builder, bool consistent = false);
// Parses a document given as (UTF-8) text: it is first encoded in the
// encoding its declaration names. LookupError for an unknown encoding,
// ValueError for a character the encoding cannot hold.
Document parse_text(std::string_view text);

// The bytes that parse_text() parses for `text`.
std::string text_bytes(std::string_view text);

// Whether an encoding name names UTF-8 ("utf-8", "UTF8", "u8", "utf_8"):
// text in it needs no conversion.
bool is_utf8_name(std::string_view enc);

// The encoding that the XML declaration within the first 1024 bytes (or,
// with `is_text`, characters of UTF-8 text) names, stripped and lower-cased;
// "utf-8" when there is none.
std::string get_xml_encoding(std::string_view data, bool is_text = false);

// Indents the tree in place, two spaces per level; only blank texts and
// tails change.
void prettify_xml(Element& elem, int level = 0);

// ---------------------------------------------------------------------------
// Large documents a part at a time.
//
// The records of a document are its elements of one local name at one depth
// (the root element is at depth 0), such as the entries of a bank statement.
// A record is handed over complete and freed once the reader has moved past
// it, so the whole tree never exists; the rest of the document (its
// skeleton) builds the tree as parse() does. Settings, limits and errors are
// those of parse(). Comments are not kept, and the text just before a record
// goes with it.
struct RecordPattern {
    size_t depth = 1;
    std::string name;
    // Paths below a record whose elements are read ("NtryDtls",
    // "AddtlInfInd/MsgId"), which saves most of the work where a pass needs
    // little of each record. An element at the end of a path has its texts
    // and attributes, and its child elements built empty (with attributes
    // only); other elements off the paths are not built at all, so texts of
    // the record and of the elements within a path may run together where
    // such an element stood between them. Empty: records are built whole.
    std::vector<std::string> content;
};

// One pass over a complete document: `on_record` sees every record (valid
// during the call only); the skeleton is returned. The errors are exactly
// those of parse() on the same data; an exception from `on_record` ends the
// parse and passes on.
Document parse_records(std::string_view data, const RecordPattern& pattern,
                       const std::function<void(_xmlNode*)>& on_record);

// The first record of a document: `on_record` sees it (valid during the
// call only) once it is complete, when the document is well-formed up to
// its end, and the parse stops there: what follows it is not read, so an
// error or limit after it does not count. False when the document ends
// without one; an error or limit before its end is raised as by parse().
bool first_record(std::string_view data, const RecordPattern& pattern,
                  const std::function<void(_xmlNode*)>& on_record);

// Records on demand: each next() parses on until the next record is
// complete. `data` must outlive the reader. The records are built whole.
// With `parsed_before` (the data went through parse_records() without
// error), the scan for start tags beyond the limits is not repeated.
class RecordReader {
public:
    RecordReader(std::string_view data, RecordPattern pattern, bool parsed_before = false);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The next record, valid until the next call (with its ancestors in the
    // skeleton); null at the end of the document. A parse error or limit is
    // raised (SyntaxError) as soon as it is read; the reader ends with it.
    _xmlNode* next();
    // Whether next() has a record at hand without parsing.
    bool ready() const;
    // Parses until a record is at hand or the document ends: the part of
    // next() that takes time, for callers that run it apart (without a lock
    // they hold, say).
    void fill();
    // A copy of `node` (a record handed out, or an element inside it) in a
    // tree of its own, to keep beyond next().
    static Element keep(_xmlNode* node);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Reading parsed trees node by node, for readers that walk large documents
// without making element handles.

// A stored string as a view (null reads as "").
inline std::string_view view(const unsigned char* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}
// Whether element `n` has that local name and namespace URI ("" for none).
bool same_name(_xmlNode* n, std::string_view local, std::string_view uri);
// The local part of a stored name (after any "}" or ":").
std::string_view local_view(const unsigned char* name);
// The text run that starts at `first` (an element's text: its first child;
// its tail: its next sibling), None when there is none.
std::optional<std::string> collect_text(_xmlNode* first);
// The text without leading and trailing white space as the host's
// str.strip() sees it.
std::string_view py_strip_view(std::string_view s);
std::string py_strip(std::string_view s);
// The text without the XML white space (space, tab, line feed, carriage
// return) at both ends, as a schema reads a number or a boolean.
std::string_view xml_strip_view(std::string_view s);

// ---------------------------------------------------------------------------
// Objectified, null-safe reading. A missing child reads as a null element:
// false, length 0, no text, yields nothing, and answers every further name
// with another null element.
class Obj {
public:
    explicit Obj(Element e) : elem_(std::move(e)) {}
    static Obj null(std::string tag, std::shared_ptr<const Obj> parent);

    // Truth tests: "present" (an element, not a null element), and
    // "present with child elements".
    bool present() const { return elem_.has_value(); }
    bool has_children() const { return elem_ && elem_->size() > 0; }
    explicit operator bool() const { return present(); }

    // The first child named `name` ("local" or "{uri}local") in this
    // element's own namespace, or a null element.
    Obj operator[](std::string_view name) const;
    Obj operator()(std::string_view name) const { return (*this)[name]; }
    // Position among the siblings of the same tag (negative from the end);
    // a position beyond them gives a null element. On a null element, 0
    // gives itself and anything else another null element at the same place.
    Obj at(long index) const;
    // Attribute by "@name" or "name"; None on a null element.
    std::optional<std::string> attr(std::string_view key) const;
    std::optional<std::string> text() const;
    std::string tag() const;
    // The parent: element or null element; nullopt at the root.
    std::optional<Obj> parent() const;
    // Siblings of the same tag, this one included; none for a null element.
    size_t size() const;
    std::vector<Obj> siblings() const;

    const Element* element() const { return elem_ ? &*elem_ : nullptr; }

private:
    Obj() = default;
    std::optional<Element> elem_;
    std::string null_tag_;
    std::shared_ptr<const Obj> null_parent_;
};

// ---------------------------------------------------------------------------
// Element maker.

// A child of a maker call: nothing (None, False, 0: dropped), a text, an
// element, a list (flattened in place) or a dictionary ("@attr", "#text" and
// child keys, in its own order, with "End" and "Value" keys moved last).
struct Content {
    enum class Kind { Nothing, Text, Elem, List, Dict };
    Kind kind = Kind::Nothing;
    std::string text;
    std::optional<Element> elem;
    std::vector<Content> list;
    std::vector<std::pair<std::string, Content>> dict;

    Content() = default;
    Content(std::nullptr_t) {}
    Content(const char* t) : kind(Kind::Text), text(t) {}
    Content(std::string t) : kind(Kind::Text), text(std::move(t)) {}
    Content(std::string_view t) : kind(Kind::Text), text(t) {}
    Content(Element e) : kind(Kind::Elem), elem(std::move(e)) {}
    Content(std::vector<Content> l) : kind(Kind::List), list(std::move(l)) {}
    static Content of_dict(std::vector<std::pair<std::string, Content>> d) {
        Content c;
        c.kind = Kind::Dict;
        c.dict = std::move(d);
        return c;
    }
    // The maker input that a to_dict value stands for.
    static Content from_dict_value(const DictValue& v);
};

using Attrib = std::vector<std::pair<std::string, std::string>>;

class ElementMaker {
public:
    // No namespaces: tags stay as given.
    ElementMaker() = default;
    // One default namespace.
    explicit ElementMaker(std::string default_namespace);
    // A namespace table and the keys used: the first names the default
    // namespace, the others are declared with their prefixes. KeyError for a
    // key that the table lacks.
    ElementMaker(NsMap table, const std::vector<std::string>& keys);

    Element operator()(std::string_view tag, std::vector<Content> children = {},
                       const Attrib& attrib = {});

    // "prefix:name" / "prefix__name" to "{uri}name"; ValueError
    // "Unknown namespace \"prefix\"" when no table holds the prefix.
    std::string normalize_ns(std::string_view name);
    const NsMap& prefix_map() const { return nsmap_; }

private:
    void convert(const Content& c, std::vector<Content>& out);
    void flatten(const Content& c, std::vector<Content>& out);
    std::optional<NsMap> table_;
    bool has_map_ = false;
    std::optional<std::string> default_ns_;
    NsMap nsmap_;
};

}  // namespace zelvo::xml
