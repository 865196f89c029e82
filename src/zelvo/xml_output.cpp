// Serialisation of the layer's trees: render, canonical form, indenting.
#include <libxml/c14n.h>
#include <libxml/encoding.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include "zelvo/xml_internal.hpp"

namespace zelvo::xml {

namespace {

int write_to_string(void* context, const char* buffer, int len) {
    static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(len));
    return len;
}

int close_nothing(void*) { return 0; }

struct OutputBuffer {
    std::string data;
    xmlOutputBufferPtr buf = nullptr;
    explicit OutputBuffer(xmlCharEncodingHandlerPtr handler) {
        own_libxml2_messages();
        buf = xmlOutputBufferCreateIO(write_to_string, close_nothing, &data, handler);
        if (!buf) throw std::bad_alloc();
    }
    // Flushes and closes; returns false when the output failed.
    bool finish() {
        int rc = xmlOutputBufferClose(buf);
        buf = nullptr;
        return rc >= 0;
    }
    ~OutputBuffer() {
        if (buf) xmlOutputBufferClose(buf);
    }
};

// Adds to `node` the declarations in scope from its ancestors that it does
// not make itself (nearest first) and removes them again when done.
class ScopeDeclarations {
public:
    explicit ScopeDeclarations(xmlNodePtr node) : node_(node) {
        xmlNsPtr last = nullptr;
        for (xmlNsPtr d = node->nsDef; d; d = d->next) last = d;
        last_own_ = last;
        for (xmlNodePtr p = node->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
            for (xmlNsPtr d = p->nsDef; d; d = d->next)
                xmlNewNs(node, d->href, d->prefix);  // skipped when the prefix is declared already
    }
    ~ScopeDeclarations() {
        xmlNsPtr extra;
        if (last_own_) {
            extra = last_own_->next;
            last_own_->next = nullptr;
        } else {
            extra = node_->nsDef;
            node_->nsDef = nullptr;
        }
        if (extra) xmlFreeNsList(extra);
    }

private:
    xmlNodePtr node_;
    xmlNsPtr last_own_ = nullptr;
};

// Canonical bytes without the empty default-namespace undeclarations
// (` xmlns=""`) of start tags. Text and attribute values stay untouched:
// in canonical form "<" only opens markup, and comments and processing
// instructions are copied as they are.
std::string drop_empty_default_ns(const std::string& in) {
    static const std::string needle = " xmlns=\"\"";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c != '<') {
            out += c;
            ++i;
            continue;
        }
        if (in.compare(i, 4, "<!--") == 0) {
            size_t e = in.find("-->", i + 4);
            e = e == std::string::npos ? in.size() : e + 3;
            out.append(in, i, e - i);
            i = e;
            continue;
        }
        if (in.compare(i, 2, "<?") == 0) {
            size_t e = in.find("?>", i + 2);
            e = e == std::string::npos ? in.size() : e + 2;
            out.append(in, i, e - i);
            i = e;
            continue;
        }
        if (in.compare(i, 2, "</") == 0) {
            size_t e = in.find('>', i);
            e = e == std::string::npos ? in.size() : e + 1;
            out.append(in, i, e - i);
            i = e;
            continue;
        }
        // A start tag: copy up to its ">", skipping quoted values.
        out += '<';
        ++i;
        while (i < in.size()) {
            char d = in[i];
            if (d == '"') {
                size_t e = in.find('"', i + 1);
                e = e == std::string::npos ? in.size() : e + 1;
                out.append(in, i, e - i);
                i = e;
                continue;
            }
            if (d == ' ' && in.compare(i, needle.size(), needle) == 0) {
                i += needle.size();
                continue;
            }
            out += d;
            ++i;
            if (d == '>') break;
        }
    }
    return out;
}

// Entity references are kept unexpanded by the parser; the canonicaliser
// cannot write them, so they are refused before it runs.
void refuse_entity_refs(xmlNodePtr top) {
    for (xmlNodePtr c = top->children; c; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE) throw ValueError("C14N failed: unexpanded entity reference &" + xstr(c->name) + ";");
        if (c->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = c->properties; a; a = a->next)
                for (xmlNodePtr v = a->children; v; v = v->next)
                    if (v->type == XML_ENTITY_REF_NODE)
                        throw ValueError("C14N failed: unexpanded entity reference &" + xstr(v->name) + ";");
            refuse_entity_refs(c);
        }
    }
}

std::string canonicalize(xmlDocPtr doc, bool exclusive, bool with_comments) {
    refuse_entity_refs(reinterpret_cast<xmlNodePtr>(doc));
    OutputBuffer out(nullptr);
    int rc = xmlC14NDocSaveTo(doc, nullptr, exclusive ? XML_C14N_EXCLUSIVE_1_0 : XML_C14N_1_0, nullptr,
                              with_comments ? 1 : 0, out.buf);
    bool ok = out.finish();
    if (rc < 0 || !ok) throw ValueError("C14N failed");
    return drop_empty_default_ns(out.data);
}

