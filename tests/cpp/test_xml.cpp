/*
 * Exercises the XML layer: path lookup, editing and moving elements, parsing with its refusals and
 * limits, output and canonical form, the element maker, the dictionary form, navigation through
 * absent elements and reading record by record. Most tests are tables of an input and the text
 * expected from it, compared through render, c14n, repr or the texts helper. Where two routes must
 * agree, one is the yardstick for the other: plain paths against their "{*}" form, parse_to_dict
 * against to_dict, record reading against parse, canonical bytes against xmllint. Refusals go
 * through expect_syntax_error, or expect_both_refuse for the tree and dictionary parse together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <sstream>

#include "zelvo/xml.hpp"
#include "zelvo/xml_internal.hpp"

using namespace zelvo;
using namespace zelvo::xml;

namespace {

// Several tests share this document and count on its details. ReturnCode stands in the header and
// in the body, three Cube elements are nested in a namespace of their own, xmlns="" puts Plain and
// its OrderID in no namespace, and the middle Amt has no Ccy. Adding an element or attribute here
// can change the expected lists of the path tests.
const char* kResponse = R"(<?xml version="1.0" encoding="UTF-8"?>
<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:x="urn:x" Version="H004">
  <header authenticate="true">
    <static><TransactionID>T1</TransactionID></static>
    <mutable><OrderID>A1</OrderID><ReturnCode>000000</ReturnCode></mutable>
  </header>
  <body>
    <ReturnCode authenticate="true">091002</ReturnCode>
    <x:Cube><x:Cube time="2026-12-11"><x:Cube currency="USD" rate="1.05"/><x:Cube currency="JPY" rate="160"/></x:Cube></x:Cube>
    <Plain xmlns=""><OrderID>P9</OrderID></Plain>
    <Amt Ccy="EUR">1.00</Amt><Amt>2.00</Amt><Amt Ccy="CHF">3.00</Amt>
  </body>
</ebicsResponse>)";

// Binary mode matters for the encoding and canonical form tests, where a changed line end would
// alter the result. An unreadable file gives an empty string, which parse refuses as an empty
// document.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string data_path(const std::string& name) { return std::string(ZELVO_TEST_DATA) + "/xml/" + name; }

// stdout of a command; nullopt when it cannot run.
std::optional<std::string> run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // popen succeeds even when the shell cannot find the command, so that case shows up only in
    // the exit status. Output gathered before a failing exit is thrown away with it, which keeps
    // half a result from being compared.
    int rc = pclose(p);
    if (rc != 0) return std::nullopt;
    return out;
}

// Names the elements in order, with "=text" where there is a usable text and otherwise "=currency"
// where that attribute exists. A text with a line break counts as indentation and is left out, so
// header appears by name alone while a rate appears as "Cube=USD".
std::string texts(const std::vector<Element>& v) {
    std::string out;
    for (auto& e : v) {
        if (!out.empty()) out += ",";
        out += e.local_name();
        if (auto t = e.text(); t && !t->empty() && t->find('\n') == std::string::npos) out += "=" + *t;
        else if (auto c = e.get("currency")) out += "=" + *c;
    }
    return out;
}

// The empty default fragment is found in any message, so calls without one check the error class
// alone. A call that raises nothing records a failure and lets the test go on.
void expect_syntax_error(const std::function<void()>& f, const std::string& fragment = "") {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Custom);
        EXPECT_EQ(e.custom(), syntax_error_class);
        EXPECT_NE(e.message().find(fragment), std::string::npos) << e.message();
    }
}

// ---------------------------------------------------------------------------
// Paths

TEST(XmlPath, PreparedPaths) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"Cube/Cube", "{*}Cube/{*}Cube"},
        {"header/mutable/ReturnCode", "{*}header/{*}mutable/{*}ReturnCode"},
        {"*/OrderID", ".//{*}OrderID"},
        {"*", "./"},
        {".", "."},
        {"..", "{*}.."},
        {"p:Cube/{urn:x}Cube", "p:Cube/{urn:x}Cube"},
        {"Amt[@Ccy]", "{*}Amt[@Ccy]"},
        {"/Cube", "/{*}Cube"},
        {"*/*", ".//./"},
    };
    for (auto& c : cases) EXPECT_EQ(Element::prepare_path(c.in), c.out) << c.in;
}

TEST(XmlPath, FindAndFindallTable) {
    Element root = XML(kResponse);
    NsMap ns{{"x", "urn:x"}, {"h", "urn:org:ebics:H004"}};
    // Names inside brackets are not prepared, which is why mutable[ReturnCode] finds nothing and
    // mutable[{*}ReturnCode] does; Plain[OrderID='P9'] works because that child has no namespace.
    // ".." finds nothing since preparation makes it an element name, and "{}" asks for no
    // namespace. A closing "/" selects the children.
    struct Case { const char* path; const char* expected; } cases[] = {
        {"*/OrderID", "OrderID=A1,OrderID=P9"},
        {"header/mutable/ReturnCode", "ReturnCode=000000"},
        {"*/ReturnCode", "ReturnCode=000000,ReturnCode=091002"},
        {"body/Cube/Cube", "Cube"},
        {"body/Cube/Cube/Cube", "Cube=USD,Cube=JPY"},
        {"*/Cube[@currency='JPY']", "Cube=JPY"},
        {"body/Amt[@Ccy]", "Amt=1.00,Amt=3.00"},
        {"body/Amt[@Ccy!='EUR']", "Amt=3.00"},
        {"body/Amt[2]", "Amt=2.00"},
        {"body/Amt[last()]", "Amt=3.00"},
        {"body/Amt[last()-1]", "Amt=2.00"},
        {"header/mutable[ReturnCode]", ""},
        {"header/mutable[{*}ReturnCode]", "mutable"},
        {"header/mutable[{*}ReturnCode='000000']", "mutable"},
        {"header/mutable[{*}ReturnCode='1']", ""},
        {"body/Plain[OrderID='P9']", "Plain"},
        {"body/x:Cube/x:Cube", "Cube"},
        {"body/{urn:x}Cube", "Cube"},
        {"body/{urn:other}Cube", ""},
        {"body/h:Amt", "Amt=1.00,Amt=2.00,Amt=3.00"},
        {"body/Plain/{}OrderID", "OrderID=P9"},
        {"*", "header,body"},
        {".", "ebicsResponse"},
        {"..", ""},
        {"header/..", ""},
        {"Missing/OrderID", ""},
        {"body/Plain/*", "OrderID=P9"},
        {"body/Plain/", "OrderID=P9"},
    };
    for (auto& c : cases) {
        auto all = root.findall(c.path, ns);
        EXPECT_EQ(texts(all), c.expected) << c.path;
        // find has to give the first element of findall's list, and nothing exactly when that list
        // is empty.
        auto one = root.find(c.path, ns);
        EXPECT_EQ(one.has_value(), !all.empty()) << c.path;
        if (one) {
            EXPECT_TRUE(one->same(all.front())) << c.path;
        }
    }
}

// Paths of plain names take a short way; they answer as their "{*}" form
// does through the general path language (same elements, same order).
TEST(XmlPath, PlainPathsAnswerAsTheGeneralForm) {
    // The 6 is the length of "<body>", which the new text repeats and extends. The added branches
    // break off at different depths: the first a has a c but no b, the second holds an empty b
    // between two filled ones, and q:a lies in another namespace. For body/a/b/c this leaves 2, 3,
    // 4, 5 and 6, in document order.
    std::string doc = std::string(kResponse).replace(
        std::string(kResponse).find("<body>"), 6,
        "<body><a><c>1</c></a><a><b><c>2</c><c>3</c></b><b/><b><c>4</c></b></a><a><b><c>5</c></b></a>"
        "<q:a xmlns:q=\"urn:q\"><b><c>6</c></b></q:a><a-1><x_y>z</x_y></a-1>");
    Element root = XML(doc);
    const char* paths[] = {"body/a/b/c", "./body/a/b/c", "body/./a/b", "body/a/c", "body/a", "body/a/b/c/d",
                           "header/mutable/OrderID", "body/Cube/Cube/Cube", "body/a-1/x_y", "missing", ".",
                           "body/ReturnCode", "body/Amt"};
    for (const char* path : paths) {
        std::string general;
        std::string_view p(path);
        // Builds the general form step by step: "./body/a" becomes "./{*}body/{*}a". The "." step
        // must stay bare, and a step that already has braces is not prepared again, so this form
        // cannot take the short way.
        for (size_t start = 0;;) {
            size_t slash = p.find('/', start);
            std::string_view step = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
            general += step == "." ? std::string(".") : "{*}" + std::string(step);
            if (slash == std::string_view::npos) break;
            general += "/";
            start = slash + 1;
        }
        auto plain_all = root.findall(path), general_all = root.findall(general);
        EXPECT_EQ(plain_all, general_all) << path;
        // Both sides are optionals, so for "missing" the test is that neither route finds
        // anything.
        EXPECT_EQ(root.find(path), root.find(general)) << path;
        if (std::string_view(path) == "body/a/b/c") {
            EXPECT_EQ(texts(plain_all), "c=2,c=3,c=4,c=5,c=6");
        } else if (std::string_view(path) == "body/a/c") {
            EXPECT_EQ(texts(plain_all), "c=1");
        }
    }
}

TEST(XmlPath, BarePrefixedAndBracedNamesFromAChild) {
    Element root = XML(kResponse);
    Element body = *root.find("body");
    // The step "*" reaches every depth below body: the outer Cube, the one with the time, then the
    // two rates.
    EXPECT_EQ(texts(body.findall("*/Cube")), "Cube,Cube,Cube=USD,Cube=JPY");  // document order
    EXPECT_EQ(body.find("*/Cube/Cube")->get("time"), "2026-12-11");
    // In the middle of a path "*" also means any depth, so the Cube with the time is listed beside
    // its two children, not the children alone.
    EXPECT_EQ(texts(body.findall("Cube/*/Cube")), "Cube,Cube=USD,Cube=JPY");
    // A plain name in a path after preparation matches any namespace only
    // through "{*}"; through xpath it stays as written.
    EXPECT_EQ(root.xpath("//*[@authenticate='true']").size(), 2u);
    EXPECT_EQ(root.xpath("//h:OrderID", {{"h", "urn:org:ebics:H004"}}).size(), 1u);
}

TEST(XmlPath, SyntaxErrors) {
    Element root = XML(kResponse);
    const char* bad[] = {"/Cube", "*/*", "*/.", "*//x", "", "x:Cube", "body/Amt[", "@Ccy", "body/Amt[0]"};
    for (const char* p : bad) expect_syntax_error([&] { root.find(p); });
    expect_syntax_error([&] { root.findall("x:Cube"); }, "prefix 'x' not found in prefix map");
    // Malformed input of every kind: a clean error or a result, never a crash.
    const char* odd[] = {"[", "]", "a[", "a[@", "a[@b=", "a[@b='", "a['x']", "a[1", "a[last()-x]", "a[last()]]",
                         "a[99999999999999999999]", "a[-1]", "a[last()-0]", "a[x()]", "a[.]", "a[.='x']", "{", "{}",
                         "{}x", "a/{*}", "a//", "..//x", "a[@x!='1']", "a::b", "a[b=c]", "a[\"q\"]", "a b", "\xff\xfe"};
    // The list holds no expected outcome per path: a result is as good as a syntax error. What
    // fails is an error of another class, an exception that is no Error, or a crash, for instance
    // on the index of twenty digits, which no 64-bit integer can hold.
    for (const char* p : odd) {
        try {
            root.findall(p);
            root.find(p);
        } catch (const Error& e) {
            EXPECT_EQ(e.custom(), syntax_error_class) << p;
        }
    }
    // Broken expressions given to xpath raise ValueError, unlike those given to find and findall,
    // which raise the syntax error class.
    EXPECT_THROW(root.xpath("//*["), ValueError);
}

// ---------------------------------------------------------------------------
// Items, texts and attaching

