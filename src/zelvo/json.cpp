// JSON values and their text as the host's json module writes and reads it.
#include "zelvo/json.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "zelvo/host_text.hpp"
#include "zelvo/text.hpp"

namespace zelvo::json {

using host::next_code_point;
using text::append_utf8;

namespace {

// Bounds the recursion of both Writer::dump and Parser::scan, which go one call deeper per nesting
// level, so very deep data ends in an exception instead of using up the stack.
constexpr int kMaxDepth = 1000;

// Nesting beyond kMaxDepth fails as the host's json module does when it runs
// out of recursion depth.
[[noreturn]] void too_deep(const char* where) {
    // `where` is appended directly to the message, so callers pass it with its leading space.
    throw CustomError("builtins.RecursionError", std::string("maximum recursion depth exceeded") + where);
}

const char* kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::String: return "str";
        case Value::Kind::Array: return "list";
        case Value::Kind::Object: return "dict";
    }
    // Reached only if `k` holds none of the enumerators; the switch has no default, so the
    // function still needs a return here.
    return "object";
}

// Being [[noreturn]], it lets as_double end in a call to it without a return statement.
[[noreturn]] void wrong_kind(Value::Kind have, const char* want) {
    throw TypeError(std::string("JSON value is ") + kind_name(have) + ", not " + want);
}

void put_u_escape(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    out += hex[(v >> 12) & 0xF];
    out += hex[(v >> 8) & 0xF];
    out += hex[(v >> 4) & 0xF];
    out += hex[v & 0xF];
}

void dump_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // next_code_point moves `i` past the character, so the bytes from `at` up to `i` are its
        // original UTF-8 and can be copied unchanged further down.
        const std::size_t at = i;
        char32_t cp = next_code_point(s, i);
        // Each `continue` goes on with the while loop, so a character with a short escape never
        // reaches the tests after the switch.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        // The remaining control characters are escaped even when ensure_ascii is off, because a
        // raw one inside a string is refused by Parser::scan_string.
        if (cp < 0x20) {
            put_u_escape(out, static_cast<unsigned>(cp));
        } else if (cp <= 0x7E || !ensure_ascii) {
            out.append(s.substr(at, i - at));
        } else if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            put_u_escape(out, 0xD800 | static_cast<unsigned>(v >> 10));
            put_u_escape(out, 0xDC00 | static_cast<unsigned>(v & 0x3FF));
        } else {
            put_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

// Appends the text of a value tree to a string it doesn't own. It keeps references to both the
// string and the options, so both must outlive it.
class Writer {
public:
    Writer(std::string& out, const DumpOptions& options) : out_(out), options_(options) {}

    // `depth` is the number of containers around `v`: the outermost value has 0. It drives both
    // the nesting limit and the indentation.
    void dump(const Value& v, int depth) {
        if (depth > kMaxDepth) too_deep(" while encoding a JSON object");
        switch (v.kind()) {
            case Value::Kind::Null: out_ += "null"; return;
            case Value::Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return;
            case Value::Kind::Int: out_ += v.integer_text(); return;
            case Value::Kind::Float: {
                double d = v.as_double();
                // NaN and the infinities are handled before float_repr, which would spell them
                // "nan" and "inf" as repr() does, not as JSON text does.
                if (std::isnan(d)) out_ += "NaN";
                else if (std::isinf(d)) out_ += d > 0 ? "Infinity" : "-Infinity";
                else out_ += float_repr(d);
                return;
            }
            case Value::Kind::String: dump_string(out_, v.as_string(), options_.ensure_ascii); return;
            case Value::Kind::Array: {
                const Value::Array& items = v.items();
                // An empty container returns early; otherwise close() would put a line break
                // between its brackets when indenting.
                if (items.empty()) {
                    out_ += "[]";
                    return;
                }
                out_ += '[';
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // Items sit one level deeper than their container, while close() gets the
                    // container's own depth, so the closing bracket lines up with the line that
                    // opened it.
                    separate(i, depth + 1);
                    dump(items[i], depth + 1);
                }
                close(depth, ']');
                return;
            }
            case Value::Kind::Object: {
                const Value::Object& members = v.members();
                if (members.empty()) {
                    out_ += "{}";
                    return;
                }
                out_ += '{';
                // Sorting works on pointers, so neither the value being written nor its order
                // changes and no member is copied.
                std::vector<const Value::Member*> order;
                order.reserve(members.size());
                for (const auto& m : members) order.push_back(&m);
                // std::string compares bytes as unsigned, which for UTF-8 is also code point
                // order. The stable sort keeps members with equal keys, possible in an Object
                // built by hand, in their original order.
                if (options_.sort_keys)
                    std::stable_sort(order.begin(), order.end(),
                                     [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
                for (std::size_t i = 0; i < order.size(); ++i) {
                    separate(i, depth + 1);
                    dump_string(out_, order[i]->first, options_.ensure_ascii);
                    out_ += ": ";
                    dump(order[i]->second, depth + 1);
                }
                close(depth, '}');
                return;
            }
        }
    }

private:
    // Before the i-th item of a container at nesting `level`.
    void separate(std::size_t i, int level) {
        // Tests whether an indent was given, not whether it is non-zero: an indent of 0 still
        // takes the line-breaking path below.
        if (!options_.indent) {
            if (i != 0) out_ += ", ";
            return;
        }
        // No space follows this comma, since a line break comes next and the space would trail at
        // the line's end.
        if (i != 0) out_ += ',';
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level) * *options_.indent, ' ');
    }

    void close(int level, char bracket) {
        if (options_.indent) {
            out_ += '\n';
            out_.append(static_cast<std::size_t>(level) * *options_.indent, ' ');
        }
        out_ += bracket;
    }

    std::string& out_;
    const DumpOptions& options_;
};

