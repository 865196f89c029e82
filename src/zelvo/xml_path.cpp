// The layer's path language: namespace-agnostic find/findall over libxml2
// trees, and XPath through libxml2.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <functional>

#include "zelvo/xml_internal.hpp"

namespace zelvo::xml {

namespace {

// Answers path queries on libxml2 trees by three routes. find and findall first let PlainPath
// parse the path and walk the tree directly; any other path goes through prepare_path, which turns
// bare names into any-namespace tests, and then select, which tokenizes it and applies one step
// after another to a list of nodes. Bracketed conditions are compiled by predicate into filters on
// that list. Element::xpath bypasses all this and gives its expression to libxml2. Path errors
// leave through syntax, and matches are wrapped as Elements that carry owner().
[[noreturn]] void syntax(const std::string& message) { throw CustomError(syntax_error_class, message); }

// One of the two fields is filled and the other left empty, so an empty op is how later code
// recognises a name. "@Ccy='EUR'" becomes op "@", name "Ccy", op "=", op "'EUR'" with its quotes
// kept.
struct Token {
    std::string op;    // operator or quoted literal; empty for a name
    std::string name;  // a name token
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Characters such as '.', '*', ':' and '{' do not end a name that has begun, so "a.b", "p:x" and
// "{*}x" each stay one token.
bool is_name_char(char c) {
    switch (c) {
        case '/': case '[': case ']': case '(': case ')': case '@': case '!': case '=':
            return false;
        default:
            return !is_space(c);
    }
}

// Tokens as the element path tokenizer reads them; prefixed names are
// resolved through `namespaces` (the default namespace, a nullopt key,
// applies to plain element names).
std::vector<Token> tokenize(std::string_view p, const NsMap& namespaces) {
    std::optional<std::string> default_ns;
    for (auto& [k, v] : namespaces)
        if (!k || k->empty()) default_ns = v;
    std::vector<Token> out;
    // True just after "@", so that the default namespace is not applied to an attribute's name.
    // Spaces in between leave it as it is.
    bool attribute = false;
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '\'' || c == '"') {
            // A literal runs to the next quote of the same kind, so the other kind may occur
            // inside it. There is no escape character.
            size_t e = p.find(c, i + 1);
            if (e == std::string_view::npos) syntax("invalid path");
            out.push_back({std::string(p.substr(i, e - i + 1)), {}});
            i = e + 1;
        } else if (p.substr(i, 2) == "::" || p.substr(i, 2) == "//" || p.substr(i, 2) == ".." ||
                   p.substr(i, 2) == "()" || p.substr(i, 2) == "!=") {
            // Pairs are tried before single characters; otherwise "//" would come out as two "/"
            // tokens and select could not see a descendant step.
            out.push_back({std::string(p.substr(i, 2)), {}});
            i += 2;
        } else if (std::string_view("/.*:[]()@=").find(c) != std::string_view::npos) {
            out.push_back({std::string(1, c), {}});
            i += 1;
        } else if (is_space(c)) {
            ++i;
            continue;
        } else {
            size_t start = i;
            if (c == '{') {
                // The braces are skipped as a whole, because a URI may hold characters such as '/'
                // or '=' that would otherwise end the name.
                size_t e = p.find('}', i + 1);
                if (e != std::string_view::npos && e > i + 1) i = e + 1;
            }
            while (i < p.size() && is_name_char(p[i])) ++i;
            // A '!' without a following '=' ends up here: it is no operator by itself and cannot
            // start a name, so nothing was consumed.
            if (i == start) syntax("invalid path");
            std::string name(p.substr(start, i - start));
            // Names already written with braces carry their namespace and skip both the prefix
            // lookup and the default. Otherwise the first colon splits the name: "p:a:b" has
            // prefix "p" and local part "a:b".
            if (name[0] != '{') {
                size_t colon = name.find(':');
                if (colon != std::string::npos) {
                    std::string prefix = name.substr(0, colon);
                    const std::string* uri = nullptr;
                    for (auto& [k, v] : namespaces)
                        if (k && *k == prefix) uri = &v;
                    if (!uri) syntax("prefix '" + prefix + "' not found in prefix map");
                    name = clark(*uri, name.substr(colon + 1));
                } else if (default_ns && !attribute) {
                    name = clark(*default_ns, name);
                }
            }
            out.push_back({{}, std::move(name)});
            attribute = false;
            continue;
        }
        // The branches that reach this line have just pushed a token, so out is not empty; the
        // space and name branches continue before it.
        attribute = out.back().op == "@";
    }
    return out;
}

// A tag test: "*", "{*}*", "{*}local", "{}local", "{uri}local", "{uri}*", "local".
struct TagTest {
    bool any_ns = false;
    bool any_local = false;
    std::string uri;
    std::string local;