TEST(XmlElement, TextsAndTails) {
    // An element's text is what stands before its first child, and its tail is what follows its
    // end tag inside the parent. Here r has the text "a", b the tail "t1" and c the tail "t2",
    // while c has no text at all.
    Element r = XML("<r>a<b>in</b>t1<c/>t2</r>");
    Element b = *r.find("b");
    EXPECT_EQ(r.text(), "a");
    EXPECT_EQ(b.tail(), "t1");
    EXPECT_EQ(r.find("c")->tail(), "t2");
    EXPECT_EQ(r.find("c")->text(), std::nullopt);
    b.set_tail(std::nullopt);
    r.set_text("A & <");
    // An empty text differs from none: it reads back as "" and renders as "<b></b>", where c
    // without a text renders as "<c/>". The expected line also shows that removing b's tail leaves
    // c's in place.
    b.set_text("");
    EXPECT_EQ(b.text(), "");
    EXPECT_EQ(r.render("utf-8", false), "<r>A &amp; &lt;<b></b><c/>t2</r>");
    r.set_text(std::nullopt);
    EXPECT_EQ(r.text(), std::nullopt);
    // The length is given because a plain C string would end at the NUL and test an empty text
    // instead.
    EXPECT_THROW(r.set_text(std::string("\0", 1)), ValueError);
    // libxml2 takes a text's length as an int: a longer one is refused
    // before a byte of it is read (the view's size alone is too large).
    const char one = 'x';
    EXPECT_THROW(r.set_text(std::string_view(&one, static_cast<std::size_t>(INT_MAX) + 1)), ValueError);
    EXPECT_THROW(r.set_tail(std::string_view(&one, static_cast<std::size_t>(INT_MAX) + 1)), ValueError);
    EXPECT_EQ(r.attributes().size(), 0u);
    // Attributes with a namespace are listed as "{uri}name" and those without by name alone. The
    // declaration xmlns:p stands among them in the source but is not an attribute in this list.
    EXPECT_EQ(XML("<a x=\"1\" xmlns:p=\"urn:p\" p:y=\"2\"/>").attributes(),
              (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"{urn:p}y", "2"}}));
}

TEST(XmlElement, TextCharactersAcceptedAndRefused) {
    // Every kind of byte around the ASCII and UTF-8 boundaries, alone, at
    // the end and in the middle of longer texts.
    struct Case {
        // A std::string rather than a pointer, so that the NUL case keeps its byte.
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII ~!", true},
        {"\t\n\r", true},
        {std::string("\0", 1), false},
        {"\x01", false},
        {"\x08", false},
        {"\x0b", false},
        {"\x0c", false},
        {"\x1f", false},
        {"\x20", true},
        {"\x7e", true},
        {"\x7f", true},                  // DEL is an XML character
        {"\xc2\x80", true},              // U+0080
        {"\xc3\xa4", true},              // ä
        {"\xed\x9f\xbf", true},          // U+D7FF
        {"\xed\xa0\x80", false},         // a surrogate
        {"\xee\x80\x80", true},          // U+E000
        {"\xef\xbf\xbd", true},          // U+FFFD
        {"\xef\xbf\xbe", false},         // U+FFFE
        {"\xef\xbf\xbf", false},         // U+FFFF
        {"\xf0\x90\x80\x80", true},      // U+10000
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xf4\x90\x80\x80", false},     // beyond Unicode
        {"\x80", false},                 // a lone continuation byte
        {"\xc3", false},                 // a cut sequence
        {"\xc3(", false},
        {"\xc0\x80", false},             // an overlong NUL
        {"\xc1\x81", false},             // an overlong 'A'
        {"\xe0\x80\xaf", false},         // an overlong '/'
        {"\xff", false},
    };
    for (const auto& c : cases) {
        // Four texts come from every case. The neighbours matter as much as the bytes: "\xc3"
        // alone ends too early, while followed by "z" it is completed by a byte that is no
        // continuation, and both must be refused.
        for (const std::string& text : {c.text, std::string(100, 'A') + c.text, c.text + std::string(100, 'z'),
                                        "\xc3\xa4" + c.text + "b"}) {
            SCOPED_TRACE(testing::PrintToString(text));
            // New elements for every text, so that the check after a refusal can tell that nothing
            // was stored: the text must still be absent, not cut short or empty.
            Element e = Element::make("e");
            Element child = e.append("c");
            if (c.ok) {
                e.set_text(text);
                child.set_tail(text);
                EXPECT_EQ(e.text(), text);
                EXPECT_EQ(child.tail(), text);
            } else {
                EXPECT_THROW(e.set_text(text), ValueError);
                EXPECT_THROW(child.set_tail(text), ValueError);
                EXPECT_EQ(e.text(), std::nullopt);
            }
        }
    }
}

TEST(XmlElement, AttributeSubscripts) {
    // The two Ccy attributes differ only in their namespace. "@Ccy" and "Ccy" both mean the one
    // without, and the other needs its URI in braces. One "@" at most is taken off, so "@@Ccy"
    // looks for a name that does not exist.
    Element amt = XML("<Amt Ccy=\"EUR\" xmlns:q=\"urn:q\" q:Ccy=\"X\">1</Amt>");
    EXPECT_EQ(amt.item("@Ccy"), "EUR");
    EXPECT_EQ(amt.item("Ccy"), "EUR");
    EXPECT_EQ(amt.item("{urn:q}Ccy"), "X");
    EXPECT_EQ(amt.item("@Missing"), std::nullopt);
    EXPECT_EQ(amt.item("@@Ccy"), std::nullopt);
    amt.set_item("@Ccy", "CHF");
    EXPECT_EQ(amt.get("Ccy"), "CHF");
    EXPECT_EQ(amt.text(), "1");
    // The namespace urn:r is declared nowhere in the document, and setting the attribute works all
    // the same.
    amt.set_item("{urn:r}flag", "1");
    EXPECT_EQ(amt.get("{urn:r}flag"), "1");
    EXPECT_THROW(amt.set("bad name", "x"), ValueError);
    // The length of 3 keeps the NUL inside the value, which would otherwise be the valid text "a".
    EXPECT_THROW(amt.set("ok", std::string("a\0b", 3)), ValueError);
    EXPECT_THROW(amt.set("ok", "\x01"), ValueError);
}

TEST(XmlElement, TextChildrenAndAttaching) {
    Element root = XML("<r xmlns=\"urn:u\"><a/>ta<b/><c/></r>");
    Element appended = root.append("Amt");
    // A name without braces gives an element in no namespace, even under a parent with a default
    // one. Its nsmap still reports what is in scope, so tag and nsmap have to be looked at
    // separately.
    EXPECT_EQ(appended.tag(), "Amt");
    EXPECT_EQ(root.size(), 4u);
    EXPECT_TRUE(root.child(-1).same(appended));
    EXPECT_EQ(appended.nsmap(), (NsMap{{std::nullopt, "urn:u"}}));
    EXPECT_EQ(appended.render("utf-8", false), "<Amt xmlns=\"urn:u\"/>");  // declarations in scope
    // Its namespace declaration equals the parent's: none of its own.
    EXPECT_EQ(root.render("utf-8", false), "<r xmlns=\"urn:u\"><a/>ta<b/><c/><Amt/></r>");
    // Positions beyond either end are not errors for insert: 99 and -99 both put the new element
    // last. child and replace raise IndexError for such a position, as checked further down.
    Element at99 = root.insert(99, "Last");
    EXPECT_TRUE(root.child(4).same(at99));
    root.insert(-99, "Past");
    EXPECT_EQ(root.child(-1).tag(), "Past");
    // Replacing a child by itself must leave the tree as it was, with six children.
    root.replace(-1, root.child(-1));
    EXPECT_EQ(root.size(), 6u);
    root.insert(-1, "BeforePast");
    EXPECT_EQ(root.child(-2).tag(), "BeforePast");
    root.child(-2).set_text("x");
    // The new value is already a child of the same parent. It moves from the last place into that
    // of BeforePast, so the count falls from seven to six and no element appears twice.
    root.replace(-2, root.child(-1));
    EXPECT_EQ(root.child(-1).tag(), "Past");
    EXPECT_EQ(root.size(), 6u);
    root.replace(-1, "Last");
    root.insert(0, "First");
    EXPECT_EQ(root.child(0).tag(), "First");
    root.replace(0, "Amt");
    EXPECT_EQ(root.child(0).local_name(), "Amt");
    EXPECT_THROW(root.child(10), IndexError);
    EXPECT_THROW(root.replace(10, "x"), IndexError);
    // Moving an element takes its tail along.
    Element a = root.child(1);
    root.append(a);
    EXPECT_EQ(root.render("utf-8", false),
              "<r xmlns=\"urn:u\"><Amt/><b/><c/><Amt/><Last/><Last/><a/>ta</r>");
    // An element cannot be placed below itself or below one of its own descendants, since the tree
    // would then contain a cycle.
    EXPECT_THROW(a.append(root), ValueError);
    EXPECT_THROW(root.append(root), ValueError);
}

TEST(XmlElement, HandlesOutliveTheirTreesAndJoinedTrees) {
    std::optional<Element> leaf;
    std::optional<Element> moved;
    {
        Element first = XML("<a><b><c>x</c></b></a>");
        // This handle is taken before b moves to the other tree. It has to follow its node there,
        // because c travels along inside b.
        leaf = first.find("*/c");
        Element second = Element::make("{urn:n}other", {{std::nullopt, "urn:n"}});
        moved = second.append(*first.find("b"));
    }
    // Both documents are gone from every handle except these two.
    EXPECT_EQ(leaf->text(), "x");
    EXPECT_EQ(moved->parent()->tag(), "{urn:n}other");
    EXPECT_EQ(moved->parent()->render("utf-8", false), "<other xmlns=\"urn:n\"><b><c>x</c></b></other>");
    // Replacing a child keeps the replaced one readable.
    Element p = XML("<p><x>1</x>tail<y/></p>");
    Element x = p.child(0);
    // The replaced element becomes the root of nothing: it has no parent but keeps its text. Its
    // tail leaves p with it, which is why "tail" is absent from the rendering below.
    p.replace(0, Element::make("z"));
    EXPECT_EQ(x.text(), "1");
    EXPECT_FALSE(x.parent().has_value());
    EXPECT_EQ(p.render("utf-8", false), "<p><z/><y/></p>");
}

// Parsed documents keep names and short or blank texts in a dictionary of
// their own: subtrees moved between documents (parsed or made) must stay
// valid after their source documents are gone, and stay editable. The
// sanitizer build checks the frees.
TEST(XmlElement, SubtreesMoveBetweenParsedAndMadeDocuments) {
    // The source mixes what is worth moving: an attribute whose namespace is declared on the
    // parent, blank attribute values and texts, and a tail after the moved element.
    const char* src = "<s xmlns:p=\"urn:p\"><m p:a=\"v\" b=\"  \">\n  <n>EUR</n>  <k> </k>\n</m>\n <t>x</t></s>";
    struct Case {
        const char* target;  // a document to parse, or "" for a made element
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"<d><o/></d>",
         "<d><o/><m xmlns:p=\"urn:p\" p:a=\"v\" b=\"  \">\n  <n>EUR</n>  <k> </k>\n</m>\n </d>"},
        {"", "<holder><m xmlns:p=\"urn:p\" p:a=\"v\" b=\"  \">\n  <n>EUR</n>  <k> </k>\n</m>\n </holder>"},
    };
    for (const auto& c : cases) {
        std::optional<Element> moved, target;
        {
            Element from = XML(src);
            target = *c.target ? XML(c.target) : Element::make("holder");
            // Moving m takes its tail "\n " along and must copy the declaration of p onto it, as
            // that stood on s. The source document ends with this block, so everything read
            // afterwards has to belong to the target.
            moved = target->append(*from.find("m"));
            EXPECT_EQ(from.render("utf-8", false), "<s xmlns:p=\"urn:p\"><t>x</t></s>");
        }
        EXPECT_EQ(target->render("utf-8", false), c.expected);
        // Edit the moved strings, then move parts on again and back.
        Element n = *moved->find("n");
        // Changing the text replaces a string that came from the first document, so it shows
        // whether the old one is released by its proper owner.
        n.set_text(*n.text() + "/CHF");
        moved->find("k")->set_tail(std::nullopt);
        Element again = XML("<z/>");
        again.append(*moved->find("k"));
        // k goes through a third document and comes back in the place of n. Its own tail was
        // removed before, and n leaves with its tail of two blanks, so the expected form has
        // nothing between "</k>" and "</m>".
        moved->replace(0, again.child(0));
        moved->set("b", "w");
        EXPECT_EQ(moved->render("utf-8", false),
                  "<m xmlns:p=\"urn:p\" p:a=\"v\" b=\"w\">\n  <k> </k></m>\n ");
        EXPECT_EQ(n.text(), "EUR/CHF");
        EXPECT_FALSE(n.parent().has_value());
        moved->append(n);
        // After this the target's handle alone keeps the tree alive, and n, attached again a line
        // earlier, must be found through it.
        moved.reset();
        EXPECT_EQ(target->find("*/n")->text(), "EUR/CHF");
    }
}