// A temporary document whose root is a shallow copy of `node` carrying the
// namespace declarations in scope and whose children are borrowed from it.
class FakeRoot {
public:
    explicit FakeRoot(xmlNodePtr node) : node_(node) {
        doc_ = xmlNewDoc(node->doc && node->doc->version ? node->doc->version : BAD_CAST "1.0");
        if (!doc_) throw std::bad_alloc();
        copy_ = xmlDocCopyNode(node, doc_, 2);  // attributes and namespaces, no children
        if (!copy_) {
            xmlFreeDoc(doc_);
            throw std::bad_alloc();
        }
        xmlDocSetRootElement(doc_, copy_);
        for (xmlNodePtr p = node->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
            for (xmlNsPtr d = p->nsDef; d; d = d->next) xmlNewNs(copy_, d->href, d->prefix);
        // The copy's names refer to its own declarations where it has them.
        if (node->ns) {
            xmlNsPtr own = xmlSearchNs(doc_, copy_, node->ns->prefix);
            if (own && xmlStrEqual(own->href, node->ns->href)) copy_->ns = own;
        }
        copy_->children = node->children;
        copy_->last = node->last;
        for (xmlNodePtr c = copy_->children; c; c = c->next) c->parent = copy_;
    }
    ~FakeRoot() {
        for (xmlNodePtr c = node_->children; c; c = c->next) c->parent = node_;
        copy_->children = nullptr;
        copy_->last = nullptr;
        xmlFreeDoc(doc_);
    }
    xmlDocPtr doc() const { return doc_; }

private:
    xmlNodePtr node_;
    xmlDocPtr doc_ = nullptr;
    xmlNodePtr copy_ = nullptr;
};

}  // namespace

std::string Element::render(std::string_view encoding, bool xml_declaration, std::size_t reserve) const {
    // Serialised as UTF-8 by libxml2, then encoded: a character that the
    // encoding cannot hold becomes a character reference.
    std::string enc(encoding);
    bool utf8 = is_utf8_name(enc);
    if (!utf8) encode_utf8("", enc, true);  // LookupError before any work
    OutputBuffer out(nullptr);
    out.data.reserve(reserve);
    if (xml_declaration) {
        std::string version = node_->doc && node_->doc->version ? xstr(node_->doc->version) : "1.0";
        std::string decl = "<?xml version='" + version + "' encoding='" + enc + "'?>\n";
        xmlOutputBufferWrite(out.buf, static_cast<int>(decl.size()), decl.c_str());
    }
    {
        // Attribute values are written as UTF-8 (not as character
        // references) when the document names an encoding.
        struct DocEncoding {
            xmlDocPtr doc;
            bool set = false;
            explicit DocEncoding(xmlDocPtr d) : doc(d) {
                if (doc && !doc->encoding) {
                    doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
                    set = true;
                }
            }
            ~DocEncoding() {
                if (set) {
                    xmlFree(const_cast<xmlChar*>(doc->encoding));
                    doc->encoding = nullptr;
                }
            }
        } doc_encoding(node_->doc);
        ScopeDeclarations scope(node_);
        xmlNodeDumpOutput(out.buf, node_->doc, node_, 0, 0, "UTF-8");
    }
    for (xmlNodePtr t = node_->next; is_text_node(t); t = t->next)
        xmlNodeDumpOutput(out.buf, node_->doc, t, 0, 0, "UTF-8");
    if (!out.finish()) throw ValueError("serialisation failed");
    if (utf8) return std::move(out.data);
    return encode_utf8(out.data, enc, true);
}

std::string Element::c14n(bool exclusive, bool with_comments) const {
    FakeRoot fake(node_);
    return canonicalize(fake.doc(), exclusive, with_comments);
}

std::string Document::c14n(bool exclusive, bool with_comments) const {
    return canonicalize(doc_, exclusive, with_comments);
}

void prettify_xml(Element& elem, int level) {
    // Children: elements, comments and processing instructions.
    xmlNodePtr node = elem.node();
    std::string indent(static_cast<size_t>(level) * 2 + 1, ' ');
    indent[0] = '\n';
    std::vector<xmlNodePtr> kids;
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE || c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE) kids.push_back(c);
    auto wrap = [&](xmlNodePtr n) { return Access::wrap(elem, n); };
    auto tail_of = [](xmlNodePtr n) { return collect_text(n->next); };
    auto set_tail = [&](xmlNodePtr n, const std::string& v) {
        if (n->type == XML_ELEMENT_NODE) {
            wrap(n).set_tail(v);
        } else {
            // Comment or processing instruction: replace the text after it.
            while (is_text_node(n->next)) {
                xmlNodePtr t = n->next;
                xmlUnlinkNode(t);
                xmlFreeNode(t);
            }
            xmlNodePtr t = new_text_node(n->doc, v);
            xmlAddNextSibling(n, t);
        }
    };
    if (!kids.empty()) {
        if (is_blank(elem.text())) elem.set_text(indent + "  ");
        if (is_blank(elem.tail())) elem.set_tail(indent);
        for (xmlNodePtr k : kids) {
            if (k->type == XML_ELEMENT_NODE) {
                Element child = wrap(k);
                prettify_xml(child, level + 1);
            } else if (level + 1 != 0 && is_blank(tail_of(k))) {
                set_tail(k, indent + "  ");
            }
        }
        xmlNodePtr last = kids.back();
        if (is_blank(tail_of(last))) set_tail(last, indent);
    } else if (level != 0 && is_blank(elem.tail())) {
        elem.set_tail(indent);
    }
}

}  // namespace zelvo::xml