// Accepts an optional minus and digits without leading zeros: "0", "-0" and "-12" pass, while "",
// "-", "+5" and "007" fail.
bool valid_integer_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i == s.size()) return false;
    if (s[i] == '0' && i + 1 != s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// ---------------------------------------------------------------------------
// Parser with the host's messages and positions (counted in characters).
class Parser {
public:
    // Keeps only a view, so the text must stay alive while parsing. The resulting values hold
    // their own copies.
    explicit Parser(std::string_view s) : s_(s) {}

    Value parse() {
        if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t i = skip_ws(0);
        // `i` is passed twice: by value as the start and by reference as `next`. The start is
        // copied first, so the callee may overwrite `i` with the position after the value. The
        // other scan calls use the same pattern.
        Value v = scan(i, i, 0);
        i = skip_ws(i);
        if (i != s_.size()) fail("Extra data", i);
        return v;
    }

private:
    std::string_view s_;

    [[noreturn]] void fail(const char* msg, std::size_t byte_pos) const {
        // Line, column and position in characters, as the host reports them.
        std::size_t chars = 0, line = 1, col_start = 0;
        for (std::size_t i = 0; i < byte_pos && i < s_.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s_[i]);
            // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so a
            // multi-byte character adds one to the position.
            if ((c & 0xC0) == 0x80) continue;
            if (c == '\n') {
                ++line;
                col_start = chars + 1;
            }
            ++chars;
        }
        std::string m = msg;
        m += ": line " + std::to_string(line) + " column " + std::to_string(chars - col_start + 1) +
             " (char " + std::to_string(chars) + ")";
        throw ValueError(m);
    }

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
        return i;
    }

    // substr shortens itself at the end of the text, so a cut-off word such as "nul" compares
    // unequal. `i` must not be beyond the end, or substr throws.
    bool at(std::size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }
    bool digit(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

    // Reads one value starting exactly at `i`, with whitespace already skipped by the caller, and
    // sets `next` to the byte after it. Containers come back here for their items with depth + 1.
    Value scan(std::size_t i, std::size_t& next, int depth) {
        if (i >= s_.size()) fail("Expecting value", i);
        char c = s_[i];
        // Only an opening bracket is tested, since scalars don't nest any further.
        if (depth > kMaxDepth && (c == '{' || c == '['))
            too_deep(c == '{' ? " while decoding a JSON object from a unicode string"
                              : " while decoding a JSON array from a unicode string");
        switch (c) {
            case '"': return Value(scan_string(i + 1, next));
            case '{': return scan_object(i + 1, next, depth);
            case '[': return scan_array(i + 1, next, depth);
            // A misspelt word leaves the switch and reaches the number code, where the digit test
            // rejects it with "Expecting value" at its first character. For '-', the same path
            // reads ordinary negative numbers.
            case 'n': if (at(i, "null")) { next = i + 4; return Value(); } break;
            case 't': if (at(i, "true")) { next = i + 4; return Value(true); } break;
            case 'f': if (at(i, "false")) { next = i + 5; return Value(false); } break;
            case 'N': if (at(i, "NaN")) { next = i + 3; return Value(std::nan("")); } break;
            case 'I': if (at(i, "Infinity")) { next = i + 8; return Value(HUGE_VAL); } break;
            case '-': if (at(i, "-Infinity")) { next = i + 9; return Value(-HUGE_VAL); } break;
            default: break;
        }
        // Number: -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
        std::size_t p = i;
        if (s_[p] == '-') ++p;
        if (!digit(p)) fail("Expecting value", i);
        // A leading zero ends the integer part. "01" is therefore read as 0, and parse() then
        // reports "Extra data" at char 1.
        if (s_[p] == '0') ++p;
        else while (digit(p)) ++p;
        bool is_float = false;
        // The point is taken only when a digit follows it. In "1." the number ends after the 1 and
        // the point is left for the caller to refuse.
        if (p < s_.size() && s_[p] == '.' && digit(p + 1)) {
            is_float = true;
            p += 1;
            while (digit(p)) ++p;
        }
        if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
            // A separate cursor tries the exponent, and `p` moves only if at least one digit is
            // found, so "1e+" gives the integer 1 with "e+" left over.
            std::size_t q = p + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (digit(q)) {
                while (digit(q)) ++q;
                p = q;
                is_float = true;
            }
        }
        next = p;
        std::string_view text = s_.substr(i, p - i);
        if (!is_float) {
            // The host reads an integer with int(): too many digits (the sign
            // not counted) are refused here, before anything after them.
            host::check_int_digits(text.size() - (text.front() == '-' ? 1 : 0));
            return Value::integer(text);
        }
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        // On this error from_chars leaves `d` unchanged, so the number is converted again. strtod
        // needs a terminated string, which a view into the text isn't, hence the copy. "1e400"
        // becomes infinity.
        if (r.ec == std::errc::result_out_of_range) {
            std::string copy(text);
            d = std::strtod(copy.c_str(), nullptr);  // gives +-inf or the (sub)normal/zero value
        }
        return Value(d);
    }

    // Reads four bytes without a bounds check; the caller must have made sure they exist.
    // `err_pos` is the byte offset to report, not the offset of the bad digit.
    unsigned hex4(std::size_t i, std::size_t err_pos) const {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = s_[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("Invalid \\uXXXX escape", err_pos);
        }
        return v;
    }

    // `i` is the byte after the opening quote. Plain runs are appended in one piece and escapes
    // are decoded between them, until an unescaped quote ends the string.
    std::string scan_string(std::size_t i, std::size_t& next) {
        const std::size_t begin = i - 1;
        std::string out;
        for (;;) {
            std::size_t j = i;
            while (j < s_.size() && s_[j] != '"' && s_[j] != '\\') {
                // The cast matters where char is signed: bytes of 0x80 and above would otherwise
                // be negative and every non-ASCII character would be refused as a control
                // character.
                if (static_cast<unsigned char>(s_[j]) < 0x20) fail("Invalid control character at", j);
                ++j;
            }
            if (j >= s_.size()) fail("Unterminated string starting at", begin);
            out.append(s_.substr(i, j - i));
            if (s_[j] == '"') {
                next = j + 1;
                return out;
            }
            // backslash at j
            std::size_t e = j + 1;
            if (e >= s_.size()) fail("Unterminated string starting at", begin);
            char c = s_[e];
            if (c != 'u') {
                switch (c) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    default: fail("Invalid \\escape", j);
                }
                i = e + 1;
                continue;
            }
            std::size_t h = e + 1;
            // Demands one more byte after the four digits, since a closing quote must still
            // follow. It also keeps the reads of hex4 inside the text.
            if (h + 4 >= s_.size()) fail("Invalid \\uXXXX escape", e);
            char32_t cp = hex4(h, e);
            std::size_t after = h + 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && after + 6 < s_.size() && s_[after] == '\\' &&
                s_[after + 1] == 'u') {
                char32_t low = hex4(after + 2, after + 1);
                // If the second escape isn't a low surrogate, `after` stays put: the high one is
                // stored alone and the second is read again as a character of its own.
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Reverses the split in dump_string: 0xD83D and 0xDE00 give 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    after += 6;
                }
            }
            append_utf8(out, cp);
            i = after;
        }
    }

    Value scan_object(std::size_t i, std::size_t& next, int depth) {
        Value::Object members;
        // A repeated key keeps its first place and takes the last value, as
        // in the host's dict. Small objects are searched directly; larger
        // ones through an index of their keys.
        std::unordered_map<std::string, std::size_t> index;
        // Adds a member or overwrites the value of an existing key: {"a":1,"b":2,"a":3} ends as
        // a:3, b:2.
        auto add = [&](std::string key, Value v) {
            constexpr std::size_t kDirect = 16;
            if (members.size() < kDirect) {
                for (auto& m : members)
                    if (m.first == key) {
                        m.second = std::move(v);
                        return;
                    }
                members.emplace_back(std::move(key), std::move(v));
                return;
            }
            // Runs once, when the first member arrives after 16 are stored; from then on the index
            // is never empty. It holds positions rather than pointers because growing `members`
            // moves its elements.
            if (index.empty())
                for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
            // members.size() is the position a new key is about to get. For a known key, emplace
            // inserts nothing and `it` gives the earlier position. The key is copied here because
            // it is still moved into `members` below.
            auto [it, fresh] = index.emplace(key, members.size());
            if (!fresh) {
                members[it->second].second = std::move(v);
                return;
            }
            members.emplace_back(std::move(key), std::move(v));
        };
        i = skip_ws(i);
        // An empty object skips the loop with `i` on the '}', just where the loop's break leaves
        // it, so `next` is right in both cases. End of input enters the loop to be reported there.
        if (i >= s_.size() || s_[i] != '}') {
            for (;;) {
                if (i >= s_.size() || s_[i] != '"')
                    fail("Expecting property name enclosed in double quotes", i);
                std::string key = scan_string(i + 1, i);
                i = skip_ws(i);
                if (i >= s_.size() || s_[i] != ':') fail("Expecting ':' delimiter", i);
                i = skip_ws(i + 1);
                Value v = scan(i, i, depth + 1);
                add(std::move(key), std::move(v));
                i = skip_ws(i);
                if (i < s_.size() && s_[i] == '}') break;
                if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
                // Goes straight on to the next key, so a trailing comma as in {"a":1,} fails with
                // "Expecting property name enclosed in double quotes" at the brace.
                i = skip_ws(i + 1);
            }
        }
        next = i + 1;
        return Value(std::move(members));
    }

    Value scan_array(std::size_t i, std::size_t& next, int depth) {
        Value::Array items;
        i = skip_ws(i);
        if (i >= s_.size() || s_[i] != ']') {
            for (;;) {
                items.push_back(scan(i, i, depth + 1));
                i = skip_ws(i);
                if (i < s_.size() && s_[i] == ']') break;
                if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
                // After a comma a value must follow: "[1,]" fails in scan with "Expecting value"
                // at char 3.
                i = skip_ws(i + 1);
            }
        }
        next = i + 1;
        return Value(std::move(items));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
Value& Value::operator=(const Value& other) {
    if (this == &other) return *this;
    kind_ = other.kind_;
    bool_ = other.bool_;
    double_ = other.double_;
    text_ = other.text_;
    // Copying the pointer alone would make both values share one container, so a change to one
    // would show in the other. Copying the elements comes back to this operator for each nested
    // value.
    array_ = other.array_ ? std::make_shared<Array>(*other.array_) : nullptr;
    object_ = other.object_ ? std::make_shared<Object>(*other.object_) : nullptr;
    return *this;
}

Value Value::integer(std::string_view decimal) {
    if (!valid_integer_text(decimal))
        throw ValueError("invalid JSON integer: '" + std::string(decimal) + "'");
    Value v;
    v.kind_ = Kind::Int;
    // With leading zeros refused and "-0" turned into "0", every integer has exactly one text,
    // which lets operator== compare integers by text.
    v.text_ = decimal == "-0" ? "0" : std::string(decimal);
    return v;
}

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) wrong_kind(kind_, "bool");
    return bool_;
}