TEST(XmlElement, NamespaceDeclarationsReconciledOnAttach) {
    // The listed prefix H004 supplies the default namespace, so unprefixed names land there. ds is
    // known to the maker but declared once a name uses it.
    ElementMaker E(NsMap{{"H004", "urn:org:ebics:H004"}, {"ds", "http://www.w3.org/2000/09/xmldsig#"}}, {"H004"});
    Element sig = E("ds:SignedInfo", {E("ds:Reference", {}, {{"URI", "#x"}})});
    Element root = E("ebicsRequest", {E("header"), sig});
    EXPECT_EQ(root.render("utf-8", false),
              "<ebicsRequest xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              "<header/><ds:SignedInfo><ds:Reference URI=\"#x\"/></ds:SignedInfo></ebicsRequest>");
    // A subtree moved out of its tree keeps the declarations it uses.
    Element other = Element::make("holder");
    // Only what the subtree uses goes along: SignedInfo gets its own xmlns:ds, while the default
    // namespace of the old root, used by neither element, is not carried over.
    other.append(*root.find("SignedInfo"));
    EXPECT_EQ(other.render("utf-8", false),
              "<holder><ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:Reference URI=\"#x\"/>"
              "</ds:SignedInfo></holder>");
}

// ---------------------------------------------------------------------------
// Parsing

TEST(XmlParse, CommentsRemovedAndErrorsRaised) {
    // Comments disappear while parsing, also those outside the root, and the texts they separated
    // become one: "x" and "y" read back as "xy". Without that joining, text() would end at the
    // first comment.
    Document d = parse("<!-- a --><r><!-- b -->x<!--c-->y<e/><!-- d --></r><!-- e -->");
    EXPECT_EQ(d.root().render("utf-8", false), "<r>xy<e/></r>");
    EXPECT_EQ(d.root().text(), "xy");
    EXPECT_EQ(d.root().c14n(false, true), d.root().c14n());
    EXPECT_EQ(d.c14n(false, true), "<r>xy<e></e></r>");
    expect_syntax_error([] { parse("<a></b>"); }, "Opening and ending tag mismatch");
    expect_syntax_error([] { parse("<a></b>"); }, ", line 1, column ");
    expect_syntax_error([] { parse(""); }, "Document is empty");
    expect_syntax_error([] { parse("<a>"); });
    expect_syntax_error([] { parse("<a/><b/>"); }, "Extra content");
    expect_syntax_error([] { parse("\xff\xfe<"); });
    // A CDATA section becomes plain text. It is escaped on output and not written as CDATA again.
    EXPECT_EQ(parse("<a><![CDATA[<x>]]></a>").root().render("utf-8", false), "<a>&lt;x&gt;</a>");
}

TEST(XmlParse, TextInItsDeclaredEncoding) {
    // The argument is UTF-8 whatever its declaration says, so "ä" comes back as one character and
    // not as the two that its bytes would be in Latin-1.
    Element a = parse_text("<?xml version=\"1.0\" encoding=\"latin-1\"?><a>\xc3\xa4</a>").root();
    EXPECT_EQ(a.text(), "\xc3\xa4");
    Element b = parse_text("<a>\xc3\xa4</a>").root();
    EXPECT_EQ(b.text(), "\xc3\xa4");
    try {
        parse_text("<?xml version=\"1.0\" encoding=\"no-such-codec\"?><a/>");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.custom(), lookup_error_class);
    }
    // The declared encoding still has to be able to hold the text: Latin-1 has no euro sign, and
    // the document is refused with a ValueError.
    EXPECT_THROW(parse_text("<?xml version=\"1.0\" encoding=\"latin-1\"?><a>\xe2\x82\xac</a>"), ValueError);
}

// For n = 2 this gives a0="v" a1="v": distinct names, so no attribute counts as repeated, and no
// blank at either end.
std::string attribute_pairs(int n, const std::string& name = "a") {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + name + std::to_string(i) + "=\"v\"";
    return out;
}

// A document in an encoding the byte scan cannot read is converted and
// scanned a chunk at a time: wherever the chunks end (inside a name, a
// value, between "=" and its quote, inside a character of two UTF-16
// units), the scan finds what it finds in one piece.
TEST(XmlLimits, ConvertedDocumentsScanAlikeWhereverTheChunksEnd) {
    std::string ns;
    for (int i = 0; i < 257; ++i) ns += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    const std::string too_many = "Too many attributes on element '";
    struct Case {
        const char* what;
        std::string body;                  // UTF-8 text after the XML declaration's line
        std::optional<std::string> message;  // of the hit, none when nothing is found
        int line, column;
        bool xml_id;
        bool ebcdic;      // IBM037 holds the text (UTF-7 holds any)
        std::string tag;  // the start of the tag found, up to the end of its name
    };
    const std::vector<Case> cases = {
        {"attributes", "<r>\n  <e " + attribute_pairs(257) + "/></r>", too_many + "e' (more than 256)", 3, 3, false,
         true, "<e"},
        {"namespaces", "<r>\n<!-- <c> --> <Doc" + ns + ">", "Too many namespace declarations on element 'Doc' (more than 256)",
         3, 14, false, true, "<Doc"},
        {"odd attribute syntax",
         "<r a =b=\"1\" xmlns = \"u\" xmlns:p='2' xmlnsx=\"3\" xml:id='i' c= d='4' \"q\"e='5' " +
             attribute_pairs(252) + "/>",
         too_many + "r' (more than 256)", 2, 1, true, true, "<r"},
        {"a value cut short by a tag", "<r a=\"x<e " + attribute_pairs(257) + "/>", too_many + "e' (more than 256)", 2,
         8, false, true, "<e"},
        {"names and text beyond ASCII", "<r>\n\xc3\xa4\xc3\xa4 <\xc3\x84mt " + attribute_pairs(300) + "/></r>",
         too_many + "\xc3\x84mt' (more than 256)", 3, 4, false, true, "<\xc3\x84mt"},
        {"a long name", "<" + std::string(100, 'n') + "\xc3\xa9 " + attribute_pairs(257) + ">",
         too_many + std::string(80, 'n') + "' (more than 256)", 2, 1, false, true,
         "<" + std::string(100, 'n') + "\xc3\xa9"},
        {"characters of two units", "<r>\xf0\x9f\x98\x80<\xf0\x9f\x98\x80x " + attribute_pairs(257) + "/>",
         too_many + "\xef\xbf\xbd\xef\xbf\xbdx' (more than 256)", 2, 5, false, false, "<\xf0\x9f\x98\x80x"},
        {"as many as allowed", "<r xml:id=\"x\"><e " + attribute_pairs(256) + "/><!-- <f " + attribute_pairs(10) +
                                   "> --></r>",
         std::nullopt, 0, 0, true, true, ""},
        {"an attribute like xml:id", "<r " + attribute_pairs(254, "b") + " xml:idx='1' xml:i='2'/>", std::nullopt, 0, 0,
         false, true, ""},
        {"a lone \"<\" at the end", "<r/><", std::nullopt, 0, 0, false, true, ""},
        {"an \"=\" at the end", "<r a=", std::nullopt, 0, 0, false, true, ""},
    };
    for (const Case& c : cases) {
        for (const std::string encoding : {"IBM037", "UTF-7", "UTF-16LE", "UTF-32BE"}) {
            if (encoding == "IBM037" && !c.ebcdic) continue;
            SCOPED_TRACE(std::string(c.what) + " in " + encoding);
            const std::string head = "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n";
            // UTF-16 and UTF-32 begin after the name's closing quote, at an
            // odd offset.
            const size_t quote = head.find("\"?>") + 1;
            std::string doc;
            // The encodings differ in where the converted part begins. IBM037 covers the document
            // from its first byte, UTF-7 leaves the declaration's line as ASCII, and the wide
            // encodings start right after the quote that closes the encoding's name.
            if (encoding == "IBM037") doc = encode_utf8(head + c.body, encoding, false);
            else if (encoding == "UTF-7") doc = head + encode_utf8(c.body, encoding, false);
            else doc = head.substr(0, quote) + encode_utf8(head.substr(quote) + c.body, encoding, false);
            bool whole_id = false;
            // The scan without a chunk size is checked against the table first and then serves as
            // the yardstick for all the chunked scans below.
            const auto whole = scan_start_tags(doc, &whole_id);
            EXPECT_EQ(whole_id, c.xml_id);
            ASSERT_EQ(whole.has_value(), c.message.has_value());
            if (whole) {
                EXPECT_EQ(whole->message, *c.message);
                EXPECT_EQ(whole->line, c.line);
                EXPECT_EQ(whole->column, c.column);
                if (encoding == "IBM037") {
                    // A byte a character: the offset is the count of the
                    // characters up to the end of the name.
                    const std::string before = head + c.body.substr(0, c.body.find(c.tag) + c.tag.size());
                    size_t chars = 0;
                    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx),
                    // which is the number of characters: the two bytes of "ä" add one.
                    for (unsigned char b : before) chars += (b & 0xC0) != 0x80;
                    EXPECT_EQ(whole->offset, chars);
                }
            }
            // Chunks from 2 to 299 bytes put a boundary at every kind of place in the document:
            // with size 2 after each second byte, with larger ones at ever different offsets.
            for (size_t chunk = 2; chunk < 300; ++chunk) {
                bool id = false;
                const auto part = scan_start_tags(doc, &id, chunk);
                // ASSERT, because the comparisons below dereference both results.
                ASSERT_EQ(part.has_value(), whole.has_value()) << "chunk " << chunk;
                EXPECT_EQ(id, whole_id) << "chunk " << chunk;
                if (!part) continue;
                EXPECT_EQ(part->message, whole->message) << "chunk " << chunk;
                EXPECT_EQ(part->line, whole->line) << "chunk " << chunk;
                EXPECT_EQ(part->column, whole->column) << "chunk " << chunk;
                EXPECT_EQ(part->offset, whole->offset) << "chunk " << chunk;
            }
        }
    }
}