    // "{*}Amt" gives uri "*" and hence any_ns. "Amt" and "{}Amt" both leave uri empty and so test
    // alike. A brace that is never closed makes the whole tag the local name.
    explicit TagTest(const std::string& tag) {
        if (tag == "*") { any_ns = true; any_local = true; return; }
        if (!tag.empty() && tag[0] == '{') {
            size_t close = tag.find('}');
            if (close != std::string::npos) {
                uri = tag.substr(1, close - 1);
                local = tag.substr(close + 1);
                any_ns = uri == "*";
            } else {
                local = tag;
            }
        } else {
            local = tag;
        }
        any_local = local == "*";
    }
    bool matches(xmlNodePtr n) const {
        // Child lists also hold text, comments and other nodes; they are turned away before name
        // or namespace is looked at.
        if (n->type != XML_ELEMENT_NODE) return false;
        if (!any_local && view(n->name) != local) return false;
        return any_ns || view(n->ns ? n->ns->href : nullptr) == uri;
    }
};

using List = std::vector<xmlNodePtr>;
using Selector = std::function<List(const List&)>;

// The element `top` itself is not tested. Keeping no stack means that deeply nested input costs no
// extra memory here.
void descendants(xmlNodePtr top, const TagTest& t, List& out) {
    // Iterative pre-order walk below `top`.
    xmlNodePtr cur = top->children;
    while (cur) {
        if (cur->type == XML_ELEMENT_NODE) {
            if (t.matches(cur)) out.push_back(cur);
            if (cur->children) {
                cur = cur->children;
                continue;
            }
        }
        // Climbs until a node has a following sibling. Stopping at `top` matters: without it the
        // walk would go on into the siblings of `top` and leave the subtree.
        while (cur && !cur->next) {
            cur = cur->parent;
            if (cur == top) cur = nullptr;
        }
        if (cur) cur = cur->next;
    }
}

// Joins text at all depths in document order, so <a>x<b>y</b>z</a> gives "xyz". Comments and
// processing instructions add nothing.
std::string all_text(xmlNodePtr n) {
    std::string out;
    for (xmlNodePtr c = n->children; c; c = c->next) {
        if (is_text_node(c)) out += xstr(c->content);
        else if (c->type == XML_ELEMENT_NODE) out += all_text(c);
    }
    return out;
}

// Needs a token that is_quoted accepts: tokenize guarantees both quotes, so the length is at least
// 2.
std::string unquote(const std::string& s) { return s.substr(1, s.size() - 2); }

bool is_quoted(const Token& t) { return !t.op.empty() && (t.op[0] == '\'' || t.op[0] == '"'); }

bool is_integer(const std::string& s) {
    // Nine characters at most keep the value within a 32-bit long, so std::stol cannot overflow. A
    // longer run of digits is treated as a tag name.
    if (s.empty() || s.size() > 9) return false;
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Returns a filter that keeps its own copies of keys and values, so it does not depend on `toks`
// after the call. Filters preserve the order of the incoming list.
Selector predicate(const std::vector<Token>& toks) {
    // Signature of the predicate's tokens, as the element path language
    // classifies them.
    auto name_or = [](const Token& t) { return t.op.empty() ? std::string("-") : t.op; };
    std::string sig;
    // Names become "-" and literals "'", so [@Ccy='EUR'] has the signature "@-='". A hyphen cannot
    // be an operator token, so "-" stands for a name without ambiguity.
    for (auto& t : toks) sig += is_quoted(t) ? std::string("'") : name_or(t);
    if (sig == "@-") {
        std::string key = toks[1].name;
        return [key](const List& in) {
            List out;
            // The wrapper has no owning Forest; it lives just for this attribute lookup and must
            // not be kept or returned.
            for (xmlNodePtr e : in)
                if (Access::wrap(std::shared_ptr<Forest>(), e).get(key)) out.push_back(e);
            return out;
        };
    }
    if ((sig == "@-='" || sig == "@-!='")) {
        std::string key = toks[1].name, value = unquote(toks.back().op);
        bool eq = sig == "@-='";
        return [key, value, eq](const List& in) {
            List out;
            for (xmlNodePtr e : in) {
                auto v = Access::wrap(std::shared_ptr<Forest>(), e).get(key);
                // Comparing with eq serves both operators. An element without the attribute is
                // dropped either way, so [@Ccy!='EUR'] does not select one that has no Ccy.
                if (v && ((*v == value) == eq)) out.push_back(e);
            }
            return out;
        };
    }
    // Integers are left for the position branch below, which shares the signature "-".
    if (sig == "-" && !is_integer(toks[0].name)) {
        TagTest t(toks[0].name);
        return [t](const List& in) {
            List out;
            // The break after the first matching child keeps an element from being listed twice
            // when it has several.
            for (xmlNodePtr e : in)
                for (xmlNodePtr c = e->children; c; c = c->next)
                    if (t.matches(c)) { out.push_back(e); break; }
            return out;
        };
    }
    if (sig == "-='" || sig == "-!='" || sig == ".='" || sig == ".!='") {
        bool self = toks[0].op == ".";
        bool eq = sig.find("!=") == std::string::npos;
        std::string value = unquote(toks.back().op);
        // Stays empty for ".", where no child is tested; the filter dereferences it just in the
        // child case.
        std::optional<TagTest> t;
        if (!self) t.emplace(toks[0].name);
        return [t, value, eq, self](const List& in) {
            List out;
            for (xmlNodePtr e : in) {
                if (self) {
                    if ((all_text(e) == value) == eq) out.push_back(e);
                    continue;
                }
                // One fitting child is enough, also for "!=": with Amt children "1" and "2",
                // [Amt!='1'] keeps the element because of the second. An element without such a
                // child is dropped.
                for (xmlNodePtr c = e->children; c; c = c->next)
                    if (t->matches(c) && ((all_text(c) == value) == eq)) { out.push_back(e); break; }
            }
            return out;
        };
    }
    if (sig == "-" || sig == "-()" || sig == "-()-") {
        // Zero-based from the front, or negative from the end: [2] gives 1, [last()] gives -1 and
        // [last()-1] gives -2.
        long index = 0;
        if (sig == "-") {
            index = std::stol(toks[0].name) - 1;
            if (index < 0) syntax("XPath position >= 1 expected");
        } else {
            if (toks[0].name != "last") syntax("unsupported function");
            if (sig == "-()-") {
                // The tokenizer delivers "-1" as one name, sign included. Writing "last() - 1"
                // with spaces yields two names and is refused as an invalid predicate.
                if (!is_integer(toks[2].name) || toks[2].name[0] != '-') syntax("unsupported expression");
                index = std::stol(toks[2].name) - 1;
            } else {
                index = -1;
            }
            if (index >= 0) syntax("XPath offset from last() must be negative");
        }
        return [index](const List& in) {
            List out;
            for (xmlNodePtr e : in) {
                // The root element's parent is the document, so a position predicate does not keep
                // it, not even [1].
                xmlNodePtr parent = e->parent;
                if (!parent || parent->type != XML_ELEMENT_NODE) continue;
                // Positions count siblings of the same name and namespace under the parent, not
                // entries of the incoming list. An earlier predicate therefore does not renumber:
                // a[@x][2] needs the second "a" to have x.
                List same;
                std::string_view local = view(e->name), uri = view(e->ns ? e->ns->href : nullptr);
                for (xmlNodePtr c = parent->children; c; c = c->next)
                    if (c->type == XML_ELEMENT_NODE && same_name(c, local, uri)) same.push_back(c);
                // With three siblings, last()-1 gives -2 + 3 = 1, the second. With one it gives
                // -1, and the range check below drops the element.
                long k = index < 0 ? index + static_cast<long>(same.size()) : index;
                if (k >= 0 && static_cast<size_t>(k) < same.size() && same[static_cast<size_t>(k)] == e)
                    out.push_back(e);
            }
            return out;
        };
    }
    syntax("invalid predicate");
}

List select(xmlNodePtr start, std::string_view path_in, const NsMap& namespaces) {
    std::string path(path_in);
    if (path.empty()) syntax("empty path");
    if (path.back() == '/') path += "*";
    std::vector<Token> toks = tokenize(path, namespaces);
    // A path of nothing but spaces is not empty but yields no tokens; toks[0] below relies on this
    // check.
    if (toks.empty()) syntax("invalid path");
    if (toks[0].op == "/") syntax("cannot use absolute path on element");
    List current{start};
    size_t i = 0;
    while (true) {
        if (i >= toks.size()) syntax("invalid path");
        const Token& t = toks[i++];
        List next;
        if (t.op.empty() || t.op == "*") {
            TagTest test(t.op.empty() ? t.name : std::string("*"));
            // Matches are gathered parent by parent, which gives the depth-first order that
            // PlainPath reproduces.
            for (xmlNodePtr e : current)
                for (xmlNodePtr c = e->children; c; c = c->next)
                    if (test.matches(c)) next.push_back(c);
        } else if (t.op == ".") {
            next = current;
        } else if (t.op == "..") {
            for (xmlNodePtr e : current)
                if (e->parent && e->parent->type == XML_ELEMENT_NODE) next.push_back(e->parent);
        } else if (t.op == "//") {
            if (i >= toks.size()) syntax("invalid path");
            // "//" takes the following token as part of the same step, and that must be a name or
            // "*".
            const Token& n = toks[i++];
            if (!(n.op.empty() || n.op == "*")) syntax("invalid descendant");
            TagTest test(n.op.empty() ? n.name : std::string("*"));
            for (xmlNodePtr e : current) descendants(e, test, next);
        } else if (t.op == "[") {
            // Stops at the first "]" token. A "]" inside quotes belongs to its literal and does
            // not end the predicate.
            std::vector<Token> inner;
            while (i < toks.size() && toks[i].op != "]") inner.push_back(toks[i++]);
            if (i >= toks.size()) syntax("invalid path");
            ++i;  // "]"
            if (inner.empty()) syntax("invalid predicate");
            // Filters the current nodes without moving to others, so several predicates in a row
            // narrow the same step.
            next = predicate(inner)(current);
        } else {
            syntax("invalid path");
        }
        current = std::move(next);
        if (i >= toks.size()) break;
        if (toks[i].op == "/") {
            ++i;
            // Reached by a path such as "a/ ", where the space hides the slash from the check that
            // appends "*".
            if (i >= toks.size()) syntax("invalid path");
        }
    }
    return current;
}

}  // namespace

// Bare names gain "{*}", so "Ntry/Amt" becomes "{*}Ntry/{*}Amt" and the map's default namespace no
// longer affects them. Steps with a colon or a leading brace keep the namespace they state. Names
// inside a predicate are not rewritten: "Ntry[Amt]" becomes "{*}Ntry[Amt]".
std::string Element::prepare_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view step = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (step == "*") out += "./";
        else if (step.empty() || step == "." || step.find(':') != std::string_view::npos || step[0] == '{')
            out += step;
        else
            out += "{*}" + std::string(step);
        // The slash is added back after the test, so empty steps survive: ".//Amt" becomes
        // ".//{*}Amt", and a trailing slash stays for select to expand.
        if (slash == std::string_view::npos) break;
        out += "/";
        start = slash + 1;
    }
    return out;
}