long long Value::as_int() const {
    if (kind_ != Kind::Int) wrong_kind(kind_, "int");
    long long v = 0;
    auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    // The text was already checked when the value was made, so the only possible error is range:
    // 9223372036854775807 converts, 9223372036854775808 throws.
    if (r.ec != std::errc()) throw OverflowError("Python int too large to convert to C long");
    return v;
}

const std::string& Value::integer_text() const {
    if (kind_ != Kind::Int) wrong_kind(kind_, "int");
    return text_;
}

double Value::as_double() const {
    if (kind_ == Kind::Float) return double_;
    if (kind_ == Kind::Int) {
        double d = std::strtod(text_.c_str(), nullptr);
        // An integer too large for a double comes back from strtod as infinity and is refused. A
        // Float that is itself infinite is returned above without an error.
        if (std::isinf(d)) throw OverflowError("int too large to convert to float");
        return d;
    }
    wrong_kind(kind_, "float");
}

const std::string& Value::as_string() const {
    // text_ also holds the digits of an Int, so without this test an integer would pass as a
    // string.
    if (kind_ != Kind::String) wrong_kind(kind_, "str");
    return text_;
}

const Value::Array& Value::items() const {
    // The test must come before the dereference, since array_ is null for the other kinds.
    if (kind_ != Kind::Array) wrong_kind(kind_, "list");
    return *array_;
}

