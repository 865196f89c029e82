// Core definitions shared by every part of the library: error kinds that
// map one-to-one onto the host's exception classes, the logging interface
// and the plain value types (dates, decimal text) that cross into the host.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo/version.hpp"

namespace zelvo {


// ---------------------------------------------------------------------------
// Errors. Every failure leaves the core as a zelvo::Error; the binding layer
// turns it into the host exception of the same kind. `Custom` errors name a
// module-level exception class (for example "zelvo.swift.SWIFTParserError")
// that the module's binding registers.
enum class ErrorKind {
    Value,
    Type,
    Runtime,
    Key,
    Index,
    NotImplemented,
    Import,
    Overflow,
    Attribute,
    OS,
    DecimalInvalidOperation,  // decimal.InvalidOperation
    Custom,
};

// One constructor argument of a custom host exception: a text (UTF-8), an
// integer or None, so that codes reach the host as its int.
struct ErrorArg {
    enum class Kind { Text, Int, None, BigInt };  // BigInt: `text` holds its decimal digits
    Kind kind = Kind::None;
    std::string text;
    long long number = 0;

    ErrorArg() = default;
    ErrorArg(std::string t) : kind(Kind::Text), text(std::move(t)) {}
    ErrorArg(const char* t) : kind(Kind::Text), text(t) {}
    ErrorArg(std::string_view t) : kind(Kind::Text), text(t) {}
    ErrorArg(long long n) : kind(Kind::Int), number(n) {}
    ErrorArg(int n) : kind(Kind::Int), number(n) {}
    static ErrorArg none() { return {}; }
    // An integer of any size, from its decimal text ("-" for negative).
    static ErrorArg big_int(std::string decimal) {
        ErrorArg a;
        a.kind = Kind::BigInt;
        a.text = std::move(decimal);
        return a;
    }
    friend bool operator==(const ErrorArg&, const ErrorArg&) = default;
};

class Error : public std::exception {
public:
    Error(ErrorKind kind, std::string message, std::string custom = {}, std::vector<ErrorArg> args = {})
        : kind_(kind), message_(std::move(message)), custom_(std::move(custom)), args_(std::move(args)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // Qualified name of the host exception class for ErrorKind::Custom.
    const std::string& custom() const noexcept { return custom_; }
    // The payload of an ErrorKind::Custom error: the arguments its host
    // class is constructed with, in order. Empty: the class gets the message
    // as its one argument.
    const std::vector<ErrorArg>& args() const noexcept { return args_; }

private:
    ErrorKind kind_;
    std::string message_;
    std::string custom_;
    std::vector<ErrorArg> args_;
};

#define ZELVO_ERROR_CLASS(NAME, KIND)                                          \
    struct NAME : Error {                                                      \
        explicit NAME(std::string message) : Error(KIND, std::move(message)) {} \
    };
ZELVO_ERROR_CLASS(ValueError, ErrorKind::Value)
ZELVO_ERROR_CLASS(TypeError, ErrorKind::Type)
ZELVO_ERROR_CLASS(RuntimeError, ErrorKind::Runtime)
ZELVO_ERROR_CLASS(KeyError, ErrorKind::Key)
ZELVO_ERROR_CLASS(IndexError, ErrorKind::Index)
ZELVO_ERROR_CLASS(NotImplementedError, ErrorKind::NotImplemented)
ZELVO_ERROR_CLASS(ImportError, ErrorKind::Import)
ZELVO_ERROR_CLASS(OverflowError, ErrorKind::Overflow)
ZELVO_ERROR_CLASS(AttributeError, ErrorKind::Attribute)
ZELVO_ERROR_CLASS(OSError, ErrorKind::OS)
ZELVO_ERROR_CLASS(InvalidOperation, ErrorKind::DecimalInvalidOperation)
#undef ZELVO_ERROR_CLASS

// An OSError that carries errno and the file name, so the binding can raise
// the host's matching subclass (FileNotFoundError, PermissionError, ...) with
// the host's "[Errno 2] No such file or directory: 'x'" text.
class ErrnoError : public OSError {
public:
    ErrnoError(int error_number, std::string filename);
    // With a text of its own in place of the system's for that number (the
    // host's strerror part), where the system's would mislead.
    ErrnoError(int error_number, std::string filename, std::string text);
    int error_number() const noexcept { return errno_; }
    const std::string& filename() const noexcept { return filename_; }
    // The text in place of the system's; empty: the system's.
    const std::string& text() const noexcept { return text_; }
    // The error of a call given the empty name: the host names it too
    // (open("") says "No such file or directory: ''").
    static ErrnoError of_empty_name(int error_number) { return ErrnoError(error_number, EmptyName{}); }
    // Whether a file name goes with the error (the empty one included).
    bool names_file() const noexcept { return names_empty_ || !filename_.empty(); }

private:
    struct EmptyName {};
    ErrnoError(int error_number, EmptyName);
    int errno_;
    std::string filename_;
    std::string text_;
    bool names_empty_ = false;
};

// An error of a host exception class the binding registers under its
// qualified name. With `args`, the class is constructed with those values
// (for example a return code and its message) instead of the message alone;
// `message` stays the C++ side's what().
struct CustomError : Error {
    CustomError(std::string qualified_class, std::string message, std::vector<ErrorArg> args = {})
        : Error(ErrorKind::Custom, std::move(message), std::move(qualified_class), std::move(args)) {}
};

// ---------------------------------------------------------------------------
// Plain value types that the binding converts to the host's own types.

// A calendar date (datetime.date on the host side).
struct Date {
    int year = 1;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// A naive date and time (datetime.datetime on the host side).
struct DateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// A decimal number kept as the exact text the host's decimal.Decimal accepts
// ("12.50", "-0.00", "1E+3"); the binding builds Decimal(text) from it.
struct DecimalText {
    std::string text;
    friend bool operator==(const DecimalText&, const DecimalText&) = default;
};

// ---------------------------------------------------------------------------
// Logging. The core logs through named loggers ("zelvo", "zelvo.iban", ...);
// the binding installs a sink that forwards each record to the host's logging
// with the format text and its arguments kept apart, as the host expects.
namespace log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

using Arg = std::variant<std::string, long long, double, bool>;

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(std::string_view logger, int level) = 0;
    virtual void emit(std::string_view logger, int level, std::string_view format,
                      const std::vector<Arg>& args) = 0;
};

// Installs the sink (nullptr drops every record). Not owned.
void set_sink(Sink* sink) noexcept;
Sink* sink() noexcept;

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