TEST(XmlParse, ExternalEntitiesAreNeverLoaded) {
    std::string secret = testing::TempDir() + "zelvo_xxe_secret.txt";
    {
        // The inner block closes the stream, so the text is on disk before the first parse.
        // Otherwise an empty file could make the test pass for the wrong reason.
        std::ofstream f(secret);
        f << "TOPSECRET";
    }
    std::string general = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                          "\">]><r>&x;</r>";
    std::string parameter = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret +
                            "\"> %p;]><r>a</r>";
    std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file://" + secret + "\"><r>a</r>";
    std::string attr = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                       "\">]><r a=\"&x;\"/>";
    std::string net = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r>&x;</r>";
    std::string internal = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"hello\">]><r>a&x;b</r>";
    // A null error means that the document parses. That holds for the parameter entity and the
    // external DTD, whose content is not needed to read "<r>a</r>"; a reference to an entity
    // inside the content or an attribute is refused.
    struct Case { const std::string& doc; const char* error; } cases[] = {
        {general, "Entity 'x' not expanded"},
        {parameter, nullptr},
        {dtd, nullptr},
        {attr, "Attribute references external entity 'x'"},
        {net, "Entity 'x' not expanded"},
        // Internal entities are not substituted either: refused rather than
        // cutting the text short at the reference.
        {internal, "Entity 'x' not expanded"},
    };
    for (auto& c : cases) {
        if (c.error) {
            expect_syntax_error([&] { XML(c.doc); }, c.error);
            continue;
        }
        Element r = XML(c.doc);
        // The exact comparison in three forms shows that nothing from the file or the DOCTYPE has
        // entered the tree.
        EXPECT_EQ(r.render(), "<?xml version='1.0' encoding='utf-8'?>\n<r>a</r>") << c.doc;
        EXPECT_EQ(repr(r.to_dict()), "{'r': 'a'}");
        EXPECT_EQ(r.c14n(), "<r>a</r>");
    }
}

TEST(XmlParse, BillionLaughsIsHarmless) {
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    std::string prev = "lol";
    // Each level refers ten times to the one before, so lol9 stands for 10^9 times "lol", some 3
    // GB, in a document of a few hundred bytes. The test must end quickly with an error instead of
    // building that text.
    for (int i = 1; i <= 9; ++i) {
        std::string name = "lol" + std::to_string(i);
        doc += "<!ENTITY " + name + " \"";
        for (int k = 0; k < 10; ++k) doc += "&" + prev + ";";
        doc += "\">";
        prev = name;
    }
    doc += "]><lolz>&lol9;</lolz>";
    // The same declarations with the reference in an attribute value, which is expanded by a
    // different route than content.
    std::string in_attr = doc.substr(0, doc.find("]>") + 2) + "<lolz a=\"&lol9;\"/>";
    for (const std::string& d : {doc, in_attr}) expect_syntax_error([&] { XML(d); });
    // A smaller expansion that libxml2's limits let through is refused as
    // an entity reference, never expanded.
    std::string small = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><l>&b;</l>";
    expect_syntax_error([&] { XML(small); }, "Entity 'b' not expanded");
}

TEST(XmlParse, ParallelParsesDoNotDisturbEachOther) {
    std::string expected = XML(kResponse).c14n();
    std::vector<std::thread> threads;
    // Every thread writes to its own element, sized beforehand, so no lock is needed; the sums are
    // read after all threads are joined.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                try {
                    // The failing parse is there to leave error state behind. If that were shared,
                    // it could spoil the good parse that follows in this thread or one running in
                    // another.
                    XML("<a></b>");
                } catch (const Error&) {
                }
                if (XML(kResponse).c14n() == expected) ++good[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 50);
}

TEST(XmlParse, GetXmlEncodingTable) {
    // The name comes back in lower case without outer blanks, and the two quotes need not match.
    // Blanks around "=", capitals in ENCODING or a line break inside the declaration make it
    // unrecognised, and the answer is then utf-8. The declaration has 40 characters: after 980
    // blanks it ends at 1020 and is found, after 1000 it ends at 1040 and is not, which fits a
    // window of 1024.
    struct Case { std::string in; const char* out; } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"LATIN-1\"?><a/>", "latin-1"},
        {"<?xml version='1.0' encoding='iso-8859-15'?><a/>", "iso-8859-15"},
        {"<?xml version=\"1.0\" encoding=\" UTF-16 \"?>", "utf-16"},
        {"<?xml version=\"1.0\" encoding=\"x'?>", "x"},
        {"<a/>", "utf-8"},
        {"<?xml version=\"1.0\"?><a/>", "utf-8"},
        {"<?xml version=\"1.0\" encoding = \"latin-1\"?>", "utf-8"},
        {"<?xml version=\"1.0\" ENCODING=\"latin-1\"?>", "utf-8"},
        {"<?xml\nencoding=\"latin-1\"?>", "utf-8"},
        {"<?xmlencoding=\"latin-1\"?>", "utf-8"},
        {"<?xml version=\"1.0\" encoding=\"latin-1\"\n?>", "utf-8"},
        {"junk<?xml version=\"1.0\" encoding=\"cp850\"?>", "cp850"},
        {std::string(1024, ' ') + "<?xml version=\"1.0\" encoding=\"latin-1\"?>", "utf-8"},
        {std::string(1000, ' ') + "<?xml version=\"1.0\" encoding=\"latin-1\"?>", "utf-8"},
        {std::string(980, ' ') + "<?xml version=\"1.0\" encoding=\"latin-1\"?>", "latin-1"},
    };
    for (auto& c : cases) EXPECT_EQ(get_xml_encoding(c.in), c.out) << c.in;
    // Text counts characters, bytes count bytes.
    std::string wide;
    // 500 characters of two bytes each: counted as text the declaration ends at 540, counted as
    // bytes at 1040. The flag thus decides between latin-1 and utf-8 for the same input.
    for (int i = 0; i < 500; ++i) wide += "\xc3\xa4";
    wide += "<?xml version=\"1.0\" encoding=\"latin-1\"?>";
    EXPECT_EQ(get_xml_encoding(wide, true), "latin-1");
    EXPECT_EQ(get_xml_encoding(wide, false), "utf-8");
    EXPECT_THROW(get_xml_encoding("<?xml version=\"1.0\" encoding=\"\xc3\xa4\"?>"), ValueError);
}

// ---------------------------------------------------------------------------
// Serialisation

TEST(XmlOutput, RenderAndPrettify) {
    Element r = XML("<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><b><c a=\"\xc3\xa4\">\xc3\xa4 &amp; &lt;</c></b><d/></r>");
    EXPECT_EQ(r.render(), "<?xml version='1.0' encoding='utf-8'?>\n<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><b><c a=\"\xc3\xa4\">"
                          "\xc3\xa4 &amp; &lt;</c></b><d/></r>");
    EXPECT_EQ(r.render("iso-8859-1", false),
              "<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><b><c a=\"\xe4\">\xe4 &amp; &lt;</c></b><d/></r>");
    EXPECT_EQ(r.render("ascii", false),
              "<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><b><c a=\"&#228;\">&#228; &amp; &lt;</c></b><d/></r>");
    // A non-root element carries the declarations in scope.
    EXPECT_EQ(r.find("*/c")->render("utf-8", false),
              "<c xmlns=\"urn:u\" xmlns:p=\"urn:p\" a=\"\xc3\xa4\">\xc3\xa4 &amp; &lt;</c>");
    // Characters outside the encoding become character references; nothing
    // after them is lost.
    Element euro = XML("<a b=\"\xe2\x82\xac\xc3\xa4\">\xe2\x82\xac\xc3\xa4<c/>end</a>");
    // The same character takes a different form per encoding: the euro sign is the byte A4 in
    // iso-8859-15 and a character reference in Latin-1, cp850 and ASCII. The child and the text
    // "end" after it prove that the output does not break off at a reference.
    struct Enc { const char* name; std::string out; } encs[] = {
        {"latin-1", "<a b=\"&#8364;\xe4\">&#8364;\xe4<c/>end</a>"},
        {"iso-8859-1", "<a b=\"&#8364;\xe4\">&#8364;\xe4<c/>end</a>"},
        {"iso-8859-15", "<a b=\"\xa4\xe4\">\xa4\xe4<c/>end</a>"},
        {"cp850", "<a b=\"&#8364;\x84\">&#8364;\x84<c/>end</a>"},
        {"ascii", "<a b=\"&#8364;&#228;\">&#8364;&#228;<c/>end</a>"},
        {"UTF-8", "<a b=\"\xe2\x82\xac\xc3\xa4\">\xe2\x82\xac\xc3\xa4<c/>end</a>"},
    };
    for (auto& e : encs) EXPECT_EQ(euro.render(e.name, false), e.out) << e.name;
    // The declaration repeats the encoding's name as the caller wrote it, here latin-1 and not its
    // formal name.
    EXPECT_EQ(euro.render("latin-1").rfind("<?xml version='1.0' encoding='latin-1'?>\n<a ", 0), 0u);
    try {
        r.render("no-such-codec");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.custom(), lookup_error_class);
    }
    prettify_xml(r);
    std::string pretty = "<?xml version='1.0' encoding='utf-8'?>\n<r xmlns=\"urn:u\" xmlns:p=\"urn:p\">\n  <b>\n    "
                         "<c a=\"\xc3\xa4\">\xc3\xa4 &amp; &lt;</c>\n  </b>\n  <d/>\n</r>\n";
    EXPECT_EQ(r.render(), pretty);
    // A second run must change nothing. The white space added by the first one therefore has to be
    // replaced, not added to.
    prettify_xml(r);
    EXPECT_EQ(r.render(), pretty);
    Element leaf = Element::make("leaf");
    prettify_xml(leaf);
    EXPECT_EQ(leaf.render("utf-8", false), "<leaf/>");
    // The second argument is the depth: two blanks for each level, so depth 2 gives a line break
    // and four blanks as the tail. Without it the leaf is rendered bare.
    prettify_xml(leaf, 2);
    EXPECT_EQ(leaf.tail(), "\n    ");
    Element pis = XML("<r><?pi x?><a><b/></a></r>");
    prettify_xml(pis);
    EXPECT_EQ(pis.render("utf-8", false), "<r>\n  <?pi x?>\n  <a>\n    <b/>\n  </a>\n</r>\n");
    // Real text such as "keep " stays as it is. The no-break space after i counts as blank and
    // gives way to the line break.
    Element mixed = XML("<m>keep <i>this</i>\xc2\xa0</m>");
    prettify_xml(mixed);
    EXPECT_EQ(mixed.render("utf-8", false), "<m>keep <i>this</i>\n</m>\n");
}

TEST(XmlOutput, CanonicalSubtreesAndEmptyDefaultUndeclarations) {
    Element r = XML("<r xmlns=\"urn:u\" xmlns:p=\"urn:p\" xml:lang=\"de\" a=\"1\"><b z=\"2\" y=\"1\"><p:c/></b>tail</r>");
    Element b = *r.find("b");
    // The inclusive form of a subtree carries all namespace declarations in scope, used or not,
    // and sorts the attributes, so y comes before z. The ancestor's xml:lang and b's own tail are
    // left out. The exclusive form below declares p on the element that uses it.
    EXPECT_EQ(b.c14n(), "<b xmlns=\"urn:u\" xmlns:p=\"urn:p\" y=\"1\" z=\"2\"><p:c></p:c></b>");
    EXPECT_EQ(b.c14n(true), "<b xmlns=\"urn:u\" y=\"1\" z=\"2\"><p:c xmlns:p=\"urn:p\"></p:c></b>");
    // xmlns="" goes from start tags only; text and attribute values keep it.
    Element u = XML("<a xmlns=\"urn:a\" t=' xmlns=\"\"'><b xmlns=\"\">x xmlns=\"\" y</b></a>");
    EXPECT_EQ(u.c14n(), "<a xmlns=\"urn:a\" t=\" xmlns=&quot;&quot;\"><b>x xmlns=\"\" y</b></a>");
    EXPECT_EQ(u.c14n(true), "<a xmlns=\"urn:a\" t=\" xmlns=&quot;&quot;\"><b>x xmlns=\"\" y</b></a>");
}

// One comparison of the layer's canonical bytes with those of xmllint, in the inclusive or the
// exclusive form.
struct C14nCase {
    const char* file;
    const char* oracle_file;  // the file xmllint reads (comments removed where ours are)
    bool exclusive;
};