Value::Array& Value::items() {
    if (kind_ != Kind::Array) wrong_kind(kind_, "list");
    return *array_;
}

const Value::Object& Value::members() const {
    if (kind_ != Kind::Object) wrong_kind(kind_, "dict");
    return *object_;
}

Value::Object& Value::members() {
    if (kind_ != Kind::Object) wrong_kind(kind_, "dict");
    return *object_;
}

// Searches in order and returns the first match; a value that isn't an object, null included,
// raises TypeError through members(). The pointer may dangle once members are added.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members())
        if (m.first == key) return &m.second;
    return nullptr;
}

Value& Value::operator[](std::string_view key) {
    // Lets nested objects grow from a null value: v["a"]["b"] turns v and then its new member "a"
    // into objects. Other kinds raise TypeError in members() below.
    if (kind_ == Kind::Null) *this = Value(Object{});
    for (auto& m : members())
        if (m.first == key) return m.second;
    object_->emplace_back(std::string(key), Value());
    // The reference holds only until the next member is added, since the vector may then move its
    // elements.
    return object_->back().second;
}

void Value::push_back(Value v) {
    // Only null is converted; items() raises TypeError for any other kind that isn't an array.
    if (kind_ == Kind::Null) *this = Value(Array{});
    items().push_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) {
    // No conversion between kinds: the Int 1 and the Float 1.0 differ.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.bool_ == b.bool_;
        // Ordinary double comparison, so a value holding NaN isn't equal even to itself.
        case Value::Kind::Float: return a.double_ == b.double_;
        case Value::Kind::Int:
        case Value::Kind::String: return a.text_ == b.text_;
        case Value::Kind::Array: return *a.array_ == *b.array_;
        // Compares the member vectors in order, so objects with the same members in a different
        // order are unequal.
        case Value::Kind::Object: return *a.object_ == *b.object_;
    }
    return false;
}