namespace {

// Paths of plain names ("Ntry/Amt", "./Refs/EndToEndId"), the common case,
// are answered without the general machinery: each name matches children
// of that local name in any namespace, "." stays in place. The order is the
// general one: by the position at each step in turn, i.e. depth first.
struct PlainPath {
    static constexpr size_t max_steps = 16;
    // Views into the caller's path, which must outlive this object.
    std::string_view steps[max_steps];
    size_t count = 0;

    // False when the path is not of that kind.
    bool read(std::string_view path) {
        // Expects a fresh object, since count is not reset. After false the steps may be partly
        // filled and must not be walked.
        if (path.empty()) return false;
        size_t start = 0;
        while (true) {
            size_t slash = path.find('/', start);
            std::string_view step = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - start);
            // Leading, trailing and double slashes produce an empty step and are left to select.
            if (step.empty()) return false;
            if (step != ".") {
                for (char ch : step) {
                    auto c = static_cast<unsigned char>(ch);
                    // Bytes from 0x80 up admit UTF-8 names. Dots, colons, braces, brackets and "*"
                    // are refused, which sends such paths to select.
                    bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '-';
                    if (!ok) return false;
                }
                // A seventeenth name is no error; the path just takes the general route. "." steps
                // are not stored and do not count.
                if (count == max_steps) return false;
                steps[count++] = step;
            }
            if (slash == std::string_view::npos) return true;
            start = slash + 1;
        }
    }