TEST(XmlOutput, CanonicalFormMatchesXmllint) {
    // The comparison needs an outside program, so a machine without xmllint skips the test instead
    // of failing it.
    if (!run("xmllint --version >/dev/null 2>&1 && echo ok")) GTEST_SKIP() << "xmllint not installed";
    C14nCase cases[] = {
        {"w3c-3.1-pi-comments.xml", "w3c-3.1-pi-no-comments.xml", false},
        {"w3c-3.1-pi-no-comments.xml", "w3c-3.1-pi-no-comments.xml", false},
        {"w3c-3.2-whitespace.xml", "w3c-3.2-whitespace.xml", false},
        {"w3c-3.3-tags.xml", "w3c-3.3-tags.xml", false},
        {"w3c-3.4-characters.xml", "w3c-3.4-characters.xml", false},
        {"w3c-3.6-encoding.xml", "w3c-3.6-encoding.xml", false},
        {"ebics-request.xml", "ebics-request.xml", false},
        {"ebics-response-prefixed.xml", "ebics-response-prefixed.xml", false},
        {"w3c-3.2-whitespace.xml", "w3c-3.2-whitespace.xml", true},
        {"w3c-3.3-tags.xml", "w3c-3.3-tags.xml", true},
        {"ebics-request.xml", "ebics-request.xml", true},
        {"ebics-response-prefixed.xml", "ebics-response-prefixed.xml", true},
    };
    for (auto& c : cases) {
        std::string mode = c.exclusive ? "--exc-c14n" : "--c14n";
        auto expected = run("xmllint " + mode + " '" + data_path("c14n/") + c.oracle_file + "' 2>/dev/null");
        ASSERT_TRUE(expected) << c.file;
        // The canonical form of the layer never carries empty default
        // namespace undeclarations (none of these files has the text).
        std::string want = *expected;
        // The 9 is the length of the text searched for, with its leading blank. Searching anew
        // from the start after every removal ends when none is left.
        for (size_t p; (p = want.find(" xmlns=\"\"")) != std::string::npos;) want.erase(p, 9);
        Document d = parse(read_file(data_path("c14n/") + c.file));
        EXPECT_EQ(d.c14n(c.exclusive), want) << c.file << " " << mode;
        // The root element alone: the document form without what stands
        // outside the root.
        size_t start = want.find('<' + d.root().tag().substr(d.root().tag().find('}') + 1));
        if (d.root().ns_uri().empty()) {
            // In canonical form even an empty element has an end tag, so the last one bearing the
            // root's name closes the root. The length adds 3 for "</" and ">" to the name;
            // anything behind it, such as a processing instruction, is left off.
            size_t end = want.rfind("</" + d.root().local_name() + ">");
            if (start != std::string::npos && end != std::string::npos) {
                EXPECT_EQ(d.root().c14n(c.exclusive),
                          want.substr(start, end + d.root().local_name().size() + 3 - start))
                    << c.file;
            }
        }
    }
}