std::string dumps(const Value& value, const DumpOptions& options) {
    std::string out;
    Writer(out, options).dump(value, 0);
    return out;
}

Value loads(std::string_view text) { return Parser(text).parse(); }

// Takes the shortest digits and the exponent from to_chars, then lays them out again by repr()'s
// rules for where the point goes and when an exponent is used.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    // The sign is taken off first so that the digits can be handled alone; negative zero keeps it
    // and gives "-0.0".
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars accepts a minus but not a plus, so a '+' has to be skipped.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // Position of the decimal point relative to the start of the digits: 123.45 has digits
    // "12345", exp 2 and decpt 3; 0.1 has digit "1", exp -1 and decpt 0.
    int decpt = exp + 1;
    int nd = static_cast<int>(digits.size());
    // Fixed notation covers exponents from -4 to 15: 0.0001 has decpt -3 and stays fixed, while
    // 0.00001 has decpt -4 and becomes "1e-05". 1e16, with decpt 17, becomes "1e+16".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= nd) {
            // All digits lie before the point: 100.0 has digit "1" and decpt 3, so two zeros are
            // added. The ".0" keeps the text readable as a float; without it the parser would
            // return an Int.
            out += digits;
            out.append(static_cast<std::size_t>(decpt - nd), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
    } else {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out += digits.substr(1);
        }
        int x = decpt - 1;
        out += x < 0 ? "e-" : "e+";
        if (x < 0) x = -x;
        // The exponent has at least two digits, as in "1e-05"; longer ones such as "1e+100" stay
        // as they are.
        if (x < 10) out += '0';
        out += std::to_string(x);
    }
    return out;
}

}  // namespace zelvo::json