    // Calls `found` for each match in order; stops when it returns false.
    template <class F>
    bool walk(xmlNodePtr node, size_t k, F& found) const {
        // With no stored steps, as for ".", this reports the starting node itself.
        if (k == count) return found(node);
        // A false from `found` is passed up through every level and ends the whole walk. Recursion
        // goes no deeper than the number of steps.
        for (xmlNodePtr c = node->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && view(c->name) == steps[k] && !walk(c, k + 1, found)) return false;
        return true;
    }
};

}  // namespace

std::optional<Element> Element::find(std::string_view path, const NsMap& namespaces) const {
    // The namespace map is not consulted here; the general route would give these bare names "{*}"
    // and ignore it too.
    if (PlainPath plain; plain.read(path)) {
        xmlNodePtr first = nullptr;
        auto take_first = [&first](xmlNodePtr n) {
            first = n;
            // False ends the walk at the first match.
            return false;
        };
        plain.walk(node_, 0, take_first);
        if (!first) return std::nullopt;
        return Element(owner(), first);
    }
    // This route collects all matches before taking the first. An empty path also comes here and
    // is refused by select.
    List r = select(node_, prepare_path(path), namespaces);
    if (r.empty()) return std::nullopt;
    return Element(owner(), r.front());
}

std::vector<Element> Element::findall(std::string_view path, const NsMap& namespaces) const {
    if (PlainPath plain; plain.read(path)) {
        std::vector<Element> out;
        auto o = owner();
        auto collect = [&out, &o](xmlNodePtr n) {
            out.push_back(Element(o, n));
            return true;
        };
        plain.walk(node_, 0, collect);
        return out;
    }
    List r = select(node_, prepare_path(path), namespaces);
    std::vector<Element> out;
    out.reserve(r.size());
    auto o = owner();
    for (xmlNodePtr n : r) out.push_back(Element(o, n));
    return out;
}