TEST(XmlOutput, CanonicalEbicsSubtrees) {
    Document d = parse(read_file(data_path("c14n/ebics-request.xml")));
    auto marked = d.root().xpath("//*[@authenticate='true']");
    ASSERT_EQ(marked.size(), 1u);
    std::string h = marked[0].c14n();
    // The inclusive form lists the ds declaration although the header does not use it, and the
    // exclusive form further down leaves it out. A digest is taken over exact bytes, so the two
    // forms cannot stand in for each other.
    EXPECT_EQ(h.rfind("<header xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                      "authenticate=\"true\">\n    <static>", 0), 0u)
        << h;
    // "</header>" has nine characters. That the result ends there shows that the white space after
    // the element is not part of it.
    EXPECT_EQ(h.substr(h.size() - 9), "</header>");
    EXPECT_EQ(marked[0].c14n(true).rfind("<header xmlns=\"urn:org:ebics:H004\" authenticate=\"true\">", 0), 0u);
    Element si = *d.root().find("*/SignedInfo");
    // Here the default namespace is the unused one: SignedInfo is written with the prefix ds, so
    // the exclusive form drops urn:org:ebics:H004.
    EXPECT_EQ(si.c14n().rfind("<ds:SignedInfo xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">", 0), 0u);
    EXPECT_EQ(si.c14n(true).rfind("<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">", 0), 0u);
    // The subtree of a prefixed response: xml:lang of an ancestor does not
    // enter, and the element's own declarations do.
    Document resp = parse(read_file(data_path("c14n/ebics-response-prefixed.xml")));
    Element text = *resp.root().find("*/{urn:other}Text");
    EXPECT_EQ(text.c14n(),
              "<Text xmlns=\"urn:other\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:h004=\"urn:org:ebics:H004\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xml:lang=\"de\">Sch\xc3\xb6n &amp; gut &lt;ok&gt;</Text>");
    EXPECT_EQ(text.c14n(true), "<Text xmlns=\"urn:other\" xml:lang=\"de\">Sch\xc3\xb6n &amp; gut &lt;ok&gt;</Text>");
}

// ---------------------------------------------------------------------------
// Maker

TEST(XmlMaker, InputsToRenderedBytes) {
    // p and r name the same URI. That makes r:T come out as plain T when p is the default.
    NsMap table{{"p", "urn:P"}, {"q", "urn:Q"}, {"r", "urn:P"}, {"xsi", "http://www.w3.org/2001/XMLSchema-instance"}};
    struct Case {
        // A function and not a finished element, so every row builds with a maker of its own and
        // none inherits prefixes from the row before.
        std::function<Element()> make;
        const char* out;
    } cases[] = {
        {[] { ElementMaker E("urn:U"); return E("A", {E("B", {"x"})}); }, "<A xmlns=\"urn:U\"><B>x</B></A>"},
        {[&] { ElementMaker E(table, {"p"}); return E("p:T", {E("p__T"), E("T")}); },
         "<T xmlns=\"urn:P\"><T/><T/></T>"},
        {[&] { ElementMaker E(table, {"p"}); return E("A", {E("q:T"), E("B")}); },
         "<A xmlns=\"urn:P\" xmlns:q=\"urn:Q\"><q:T/><B/></A>"},
        {[&] { ElementMaker E(table, {"p", "q"}); return E("A", {E("B")}); },
         "<A xmlns=\"urn:P\" xmlns:q=\"urn:Q\"><B/></A>"},
        {[&] { ElementMaker E(table, {"p"}); return E("A", {E("r:T")}); }, "<A xmlns=\"urn:P\"><T/></A>"},
        {[&] { ElementMaker E(table, {"p"}); return E("A", {}, {{"xsi__type", "t"}}); },
         "<A xmlns=\"urn:P\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"t\"/>"},
        {[] { ElementMaker E; return E("A", {Content(std::vector<Content>{"x", std::vector<Content>{"y", nullptr}}), nullptr}); },
         "<A>xy</A>"},
        {[] { ElementMaker E; return E("A", {""}); }, "<A></A>"},
        {[] { ElementMaker E; return E("A", {E("B"), "t"}); }, "<A><B/>t</A>"},
        {[] { ElementMaker E; return E("A", {nullptr}); }, "<A/>"},
        {[] { ElementMaker E; return E("{x}A"); }, "<ns0:A xmlns:ns0=\"x\"/>"},
        {[] { ElementMaker E; return E("A", {Content::of_dict({{"End", "2"}, {"Start", "1"}})}); },
         "<A><Start>1</Start><End>2</End></A>"},
        {[] { ElementMaker E; return E("A", {Content::of_dict({{"Value", "v"}, {"Name", "n"}})}); },
         "<A><Name>n</Name><Value>v</Value></A>"},
        {[] { ElementMaker E; return E("A", {Content::of_dict({{"@Ccy", "5"}, {"#text", "1.00"}})}, {{"Ccy", "X"}}); },
         "<A Ccy=\"5\">1.00</A>"},
        {[] { ElementMaker E; return E("A", {Content::of_dict({{"B", nullptr}})}); }, "<A><B/></A>"},
        {[] { ElementMaker E; return E("A", {Content::of_dict({{"B", std::vector<Content>{"1", "2"}}})}); },
         "<A><B>12</B></A>"},
        {[] { ElementMaker E; return E("A", {std::vector<Content>{Content::of_dict({{"X", "1"}}), Content::of_dict({{"Y", "2"}})}}); },
         "<A><X>1</X><Y>2</Y></A>"},
        {[] {
             ElementMaker E;
             return E("A", {Content::of_dict({{"B", Content::of_dict({{"C", "c"}, {"#text", "t"}})}})});
         },
         "<A><B><C>c</C>t</B></A>"},
        {[] {
             ElementMaker E("urn:H000");
             return E("ebicsHEVRequest", {E("HostID", {"EBIXHOST"})});
         },
         "<ebicsHEVRequest xmlns=\"urn:H000\"><HostID>EBIXHOST</HostID></ebicsHEVRequest>"},
        {[] {
             // Of several listed prefixes the first becomes the default namespace and the others
             // are declared at the root from the start, even if they are used deeper down. "ds:"
             // and "ds__" are two spellings of the same prefix.
             ElementMaker E(NsMap{{"S001", "urn:S001"}, {"ds", "urn:ds"}}, {"S001", "ds"});
             return E("UserSignatureData", {E("OrderSignatureData", {E("ds:X509Data", {E("ds__X509IssuerSerial")})})});
         },
         "<UserSignatureData xmlns=\"urn:S001\" xmlns:ds=\"urn:ds\"><OrderSignatureData><ds:X509Data>"
         "<ds:X509IssuerSerial/></ds:X509Data></OrderSignatureData></UserSignatureData>"},
    };
    // The rows also settle how content is taken. Nested lists are flattened and null adds nothing,
    // but an empty string gives "<A></A>" and not "<A/>". Of a dictionary, "@" keys become
    // attributes and win over those passed separately, "#text" becomes text, and Start is written
    // before End and Name before Value, whatever order the keys have.
    for (auto& c : cases) EXPECT_EQ(c.make().render("utf-8", false), c.out) << c.out;
}

TEST(XmlMaker, PrefixMapGrowsAndErrors) {
    NsMap table{{"p", "urn:P"}, {"q", "urn:Q"}};
    ElementMaker E(table, {"p"});
    Element before = E("B");
    // The result is not needed: using q makes the maker remember it. Elements made before keep
    // their declarations, and those made later carry xmlns:q even if they do not use it.
    E("q:T");
    Element after = E("C");
    EXPECT_EQ(before.render("utf-8", false), "<B xmlns=\"urn:P\"/>");
    EXPECT_EQ(after.render("utf-8", false), "<C xmlns=\"urn:P\" xmlns:q=\"urn:Q\"/>");
    try {
        E("x:T");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown namespace \"x\"");
    }
    try {
        // With a prefix table the name is cut at its first colon, even inside braces, so the
        // message speaks of "{http". Changing how names are cut changes this text.
        E("{http://example.org}T");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown namespace \"{http\"");
    }
    ElementMaker text("urn:U");
    EXPECT_THROW(text("ds:T"), ValueError);
    // An unknown prefix in the list is noticed when the maker is built, as a KeyError, and not at
    // the first element.
    EXPECT_THROW(ElementMaker(table, {"p", "zz"}), KeyError);
    ElementMaker none;
    // Without any namespace given, a colon in the name is a TypeError where the other makers raise
    // ValueError. "{urn:x}T" fails for its colon too, while "{x}A" in the table above works.
    EXPECT_THROW(none("p:T"), TypeError);
    EXPECT_THROW(none("{urn:x}T"), TypeError);
    // An attribute needs a plain value, so a dictionary under an "@" key is refused.
    EXPECT_THROW(E("A", {Content::of_dict({{"@a", Content::of_dict({})}})}), TypeError);
    EXPECT_THROW(E("A", {"\x01"}), ValueError);
    EXPECT_THROW(E("bad name"), ValueError);
    // Dictionary children: a prefixed key that no table holds.
    EXPECT_THROW(E("A", {Content::of_dict({{"zz:B", "1"}})}), ValueError);
}

// ---------------------------------------------------------------------------
// Dictionary form

TEST(XmlDict, ReadingTable) {
    // In the plain form an element without attributes and children is just its text, or None; the
    // consistent form makes a dictionary of every element. Children come first, then "@" keys by
    // local name, then "#text", which is the text before the first child: in "<A>x<B/>y</A>" the
    // "y" is dropped. Repeated children form a list in the place of the first.
    struct Case { const char* xml; const char* plain; const char* consistent; } cases[] = {
        {"<A/>", "{'A': None}", "{'A': {}}"},
        {"<A> x </A>", "{'A': 'x'}", "{'A': {'#text': 'x'}}"},
        {"<A>   </A>", "{'A': None}", "{'A': {}}"},
        {"<Amt Ccy=\"EUR\">0.00</Amt>", "{'Amt': {'@Ccy': 'EUR', '#text': '0.00'}}",
         "{'Amt': {'@Ccy': 'EUR', '#text': '0.00'}}"},
        {"<A xmlns:q=\"urn:q\" q:Ccy=\"X\"/>", "{'A': {'@Ccy': 'X'}}", "{'A': {'@Ccy': 'X'}}"},
        {"<A><B>1</B><B>2</B><C/></A>", "{'A': {'B': ['1', '2'], 'C': None}}",
         "{'A': {'B': [{'#text': '1'}, {'#text': '2'}], 'C': {}}}"},
        {"<A><B>1</B></A>", "{'A': {'B': '1'}}", "{'A': {'B': {'#text': '1'}}}"},
        {"<A>x<B/>y</A>", "{'A': {'B': None, '#text': 'x'}}", "{'A': {'B': {}, '#text': 'x'}}"},
        {"<p:A xmlns:p=\"urn:p\" b=\"1\"><p:B/><C/><p:B>t</p:B></p:A>", "{'A': {'B': [None, 't'], 'C': None, '@b': '1'}}",
         "{'A': {'B': [{}, {'#text': 't'}], 'C': {}, '@b': '1'}}"},
        {"<A><?pi x?><B/></A>", "{'A': {'B': None}}", "{'A': {'B': {}}}"},
    };
    for (auto& c : cases) {
        Element e = XML(c.xml);
        EXPECT_EQ(repr(e.to_dict()), c.plain) << c.xml;
        EXPECT_EQ(repr(e.to_dict(true)), c.consistent) << c.xml;
    }
}

TEST(XmlDict, RoundTrips) {
    const char* docs[] = {
        "<A xmlns=\"urn:U\"><Start>1</Start><End>2</End></A>",
        "<A xmlns=\"urn:U\"><Amt Ccy=\"EUR\">1.00</Amt><Nm>x</Nm><Empty/></A>",
        "<A xmlns=\"urn:U\" v=\"1\"><B><C>c</C><D d=\"1\"/></B><Name>n</Name><Value>v</Value></A>",
        "<A xmlns=\"urn:U\">text</A>",
    };
    for (const char* doc : docs) {
        Element e = XML(doc);
        ElementMaker E("urn:U");
        for (bool consistent : {false, true}) {
            DictValue d = e.to_dict(consistent);
            // The outer dictionary has one entry, the root's name with its value, and those are
            // what the maker takes. The names bind into d, which has to stay alive while they are
            // used.
            const auto& [name, value] = d.items.front();
            Element back = E(name, {Content::from_dict_value(value)});
            // The way back is compared twice: the canonical form shows that the XML is the same,
            // the dictionary that reading it again adds or loses nothing.
            EXPECT_EQ(back.c14n(), e.c14n()) << doc;
            EXPECT_EQ(back.to_dict(consistent), d) << doc;
        }
    }
    // A list value merges into one element: not a round trip.
    Element e = XML("<A><B>1</B><B>2</B></A>");
    ElementMaker E;
    EXPECT_EQ(E("A", {Content::from_dict_value(*e.to_dict().get("A"))}).render("utf-8", false), "<A><B>12</B></A>");
}

// The dictionary form built while parsing equals the tree's, values and
// errors alike (the same message for the same document).
TEST(XmlDict, WhileParsingEqualsTheTreeForm) {
    std::string deep;
    // 200 nested elements whose names repeat every three levels, closed in reverse order by the
    // loop below. Together with the 500 equal siblings that follow it covers great depth and long
    // lists.
    for (int i = 0; i < 200; ++i) deep += "<d" + std::to_string(i % 3) + ">";
    deep += "x";
    for (int i = 199; i >= 0; --i) deep += "</d" + std::to_string(i % 3) + ">";
    std::string wide = "<W>";
    for (int i = 0; i < 500; ++i) wide += "\n <N n=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</N>";
    wide += "</W>";
    const std::vector<std::string> docs = {
        "<A/>", "<A> x </A>", "<A>   </A>", kResponse, deep, wide,
        "<A>x<!--c-->y<B/>z<!--d-->w</A>",                 // comments inside and after the text run
        "<A><!--c--> x <B>1</B>tail</A>",                  // a comment first
        "<A><?pi x?>x<B/></A>",                            // a processing instruction ends the run
        "<A>x<?pi?>y<B>1</B><?pi?><B>2</B><C/></A>",
        "<A><![CDATA[ <c> ]]>&amp;&#x20AC;<B/></A>",
        "<A xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" p:a=\"1\" q:a=\"2\" a=\"3\" b=\"&lt;&amp;\"><p:a>c</p:a></A>",
        "<A a=\"v\">t</A>", "<A a=\"\"/>", "<A><B b=\"1\"/><B/><B>t</B></A>",
        "<?xml version=\"1.0\"?><!DOCTYPE A [<!ENTITY e \"v\">]><A>&amp;</A>",
        "<!-- a --><?pi?><A>\n  <B>x</B>\n</A><!-- b --><?pi?>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A>\xe4</A>",
        // A repeated ID is an error also when the first one's element is long done.
        "<r><a xml:id=\"x\"/><b xml:id=\"x\"/></r>", "<r><a xml:id=\"x\"><c/></a><b><d xml:id=\"x\"/></b></r>",
        "<!DOCTYPE r [<!ATTLIST a id ID #IMPLIED>]><r><a id=\"x\"/><a id=\" x\"/></r>",
        "<r><a xml:id=\"x\"/><b xml:id=\"y\"/></r>", "<r><a xml:id=\"1x\"/></r>",
        // Errors: syntax first, then entity references in document order.
        "", "<a></b>", "<a>", "<a/><b/>", "\xff\xfe<", "<a><b></a>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"hello\">]><r>a&x;b</r>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"<i>1</i>\"><!ENTITY y \"2\">]>"
        "<r><s>&x;</s><t a=\"&y;\"/></r>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"1\"><!ENTITY y \"2\">]><r><t a=\"&y;\">\n&x;</t></r>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"hello\">]><r>a&x;b</r><bad",
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<l><m x=\"&b;&a;\"><n>&b;</n></m><o x=\"&a;\"/></l>",
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aa\"><!ATTLIST m i ID #IMPLIED>]>"
        "<l><m i=\"x&a;\"/><m i=\"y\"/><m i=\"xaa\"/></l>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
    };
    // Turns a value or an error into one string, so that both routes can be compared whichever way
    // the document ends. The class and the message of an error are part of the string.
    auto outcome = [](const std::function<DictValue()>& f) {
        try {
            return repr(f());
        } catch (const Error& e) {
            return "error " + e.custom() + ": " + e.message();
        }
    };
    for (const auto& doc : docs)
        for (bool consistent : {false, true}) {
            std::string tree = outcome([&] { return XML(doc).to_dict(consistent); });
            EXPECT_EQ(outcome([&] { return parse_to_dict(doc, consistent); }), tree) << doc;
            if (doc == wide) {
                // Agreement alone would not notice both routes being wrong in the same way, so the
                // large list is also checked against literal text at its start and end.
                EXPECT_EQ(tree.rfind("{'W': {'N': [{'@n': '0', '#text': '0'}, {'@n': '1'", 0), 0u);
                EXPECT_NE(tree.find(", {'@n': '499', '#text': '499'}]}}"), std::string::npos);
            }
        }
}

// Texts are stripped of Unicode white space as the host's str.strip() does.
TEST(XmlDict, TextsStrippedAsTheHostStrips) {
    struct Case { const char* xml; const char* plain; } cases[] = {
        {"<A>\xc2\xa0x y\xe2\x80\x83</A>", "{'A': 'x y'}"},            // no-break and em space
        {"<A>\xe2\x80\x83\xc3\xa4 \t\n</A>", "{'A': '\xc3\xa4'}"},
        {"<A> \xe2\x82\xac\xc2\xa0</A>", "{'A': '\xe2\x82\xac'}"},
        {"<A>\xe3\x80\x80\xc2\x85</A>", "{'A': None}"},                 // ideographic space, NEL
        {"<A>\r\n x\r\n</A>", "{'A': 'x'}"},
        {"<A>\xe2\x80\x8bx</A>", "{'A': '\xe2\x80\x8bx'}"},             // zero width space stays
    };
    for (auto& c : cases) {
        // Both routes strip texts, and each is checked against the literal result.
        EXPECT_EQ(repr(XML(c.xml).to_dict()), c.plain) << c.xml;
        EXPECT_EQ(repr(parse_to_dict(c.xml)), c.plain) << c.xml;
    }
}

// Parses in parallel threads keep their dictionaries, errors and partial
// values apart; a subtree moved between trees parsed in different threads
// stays valid.
TEST(XmlDict, ParallelParsesToDictionaries) {
    std::string expected = repr(parse_to_dict(kResponse));
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The extra tag comes after the complete response, so the error strikes when
                // nearly all values have been made. They must be dropped without touching those of
                // the other threads.
                EXPECT_THROW(parse_to_dict(std::string(kResponse) + "<x>"), Error);
                // Both source documents are temporaries that end with this line. The body has to
                // survive in the tree it was appended to, with moved as the one handle left.
                Element moved = XML("<h/>").append(*XML(kResponse).find("body"));
                if (repr(parse_to_dict(kResponse)) == expected && moved.find("Cube/Cube/Cube"))
                    ++good[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 50);
}

// A builder that fails part way: the failure comes out of the parse and
// every value made so far is released (the sanitizer build checks leaks).
TEST(XmlDict, BuilderFailuresPropagateAndReleaseEverything) {
    // Wraps the real builder and keeps count of the values nobody has taken over yet. Making a
    // value adds one, while handing it to a dictionary or dropping it takes one off, so 0 after a
    // failure means that nothing was left behind.
    struct Failing : DictBuilder {
        DictValueBuilder inner;
        int live = 0, made = 0, fail_at;
        explicit Failing(int at) : fail_at(at) {}
        Value count(Value v) {
            ++live;
            // The failing value is dropped before the throw, because the caller does not receive
            // it and could not release it. With fail_at 0 this branch is not reached, as made is
            // at least 1 here.
            if (++made == fail_at) {
                drop(v);
                throw ValueError("builder gave up");
            }
            return v;
        }
        Value none() override { return count(inner.none()); }
        Value text(std::string_view t) override { return count(inner.text(t)); }
        Value dict() override { return count(inner.dict()); }
        void add(Value d, std::string_view k, Value v) override {
            // The count falls before the call since ownership passes to the dictionary: from here
            // on the value is released together with d.
            --live;
            inner.add(d, k, v);
        }
        void set(Value d, std::string_view k, Value v) override {
            --live;
            inner.set(d, k, v);
        }
        void drop(Value v) noexcept override {
            --live;
            inner.drop(v);
        }
    };
    std::string doc = kResponse;
    // A run without failure tells how many values the document makes, which gives the range of the
    // loop below. One value is left at its end, the finished result, and the caller has to drop
    // it.
    Failing probe(0);
    DictBuilder::Value whole = parse_to_dict(doc, probe);
    EXPECT_EQ(probe.live, 1);
    probe.drop(whole);
    // Failing at every third value reaches early, middle and late stages of the build without a
    // parse for each single one. The same is asked of the dictionary made from a finished tree.
    for (int at = 1; at < probe.made; at += 3) {
        Failing b(at);
        EXPECT_THROW(parse_to_dict(doc, b), ValueError) << at;
        EXPECT_EQ(b.live, 0) << at;
        Failing t(at);
        EXPECT_THROW(XML(doc).to_dict(t), ValueError) << at;
        EXPECT_EQ(t.live, 0) << at;
    }
}

// ---------------------------------------------------------------------------
// Objectified reading

TEST(XmlObj, NullNavigationTable) {
    Document d = parse("<Doc xmlns=\"urn:camt\"><Stmt><Ntry><Amt Ccy=\"EUR\">1</Amt></Ntry><Ntry><Amt>2</Amt><Nm/></Ntry>"
                       "<text>child named text</text></Stmt></Doc>");
    Obj p(d.root());
    Obj stmt = p["Stmt"];
    ASSERT_TRUE(stmt);
    // No element A exists, yet the lookup gives an object that can be asked further. Everything
    // read from it below is empty or false, and no call throws.
    Obj missing = p["A"];
    // The size is the number of siblings with the same name, so Ntry has 2, and 0 for a null
    // element. A null element reports the name it was asked for, and an index past the end keeps
    // the full tag with its namespace. Index -1 is the last sibling, and for the root index 0 is
    // the root itself.
    struct Row { const char* what; bool truth; size_t len; std::optional<std::string> text; std::string tag; } rows[] = {
        {"p.A", bool(missing), missing.size(), missing.text(), missing.tag()},
        {"p.A.B.C", bool(missing["B"]["C"]), missing["B"]["C"].size(), missing["B"]["C"].text(), missing["B"]["C"].tag()},
        {"p.A[0]", bool(missing.at(0)), missing.at(0).size(), missing.at(0).text(), missing.at(0).tag()},
        {"p.A[3]", bool(missing.at(3)), missing.at(3).size(), missing.at(3).text(), missing.at(3).tag()},
        {"Stmt.Ntry", bool(stmt["Ntry"]), stmt["Ntry"].size(), std::nullopt, stmt["Ntry"].tag()},
        {"Stmt.Ntry[1].Amt", bool(stmt["Ntry"].at(1)["Amt"]), 1, stmt["Ntry"].at(1)["Amt"].text(), "{urn:camt}Amt"},
        {"Stmt.Ntry[-1].Nm", bool(stmt["Ntry"].at(-1)["Nm"]), 1, stmt["Ntry"].at(-1)["Nm"].text(), "{urn:camt}Nm"},
        {"Stmt.Ntry[2]", bool(stmt["Ntry"].at(2)), stmt["Ntry"].at(2).size(), stmt["Ntry"].at(2).text(),
         stmt["Ntry"].at(2).tag()},
        {"root[0]", bool(p.at(0)), p.at(0).size(), std::nullopt, p.at(0).tag()},
        {"root[1]", bool(p.at(1)), p.at(1).size(), p.at(1).text(), p.at(1).tag()},
        {"Stmt.text", bool(stmt["text"]), stmt["text"].size(), stmt["text"].text(), stmt["text"].tag()},
    };
    struct Want { bool truth; size_t len; std::optional<std::string> text; std::string tag; } want[] = {
        {false, 0, std::nullopt, "A"},
        {false, 0, std::nullopt, "C"},
        {false, 0, std::nullopt, "A"},
        {false, 0, std::nullopt, "A"},
        {true, 2, std::nullopt, "{urn:camt}Ntry"},
        {true, 1, "2", "{urn:camt}Amt"},
        {true, 1, std::nullopt, "{urn:camt}Nm"},
        {false, 0, std::nullopt, "{urn:camt}Ntry"},
        {true, 1, std::nullopt, "{urn:camt}Doc"},
        {false, 0, std::nullopt, "{urn:camt}Doc"},
        {true, 1, "child named text", "{urn:camt}text"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].truth, want[i].truth) << rows[i].what;
        EXPECT_EQ(rows[i].len, want[i].len) << rows[i].what;
        EXPECT_EQ(rows[i].text, want[i].text) << rows[i].what;
        EXPECT_EQ(rows[i].tag, want[i].tag) << rows[i].what;
    }
    // Both truth tests on a present leaf without text.
    Obj nm = stmt["Ntry"].at(1)["Nm"];
    // Being there and having children are separate questions: Nm is empty but present, so code
    // that means "does it exist" must not ask has_children.
    EXPECT_TRUE(nm.present());
    EXPECT_FALSE(nm.has_children());
    EXPECT_TRUE(stmt.has_children());
    EXPECT_FALSE(missing.has_children());
    // Attributes.
    EXPECT_EQ(stmt["Ntry"]["Amt"].attr("@Ccy"), "EUR");
    EXPECT_EQ(stmt["Ntry"].at(1)["Amt"].attr("@Ccy"), std::nullopt);
    EXPECT_EQ(missing.attr("@Ccy"), std::nullopt);
    // Parents lead back through null elements to the last present one.
    Obj c = missing["B"]["C"];
    EXPECT_EQ(c.parent()->tag(), "B");
    EXPECT_EQ(c.parent()->parent()->tag(), "A");
    // Three steps up from the null C, through B and A, stands the real root. A null element thus
    // remembers what it was looked up from.
    EXPECT_TRUE(c.parent()->parent()->parent()->element()->same(d.root()));
    EXPECT_TRUE(stmt["Ntry"].at(2).parent()->element()->same(*stmt.element()));
    // An index past the root's only position has no parent, because the root has none.
    EXPECT_FALSE(p.at(1).parent().has_value());
    // Iteration visits the siblings of the same name; nothing for null.
    EXPECT_EQ(stmt["Ntry"].at(1).siblings().size(), 2u);
    EXPECT_TRUE(missing.siblings().empty());
    // A different namespace is another name.
    EXPECT_FALSE(p["{urn:other}Stmt"]);
    EXPECT_TRUE(p["{urn:camt}Stmt"]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits that keep a parse linear

namespace {

// Writes the declarations first and then the attributes, each after the gap: one of each gives <r
// xmlns:p0='urn:0' a0="v"/>. A gap with a line break spreads a single tag over many lines.
std::string tag_with(const std::string& name, int attributes, int namespaces, const std::string& gap = " ") {
    std::string t = "<" + name;
    for (int i = 0; i < namespaces; ++i) t += gap + "xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    for (int i = 0; i < attributes; ++i) t += gap + "a" + std::to_string(i) + "=\"v\"";
    return t + "/>";
}

// Both parse paths: the tree and the dictionary form made while parsing.
void expect_both_refuse(const std::string& doc, const std::string& fragment) {
    expect_syntax_error([&] { parse(doc); }, fragment);
    expect_syntax_error([&] { parse_to_dict(doc); }, fragment);
}

}  // namespace

TEST(XmlLimits, AttributesAndNamespaceDeclarationsPerStartTag) {
    // Up to the limits a start tag is read as ever.
    Element r = parse(tag_with("r", 256, 256)).root();
    // The two limits are separate: 256 attributes and 256 declarations fit into one tag, 512 in
    // all.
    EXPECT_EQ(r.attributes().size(), 256u);
    EXPECT_EQ(r.nsmap().size(), 256u);
    EXPECT_EQ(parse_to_dict(tag_with("r", 256, 0)).get("r")->items.size(), 256u);
    expect_both_refuse(tag_with("r", 257, 0), "Too many attributes on element 'r' (more than 256), line 1, column 1");
    expect_both_refuse(tag_with("r", 0, 257),
                       "Too many namespace declarations on element 'r' (more than 256), line 1, column 1");
    // The position is that of the tag's "<", after two blanks on the fourth line, although the
    // attributes run on over some 40000 more lines.
    expect_both_refuse("<?xml version='1.0'?>\n<doc>\n  <x/>\n  " + tag_with("p:r", 40000, 1, "\n ") + "</doc>",
                       "Too many attributes on element 'p:r' (more than 256), line 4, column 3");
    // Quotes of either kind, "=" with blanks around it, ">" inside values.
    std::string odd = "<r";
    // Even numbers give = ">" and odd ones a tab and '>'. A scan that took the first ">" for the
    // end of the tag would count one attribute and let the document through.
    for (int i = 0; i < 300; ++i) odd += " a" + std::to_string(i) + (i % 2 ? " =\t'>'" : "= \">\"");
    expect_both_refuse(odd + "/>", "Too many attributes");
}

TEST(XmlLimits, EarlierErrorsComeFirst) {
    // The mismatch stands before the oversized tag, and the first error in document order is the
    // one to report. A scan for the limits made ahead of the parse must not get in first.
    expect_both_refuse("<d><a></b>" + tag_with("r", 300, 0) + "</d>", "Opening and ending tag mismatch");
    expect_both_refuse("<d a='1' a='2'>" + tag_with("r", 300, 0) + "</d>", "Attribute a redefined");
    // Text, comments and CDATA sections hold no start tags that count.
    std::string pairs;
    for (int i = 0; i < 300; ++i) pairs += " a" + std::to_string(i) + "=\"v\"";
    // 300 pairs that look like attributes, once as text and once in a comment, are no start tag.
    // The text comes back whole and the comment is gone.
    EXPECT_EQ(parse("<r>" + pairs + "<!-- " + pairs + " --></r>").root().text(), pairs);
}

TEST(XmlLimits, OtherEncodings) {
    // UTF-16 with and without byte order mark, as libxml2 detects it.
    std::string doc = "<?xml version='1.0' encoding='UTF-16'?>\n" + tag_with("r", 300, 0);
    std::string le("\xff\xfe", 2), be("\xfe\xff", 2), le_plain;
    // The text is plain ASCII, so UTF-16 is every character with a zero byte, after it in little
    // endian and before it in big endian.
    for (char c : doc) {
        le += c, le += '\0';
        be += '\0', be += c;
        le_plain += c, le_plain += '\0';
    }
    for (const std::string& d : {le, be, le_plain})
        expect_both_refuse(d, "Too many attributes on element 'r' (more than 256), line 2, column 1");
    std::string ok = "<?xml version='1.0' encoding='UTF-16'?><r a='1'/>", ok16("\xff\xfe", 2);
    for (char c : ok) ok16 += c, ok16 += '\0';
    EXPECT_EQ(parse(ok16).root().get("a"), "1");
}

TEST(XmlLimits, DeclarationsInTheInternalSubset) {
    // An entity's text is parsed as content where it is used.
    std::string attrs;
    for (int i = 0; i < 300; ++i) attrs += " a" + std::to_string(i) + "='v'";
    // &#60; turns into "<" when the declaration is read, so the entity's text is a start tag with
    // 300 attributes. It counts when &x; is used, and the message names the entity in place of a
    // position.
    expect_both_refuse("<!DOCTYPE r [<!ENTITY x \"&#60;q" + attrs + "/>\">]><r>&x;</r>",
                       "Too many attributes on element 'q' (more than 256) in entity 'x'");
    // Attribute defaults are compared with the attributes of every start tag.
    std::string dtd = "<!DOCTYPE r [";
    for (int i = 0; i < 16; ++i) dtd += "<!ATTLIST e d" + std::to_string(i) + " CDATA 'x'>";
    // Sixteen defaults are accepted, but they do not appear as attributes: the element has none of
    // its own and reports none.
    EXPECT_EQ(parse(dtd + "]><r><e/></r>").root().child(0).attributes().size(), 0u);
    // d0 to d15 are the sixteen allowed, and d16 is one too many.
    expect_both_refuse(dtd + "<!ATTLIST e d16 CDATA 'x'>]><r><e/></r>",
                       "Too many attribute defaults for element 'e' (more than 16), line 1, column ");
    // Implied and required attributes have no default value.
    std::string plain = "<!DOCTYPE r [";
    for (int i = 0; i < 100; ++i) plain += "<!ATTLIST e i" + std::to_string(i) + " CDATA #IMPLIED>";
    EXPECT_NO_THROW(parse(plain + "]><r><e/></r>"));
}

TEST(XmlLimits, DistinctNames) {
    std::string doc = "<r>";
    for (int i = 0; i < 50000; ++i) doc += "<e" + std::to_string(i) + "/>";
    EXPECT_EQ(parse(doc + "</r>").root().size(), 50000u);
    // The same string grows on, so the document passes the limit of 100000 names near its end,
    // while the 50000 above lie below it.
    for (int i = 50000; i < 120000; ++i) doc += "<e" + std::to_string(i) + "/>";
    expect_both_refuse(doc + "</r>", "Too many distinct names (more than 100000), line 1, column ");
    // After the first error nothing more is read.
    expect_both_refuse("<r>&undefined;" + doc.substr(3) + "</r>", "Entity 'undefined' not defined");
}

// ---------------------------------------------------------------------------
// Records

namespace {

// Three records two levels below the root, each with different content: nested with texts and
// tails, a single child, and empty. White space separates the first two, and Other stands between
// the last two as a sibling that is no record.
const std::string kRecords =
    "<?xml version=\"1.0\"?><Doc xmlns=\"urn:r\"><Head>h</Head><List>"
    "<Rec n=\"1\">t1<Keep>k1<Inner a=\"x\">deep<Deeper/></Inner>tail</Keep><Drop>d1<Sub/></Drop></Rec>\n"
    "  <Rec n=\"2\"><Keep>k2</Keep></Rec><Other/><Rec n=\"3\"/></List><End>e</End></Doc>";

// `levels` elements, each inside the one before.
std::string nested(size_t levels) {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += "<N>";
    for (size_t i = 0; i < levels; ++i) out += "</N>";
    return out;
}

// An element rendered with its attributes, texts and children.
std::string shape(Element e) { return e.render("utf-8", false); }

}  // namespace

TEST(XmlRecords, ParseRecordsHandsOverEachRecordAndKeepsTheSkeleton) {
    // The depth 2 in the pattern counts from Doc as 0, over List as 1, to Rec. An empty content
    // list means that records are built whole.
    struct Row {
        std::vector<std::string> content;
        std::string first;  // the first record as the callback sees it
    } rows[] = {
        {{}, "<Rec xmlns=\"urn:r\" n=\"1\">t1<Keep>k1<Inner a=\"x\">deep<Deeper/></Inner>tail</Keep>"
             "<Drop>d1<Sub/></Drop></Rec>"},
        // Keep is read with its texts, its children built empty; Drop not at all.
        {{"Keep"}, "<Rec xmlns=\"urn:r\" n=\"1\">t1<Keep>k1<Inner a=\"x\"/>tail</Keep></Rec>"},
        {{"Keep/Inner"}, "<Rec xmlns=\"urn:r\" n=\"1\">t1<Keep>k1<Inner a=\"x\">deep<Deeper/></Inner>tail</Keep></Rec>"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> seen;
        Document skeleton = parse_records(kRecords, RecordPattern{2, "Rec", r.content}, [&](_xmlNode* n) {
            // What keep returns has no parent, so it is a tree of its own and can be stored beyond
            // the callback.
            Element copy = RecordReader::keep(n);
            seen.push_back(copy.get("n").value_or("?") + ":" + (copy.parent() ? "parent" : "own tree"));
            if (seen.size() == 1) {
                EXPECT_EQ(shape(copy), r.first);
            }
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"1:own tree", "2:own tree", "3:own tree"}));
        // The skeleton holds everything but the records. The line break between the first two has
        // gone as well, and Other is left alone in List.
        EXPECT_EQ(shape(skeleton.root()),
                  "<Doc xmlns=\"urn:r\"><Head>h</Head><List><Other/></List><End>e</End></Doc>");
    }
}

TEST(XmlRecords, ReaderGoesRecordByRecord) {
    RecordReader reader(kRecords, RecordPattern{2, "Rec", {}});
    EXPECT_FALSE(reader.ready());  // nothing parsed before the first call
    std::vector<std::string> got;
    // next parses on until a record is complete and gives nullptr at the end of the document.
    // Asking again after that is allowed and gives nullptr once more.
    while (_xmlNode* n = reader.next()) {
        Element copy = RecordReader::keep(n);
        got.push_back(*copy.get("n") + (copy.size() ? "+" + copy.child(0).local_name() : ""));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1+Keep", "2+Keep", "3"}));
    EXPECT_TRUE(reader.ready());
    EXPECT_EQ(reader.next(), nullptr);
}

TEST(XmlRecords, ErrorsAreThoseOfTheWholeParse) {
    const std::string bad[] = {
        kRecords.substr(0, kRecords.size() / 2),
        std::string(kRecords).replace(kRecords.find("</Drop>"), 7, "</Drap>"),
        kRecords + "<More/>",
        // Nested deeper than libxml2 reads (257 levels below the root), in
        // a record and before the first one: its refusal, not a lack of
        // memory.
        std::string(kRecords).replace(kRecords.find("<Deeper/>"), 9, nested(253)),
        std::string(kRecords).replace(kRecords.find("<Head>"), 0, nested(257)),
    };
    for (const std::string& xml : bad) {
        // One message per route. parse sets the text expected, and parse_records has to repeat it
        // word for word. The wrong end tag stands in Drop, which this pattern does not build, so
        // skipped content is still checked.
        std::string whole, records, reader;
        try { parse(xml); } catch (const Error& e) { whole = e.message(); }
        try { parse_records(xml, RecordPattern{2, "Rec", {"Keep"}}, [](_xmlNode*) {}); } catch (const Error& e) {
            records = e.message();
        }
        try {
            RecordReader r(xml, RecordPattern{2, "Rec", {}});
            // The loop body is empty because the records do not matter here: reading has to go on
            // until the error comes.
            while (r.next()) {
            }
        } catch (const Error& e) {
            reader = e.message();
        }
        EXPECT_FALSE(whole.empty());
        EXPECT_EQ(records, whole);
        EXPECT_FALSE(reader.empty()) << xml;  // the push parse words some errors its own way
    }
}

TEST(XmlRecords, FirstRecordStopsTheParseThere) {
    const RecordPattern rec{2, "Rec", {}};
    auto first_n = [&](const std::string& xml) {
        std::string n;
        // The node is turned into an element of its own before the attribute is read. When no
        // record is found, the callback's n stays empty and the result is "none".
        const bool found = first_record(xml, rec, [&](_xmlNode* node) { n = *RecordReader::keep(node).get("n"); });
        return found ? n : std::string("none");
    };
    EXPECT_EQ(first_n(kRecords), "1");
    // What follows the first record is not read, whatever it holds.
    const std::string after = kRecords.substr(0, kRecords.find("\n  <Rec n=\"2\">"));
    // This text ends right after the first record, with List and Doc still open. A whole parse
    // would refuse it, but the search is over before that shows.
    EXPECT_EQ(first_n(after), "1");
    // Too deep a nesting, an undefined entity and an invalid byte, all behind the first record.
    EXPECT_EQ(first_n(after + nested(300) + "<Rec n=\"2\">&x;\xff"), "1");
    EXPECT_EQ(first_n("<Doc><Head/><List/></Doc>"), "none");
    // An error before its end is the whole parse's.
    for (const std::string& xml : {std::string(kRecords).replace(kRecords.find("</Drop>"), 7, "</Drap>"),
                                   std::string(kRecords).replace(kRecords.find("<Head>"), 0, nested(257)),
                                   std::string(kRecords).replace(kRecords.find("d1"), 2, "&x;")}) {
        std::string whole, first;
        // The faults in this list stand before or inside the first record, so the search meets
        // them and must report them in the words of the whole parse.
        try { parse(xml); } catch (const Error& e) { whole = e.message(); }
        try { first_n(xml); } catch (const Error& e) { first = e.message(); }
        EXPECT_FALSE(whole.empty());
        EXPECT_EQ(first, whole) << xml;
    }
}

TEST(XmlLimits, BoundedParseCountsWhatItBuilds) {
    // At most 6 nodes, 3 attributes and 3 levels. The first document below meets all three
    // exactly: r, a, the comment, the instruction, b and c make six nodes, x, y and z three
    // attributes, and r, b, c three levels. The comment counts although it is missing from the
    // result.
    const NodeBounds b{6, 3, 3};
    auto wrap = [](const std::string& inner) { return "<r>" + inner + "</r>"; };
    // Up to the bounds the tree is the one parse() makes.
    EXPECT_EQ(parse(wrap("<a x='1' y='2'/><!--c--><?p?><b><c z='3'/></b>"), b).root().render("utf-8", false),
              "<r><a x=\"1\" y=\"2\"/><?p?><b><c z=\"3\"/></b></r>");
    // One node, attribute (a namespace declaration counts as one) or level
    // more, of each kind, stops the parse.
    const std::pair<std::string, std::string> beyond[] = {
        {wrap("<a/><a/><a/><a/><a/><a/>"), "Too many nodes (more than 6), line 1, column 26"},
        {wrap("<!---->" + std::string("<?p?>") + "<a/><!----><?q?><a/>"), "Too many nodes (more than 6)"},
        {wrap("<a x='1' y='2' xmlns:p='urn:p'/><a z='3'/>"), "Too many attributes (more than 3)"},
        {wrap("<a><b><c/></b></a>"), "Too deeply nested (more than 3 levels)"},
        // An entity declaration, and each reference to it (in content or
        // in an attribute value), is a node.
        {"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;&e;&e;&e;&e;</r>", "Too many nodes (more than 6)"},
        {"<!DOCTYPE r [<!ENTITY e 'x'>]><r a='&e;&e;&e;&e;&e;'/>", "Too many nodes (more than 6)"},
        {"<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT a ANY><!ELEMENT b ANY><!ELEMENT c ANY><!ELEMENT d ANY>]><r/>",
         "Too many nodes (more than 6)"},
    };
    // In the first row r and six a make seven nodes. The sixth a starts at column 24, and the
    // reported column 26 lies just behind its name.
    for (const auto& [doc, message] : beyond) {
        expect_syntax_error([&] { parse(doc, b); }, message);
        // Within wider bounds only the layer's other rules can refuse them.
        try {
            // With wide bounds some of these documents are still refused, for their entity
            // references, but the message must not be one about size. That ties the refusal above
            // to the bounds.
            parse(doc, NodeBounds{100, 100, 100});
        } catch (const Error& e) {
            EXPECT_EQ(e.message().find("Too "), std::string::npos) << e.message();
        }
    }
    // Character references are text.
    EXPECT_EQ(parse(wrap("&#60;&#60;&#60;&#60;&#60;&#60;&#60;"), b).root().text(), "<<<<<<<");
}

TEST(XmlLimits, TheStartOfADocumentTellsWhatTheWholeWould) {
    const NodeBounds b{6, 3, 3};
    auto message_of = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            EXPECT_EQ(e.custom(), syntax_error_class);
            return e.message();
        }
        // Written as a std::string because both returns of the lambda have to give the same type.
        return std::string("none");
    };
    const std::string whole = "<r><a/><a/><a/><a/><a/><a/><a/><a/></r>";
    const std::string refused = message_of([&] { parse(whole, b); });
    ASSERT_EQ(refused, "Too many nodes (more than 6), line 1, column 26");
    // A start tells the whole document's error or nothing; every one that
    // holds the first node beyond the bounds tells it.
    for (size_t n = 1; n <= whole.size(); ++n) {
        const std::string got = message_of([&] { check_document_start(whole.substr(0, n), b); });
        // "<r>" and six "<a/>" fill 27 characters. From 28 on the start must give the error of the
        // whole document; below that it may stay silent but must not report anything else.
        if (n >= 28 || got != "none") {
            EXPECT_EQ(got, refused) << n;
        }
    }
    // The document's own fault well before the start ends is its error too;
    // one at its end may come from the cut alone.
    std::string rest;
    // 210000 characters of comments move the wrong end tag far away from the cut. They also exceed
    // the node bound, but that comes later in the document and is not what gets reported.
    for (int i = 0; i < 30000; ++i) rest += "<!---->";
    EXPECT_EQ(message_of([&] { check_document_start("<r><a></b>" + rest, b); }),
              message_of([&] { parse("<r><a></b>" + rest + "</r>", b); }));
    // The same fault at the very end of the start gives nothing.
    EXPECT_EQ(message_of([&] { check_document_start("<r><a></b>", b); }), "none");
}
