// Internals shared by the files of the XML element layer.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/xml.hpp"

namespace zelvo::xml {

// Owns libxml2 documents. When two trees are joined, the owner of the tree
// that was attached hands its documents to the other owner and forwards to
// it, so old handles keep the joined tree alive. Forwarding only ever points
// from an emptied owner to a live one: no cycles.
struct Forest {
    std::vector<xmlDocPtr> docs;
    std::shared_ptr<Forest> forward;
    Forest() = default;
    Forest(const Forest&) = delete;
    Forest& operator=(const Forest&) = delete;
    ~Forest();
};

std::shared_ptr<Forest> root_of(std::shared_ptr<Forest> f);
void join(const std::shared_ptr<Forest>& from, const std::shared_ptr<Forest>& into);
std::shared_ptr<Forest> new_forest(xmlDocPtr doc);

struct Access {
    static Element wrap(const Element& relative, xmlNodePtr node);
    static Element wrap(const std::shared_ptr<Forest>& owner, xmlNodePtr node);
    static std::shared_ptr<Forest> owner(const Element& e);
};

// libxml2's messages: a parse's own go to its context's handler (and become
// its SyntaxError); what libxml2 reports without a context (encoding and I/O
// errors, canonicalisation, output) goes to handlers of the layer that drop
// it, since every such failure also fails the call, which raises. Nothing is
// printed. libxml2 keeps these handlers per thread: this sets them for the
// calling thread (and as the default of threads libxml2 meets later) and
// initialises libxml2 once; every entry into libxml2 calls it first.
void own_libxml2_messages();

std::string xstr(const xmlChar* s);
// "{uri}local"
inline std::string clark(std::string_view uri, std::string_view local) {
    std::string out;
    out.reserve(uri.size() + local.size() + 2);
    out.push_back('{');
    out.append(uri);
    out.push_back('}');
    out.append(local);
    return out;
}
const xmlChar* X(const std::string& s);
bool is_text_node(xmlNodePtr n);
// A new text node of `doc` holding `value` (libxml2 takes its length as an
// int: a longer text is refused).
xmlNodePtr new_text_node(xmlDocPtr doc, std::string_view value);
bool is_element(xmlNodePtr n);
std::pair<std::string, std::string> split_tag(std::string_view tag);
std::string node_tag(xmlNodePtr n);
std::string node_uri(xmlNodePtr n);
std::string node_local(const xmlChar* name);
bool is_py_space(long cp);
bool is_blank(const std::optional<std::string>& s);
void check_xml_text(std::string_view s);
void check_name(std::string_view local, const char* what);
xmlNsPtr ns_for(xmlNodePtr node, xmlNodePtr declare_on, const std::string& href, bool attribute,
                const xmlChar* preferred_prefix);
void reconcile(xmlNodePtr top);
// Moves a detached subtree into `doc`, keeping its strings valid there.
void move_to_doc(xmlNodePtr top, xmlDocPtr doc);

// One element's dictionary form in the making: child values are added as
// they are made, the text run before the first child as it is read; the
// attributes and the text join when the element is finished.
struct DictFrame {
    DictBuilder::Value dict = nullptr;  // made with the first entry
    std::string text;                   // the text run before the first child
    bool run_open = true;               // still reading that run
    std::string key;                    // scratch for "@name" keys
    std::string value;                  // scratch for attribute values
    void reset() {
        dict = nullptr;
        text.clear();
        run_open = true;
    }
};
// Adds a child element's value (taken over, also on failure).
void dict_add_child(DictBuilder& b, DictFrame& f, std::string_view key, DictBuilder::Value value);
// The element's value from its frame and its attributes; the frame's
// dictionary passes into the result (the frame is reset).
DictBuilder::Value dict_finish(DictBuilder& b, DictFrame& f, xmlNodePtr node, bool consistent);
// {local name of node: value}, taking over `value`.
DictBuilder::Value dict_outer(DictBuilder& b, xmlNodePtr node, DictBuilder::Value value);

// Limits of a parse that keep its time linear in the document's size (no
// real document comes near them). Beyond them a parse fails with
// SyntaxError.
inline constexpr size_t kMaxAttributes = 256;             // per start tag
inline constexpr size_t kMaxNamespaceDeclarations = 256;  // per start tag
inline constexpr size_t kMaxAttributeDefaults = 16;       // default values one element gets from a DTD
inline constexpr size_t kMaxNames = 100000;               // distinct names in a document's dictionary

// A limit reached: the message, where (1-based line and column of the start
// tag's "<") and, for a start tag, the offset in bytes just after its name
// (a parse reads the document up to there).
struct LimitHit {
    size_t offset = 0;
    int line = 0;
    int column = 0;
    std::string message;
};
// The first start tag of a document (raw bytes in any encoding libxml2
// reads, or UTF-8 text) with more attributes or namespace declarations
// than the limits allow.
// With `xml_id`, also notes whether any start tag (up to the one returned)
// has an xml:id attribute.
// A document in an encoding the byte scan cannot read (EBCDIC, UTF-7, ...)
// is converted and scanned `chunk` UTF-16 units at a time, so the scan
// holds a few hundred KiB whatever the document's size (tests make the
// chunk small to put its ends everywhere).
inline constexpr size_t kScanChunk = size_t(1) << 16;
std::optional<LimitHit> scan_start_tags(std::string_view data, bool* xml_id = nullptr, size_t chunk = kScanChunk);

// UTF-8 text in another encoding (ICU converters, names matched loosely).
// LookupError for an unknown encoding; a character the encoding cannot
// hold becomes a decimal character reference with `xml_char_refs`, and is
// a ValueError otherwise.
std::string encode_utf8(std::string_view utf8, const std::string& encoding, bool xml_char_refs);

}  // namespace zelvo::xml