namespace {

// Keeps the first message and ignores later ones, without its trailing newlines. `data` is the
// string set as userData in Element::xpath.
void xpath_error(void* data, xmlErrorPtr err) {
    auto* first = static_cast<std::string*>(data);
    if (first->empty() && err && err->message) {
        *first = err->message;
        while (!first->empty() && first->back() == '\n') first->pop_back();
    }
}

}  // namespace

std::vector<Element> Element::xpath(std::string_view expression, const NsMap& namespaces) const {
    own_libxml2_messages();
    // Declared before the context, which holds a pointer to it, so that it is destroyed after the
    // context is freed.
    std::string message;
    xmlXPathContextPtr ctx = xmlXPathNewContext(node_->doc);
    if (!ctx) throw std::bad_alloc();
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> guard(ctx, &xmlXPathFreeContext);
    ctx->error = xpath_error;
    ctx->userData = &message;
    // Relative expressions start from this element, while absolute ones start from its document.
    ctx->node = node_;
    // XPath 1.0 has no default namespace, so an entry without a prefix is skipped. Unlike in find,
    // an unprefixed name matches just elements in no namespace.
    for (auto& [k, v] : namespaces)
        if (k) xmlXPathRegisterNs(ctx, X(*k), X(v));
    // libxml2 needs a NUL-terminated string, which a string_view does not promise.
    std::string expr(expression);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(X(expr), ctx);
    if (!res) throw ValueError(message.empty() ? std::string("Invalid expression") : message);
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> rguard(res, &xmlXPathFreeObject);
    std::vector<Element> out;
    // Numbers, strings and booleans give an empty result, so "count(a)" returns no elements. An
    // empty node set may have a null nodesetval.
    if (res->type == XPATH_NODESET && res->nodesetval) {
        auto o = owner();
        for (int k = 0; k < res->nodesetval->nodeNr; ++k) {
            xmlNodePtr n = res->nodesetval->nodeTab[k];
            // Attributes and text nodes are left out, so "@Ccy" returns nothing. Namespace entries
            // in the set are really xmlNs structures, so the type must be checked before other
            // fields are used.
            if (n && n->type == XML_ELEMENT_NODE) out.push_back(Element(o, n));
        }
    }
    return out;
}

}  // namespace zelvo::xml