    bool enabled(int level) const {
        Sink* s = sink();
        return s != nullptr && s->enabled(name_, level);
    }

    template <class... A>
    void log(int level, std::string_view format, A&&... args) const {
        Sink* s = sink();
        if (s == nullptr || !s->enabled(name_, level)) return;
        std::vector<Arg> list;
        list.reserve(sizeof...(A));
        (list.emplace_back(to_arg(std::forward<A>(args))), ...);
        s->emit(name_, level, format, list);
    }
    template <class... A> void debug(std::string_view f, A&&... a) const { log(DEBUG, f, std::forward<A>(a)...); }
    template <class... A> void info(std::string_view f, A&&... a) const { log(INFO, f, std::forward<A>(a)...); }
    template <class... A> void warning(std::string_view f, A&&... a) const { log(WARNING, f, std::forward<A>(a)...); }
    template <class... A> void error(std::string_view f, A&&... a) const { log(ERROR, f, std::forward<A>(a)...); }

private:
    static Arg to_arg(std::string s) { return Arg(std::move(s)); }
    static Arg to_arg(std::string_view s) { return Arg(std::string(s)); }
    static Arg to_arg(const char* s) { return Arg(std::string(s)); }
    static Arg to_arg(bool b) { return Arg(b); }
    static Arg to_arg(double d) { return Arg(d); }
    template <class I>
        requires std::is_integral_v<I>
    static Arg to_arg(I i) { return Arg(static_cast<long long>(i)); }

    std::string name_;
};

}  // namespace log
}  // namespace zelvo
