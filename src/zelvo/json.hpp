// JSON values as the host's json module reads and writes them: a value type
// that keeps object members in insertion order and integers of any size as
// their decimal text, the text json.dumps writes (default and indented,
// sorted forms) and a parser with json.loads's rules and messages.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/core.hpp"

namespace zelvo::json {

class Value {
public:
    enum class Kind { Null, Bool, Int, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;  // members in insertion order

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Bool), bool_(b) {}
    Value(int i) : Value(static_cast<long long>(i)) {}
    Value(long i) : Value(static_cast<long long>(i)) {}
    Value(long long i) : kind_(Kind::Int), text_(std::to_string(i)) {}
    Value(unsigned i) : Value(static_cast<unsigned long long>(i)) {}
    Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
    Value(unsigned long long i) : kind_(Kind::Int), text_(std::to_string(i)) {}
    Value(double d) : kind_(Kind::Float), double_(d) {}
    Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(Array a) : kind_(Kind::Array), array_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : kind_(Kind::Object), object_(std::make_shared<Object>(std::move(o))) {}

    Value(const Value& other) { *this = other; }
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);  // deep copy
    Value& operator=(Value&&) noexcept = default;

    // An integer of any size, given as its decimal text ("-12", "123456789012345678901").
    // Raises ValueError for anything else.
    static Value integer(std::string_view decimal);
    static Value array(Array a = {}) { return Value(std::move(a)); }
    static Value object(Object o = {}) { return Value(std::move(o)); }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }

    // Typed access; TypeError when the kind differs.
    bool as_bool() const;
    long long as_int() const;                // OverflowError beyond 64 bits
    const std::string& integer_text() const;  // the decimal text of an Int
    double as_double() const;                 // Float, or Int converted
    const std::string& as_string() const;     // UTF-8
    const Array& items() const;
    Array& items();
    const Object& members() const;
    Object& members();

    // Object member by key: find gives nullptr when absent; operator[] adds a
    // null member at the end when absent (turning a null value into an object).
    const Value* find(std::string_view key) const;
    Value& operator[](std::string_view key);
    void push_back(Value v);  // arrays (a null value becomes an array)

    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double double_ = 0.0;
    std::string text_;  // String (UTF-8) or Int (decimal text)
    std::shared_ptr<Array> array_;
    std::shared_ptr<Object> object_;
};

// How dumps writes: the keyword arguments of the host's json.dumps that the
// library uses, with the host's defaults.
struct DumpOptions {
    // None: one line with ", " and ": " separators. A number: one member or
    // item per line, indented by that many spaces per level, separators ","
    // and ": " (0 breaks lines without indenting).
    std::optional<unsigned> indent;
    // Object members sorted by key (by code point, as the host sorts str).
    bool sort_keys = false;
    // ASCII only, with lower-case \uXXXX escapes (surrogate pairs above
    // U+FFFF); false writes other characters as they are.
    bool ensure_ascii = true;
};

// The JSON text exactly as the host's json.dumps writes it: members in order
// (unless sorted), NaN/Infinity for non-finite floats, no final line end.
// Strings must be UTF-8 (ValueError otherwise).
std::string dumps(const Value& value, const DumpOptions& options = {});

// Parses JSON text as the host's json.loads does: NaN, Infinity and
// -Infinity accepted, integers kept exact as their text, a repeated key
// keeps its first place and its last value, \u escapes of lone surrogates
// kept (encoded as the host's "surrogatepass" writes them). ValueError with
// the host's message ("Expecting value: line 1 column 1 (char 0)") on bad
// input; nesting deeper than 1000 levels raises the host's RecursionError.
Value loads(std::string_view text);

// The host's repr() of a float: the shortest text that reads back to the
// same value ("1.0", "0.1", "1e+16", "1e-05", "inf", "nan").
std::string float_repr(double value);

}  // namespace zelvo::json
