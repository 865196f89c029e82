// Host module zelvo.iban: IBAN and BIC checks, with German bank data from the
// optional Python package `kontocheck`, imported once at start-up.
#include "binding.hpp"

#include <algorithm>

#include "core/object_lock.hpp"
#include "zelvo/iban/iban.hpp"
#include "zelvo/text.hpp"

namespace zelvo::bind {

namespace {

namespace ib = zelvo::iban;

// The host's text of a str argument, upper-cased the way the host does it.
// ASCII text is viewed in place (the checks upper-case ASCII themselves);
// other text goes through str.upper() and is held as UTF-8 (lone surrogates
// kept as their three bytes, so they simply never match).
class HostText {
public:
    explicit HostText(py::handle s, bool upper = true) {
        // A str subclass's upper() may hand back anything.
        if (!PyUnicode_Check(s.ptr()))
            throw TypeError("expected str, got " + utf8(py::str(py::type::of(s).attr("__name__"))));
        if (PyUnicode_IS_ASCII(s.ptr())) {
            view_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(s.ptr())),
                                     static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
            return;
        }
        py::object text = upper ? s.attr("upper")() : py::reinterpret_borrow<py::object>(s);
        own_ = text_utf8(text);
        view_ = own_;
    }
    std::string_view view() const { return view_; }

private:
    std::string own_;
    std::string_view view_;
};

// The checked value of an optional text parameter: empty for None and "".
HostText optional_text(py::handle v) {
    static const py::str* empty = new py::str("");
    return HostText(v.is_none() ? py::handle(*empty) : v);
}

// Host text of core text: the UTF-8 that HostText made, lone surrogates included.
py::str host_str(std::string_view s) { return host_text(s); }

// Core text of a library answer (its str()), lone surrogates included.
std::string core_text(py::handle answer) { return text_utf8(py::str(answer)); }

// What kontocheck's C library takes. It copies IBANs and BICs into buffers of
// fixed size and overruns them on longer text, which ends the process (with
// stack protection: "stack smashing detected", without it: silent damage),
// and it reads digits past the end of texts that hold fewer than it expects.
// Its buffers, confirmed with texts of 0 to 300 characters of letters, digits
// and NULs (the first length that aborts lies beyond the buffer, where the
// overrun reaches the stack's guard):
//   iban_check (check_iban)       IBAN letters and digits into 64 bytes: 63
//   iban2bic (get_bic of an IBAN) IBAN letters and digits into 64 bytes: 63;
//                                 of 22, the 18 after the country and check
//                                 digits are read as digits (a letter among
//                                 them sends the read past the end)
//   lut_scl_multi (scl_get_routing and scl_get_bankname)
//                                 BIC into 12 bytes: 11
//   lut_bic (scl_get_routing of a text of digits)
//                                 reads 8 digits, past the end of a shorter one
//   iban_bic_gen (create_iban)    reads the bank code up to its first digit,
//                                 and 8 characters after any leading "+@!"
// The package hands only ASCII to the C library (other text fails its
// encode('ascii') with UnicodeEncodeError) and refuses bank codes of other
// than 8 and account numbers of other than 1 to 10 characters itself. Each
// text is bounded here, after the host's upper-casing (which may make it
// longer: "ß" becomes "SS"); one the library cannot take gets the refusal
// it gives texts of the same kind that it can.
constexpr std::size_t kIbanCheckLimit = 63;
constexpr std::size_t kIbanToBicLimit = 63;
constexpr std::size_t kDirectoryLimit = 11;
constexpr std::size_t kBankCodeLength = 8;
static_assert(ib::kMaxIbanLength < kIbanToBicLimit && ib::kMaxIbanLength <= kIbanCheckLimit &&
              ib::kMaxBicLength <= kDirectoryLimit);

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

// The part of a text the C library reads: up to its first NUL. Every limit
// above is measured on it, and every text goes to the library only as that
// part or not at all.
std::string_view readable(std::string_view s) { return s.substr(0, std::min(s.find('\0'), s.size())); }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// kontocheck.KontoCheckError(KontoCheckError.<code>), raised without asking
// the library.
[[noreturn]] void refuse(py::handle mod, const char* code) {
    py::object kind = mod.attr("KontoCheckError");
    py::object error = kind(kind.attr(code));
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

// The text of a German IBAN for kontocheck.get_bic, as the C library reads
// it (up to its first NUL). The library keeps only its letters and digits:
// more of them than any IBAN has are cut to one more (the library refuses
// both by their length, INVALID_IBAN_LENGTH, without the overrun); an IBAN of
// the German length must hold digits where the library reads its bank code
// and account number. Text beyond ASCII goes as it is: the package refuses it
// before its C library.
py::object iban_for_library(py::handle mod, const std::string& whole) {
    if (!text::is_ascii(whole)) return host_str(whole);
    const std::string_view iban = readable(whole);
    std::string kept;
    for (char c : iban)
        if (is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept += c;
    if (kept.size() > ib::kMaxIbanLength) return host_str(kept.substr(0, ib::kMaxIbanLength + 1));
    if (kept.size() == 22 && kept.starts_with("DE")) {
        if (!all_digits(std::string_view(kept).substr(4, kBankCodeLength))) refuse(mod, "INVALID_BLZ");
        if (!all_digits(std::string_view(kept).substr(4 + kBankCodeLength))) refuse(mod, "INVALID_KTO");
    }
    return host_str(iban);
}

// kontocheck.check_iban as the package defines it: a thin wrapper that hands
// the ASCII bytes of the IBAN to the C function iban_check of the CDLL
// kontocheck.libkontocheck and answers whether its code (or, when that is 0,
// the code left in its second argument) is KontoCheckError.OK. While the
// module still holds that wrapper, that CDLL and that C function, the check
// calls the C function itself: the same answer without the per-call work of
// ctypes. Anything the host replaced goes through the module's attributes.
class DirectIbanCheck {
public:
    explicit DirectIbanCheck(py::handle mod) {
        try {
            setup(mod);
        } catch (const std::exception&) {
            // Not the package's own wrapper: the module's attributes serve.
            PyErr_Clear();
            fn_ = nullptr;
        }
    }

    // The answer for `iban` (at most kIbanCheckLimit ASCII bytes), or nullopt when the
    // module's attributes are no longer the ones found at start-up.
    std::optional<bool> check(py::handle mod, const std::string& iban) const {
        if (fn_ == nullptr || !same(mod, names().check_iban, wrapper_.ptr()) ||
            !same(mod, names().library, library_.ptr()))
            return std::nullopt;
        // The wrapper asks the CDLL for its attribute on every call.
        if (!same(library_, names().iban_check, function_.ptr())) return std::nullopt;
        int retval = 0;
        int result = fn_(iban.c_str(), &retval);
        if (result == 0) result = retval;
        return result == ok_;
    }

private:
    using Fn = int (*)(const char*, int*);
    struct Names {
        PyObject* check_iban = interned("check_iban");
        PyObject* library = interned("libkontocheck");
        PyObject* iban_check = interned("iban_check");
    };
    static const Names& names() {
        static const Names* n = new Names();
        return *n;
    }
    static bool same(py::handle owner, PyObject* name, PyObject* expected) {
        PyObject* v = PyObject_GetAttr(owner.ptr(), name);
        if (v == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(v);
        return v == expected;
    }

    void setup(py::handle mod) {
        fn_ = nullptr;
        if (!py::hasattr(mod, "libkontocheck") || !py::hasattr(mod, "KontoCheckError")) return;
        py::module_ ctypes = py::module_::import("ctypes");
        wrapper_ = mod.attr("check_iban");
        library_ = mod.attr("libkontocheck");
        if (!py::isinstance(wrapper_, py::module_::import("types").attr("FunctionType")) ||
            !py::str(wrapper_.attr("__module__")).equal(py::str("kontocheck")) ||
            !py::isinstance(library_, ctypes.attr("CDLL")))
            return;
        function_ = library_.attr("iban_check");
        // The C function as the wrapper declares it: int iban_check(char*, int*).
        py::object c_int = ctypes.attr("c_int");
        py::tuple expected = py::make_tuple(ctypes.attr("c_char_p"), ctypes.attr("POINTER")(c_int));
        py::object restype = function_.attr("restype"), argtypes = function_.attr("argtypes");
        if (!restype.is(c_int) || !argtypes.equal(expected)) return;
        py::object address = ctypes.attr("cast")(function_, ctypes.attr("c_void_p")).attr("value");
        ok_ = mod.attr("KontoCheckError").attr("OK").cast<int>();
        if (address.is_none()) return;
        fn_ = reinterpret_cast<Fn>(address.cast<std::uintptr_t>());
    }

    py::object wrapper_, library_, function_;
    Fn fn_ = nullptr;
    int ok_ = 1;
};

// The key of the one lock of the bank-data library: one for the process,
// whatever module objects a reload or the host puts in the package's place.
constexpr char kBankDataLock = 0;

// The bank-data library as the Python module `kontocheck`, called by
// attribute on every use. Its C library keeps its state in globals and is
// called by the package without the interpreter lock: one thread at a time
// calls it (the waits without that lock), or two checks at once crash it.
class PyBankData final : public ib::BankData {
public:
    explicit PyBankData(py::module_ mod) : mod_(std::move(mod)), direct_(mod_) {}

    // Called only for an IBAN that matched its country's format.
    bool check_iban(const std::string& iban) override {
        if (iban.size() > ib::kMaxIbanLength || has_nul(iban)) return false;
        ObjectLock lock(&kBankDataLock);
        if (text::is_ascii(iban)) {
            if (std::optional<bool> answer = direct_.check(mod_, iban)) return *answer;
        }
        return truth(call_back_with(mod_.attr("check_iban"), host_str(iban)));
    }

    BicMatch compare_bic(const std::string& iban, const std::string& bic11) override {
        py::object bic;
        ObjectLock lock(&kBankDataLock);
        try {
            bic = call_back_with(mod_.attr("get_bic"), iban_for_library(mod_, iban));
        } catch (py::error_already_set& e) {
            if (e.matches(mod_.attr("KontoCheckError"))) return BicMatch::LibraryError;
            throw;
        }
        return bic.not_equal(host_str(bic11)) ? BicMatch::Different : BicMatch::Same;
    }

    Routing scl_routing(const std::string& bic, std::string_view scheme) override {
        // check_bic asks only for well-formed BICs. A text of digits the
        // package looks up as a bank code, of which the library reads 8.
        if (bic.size() > ib::kMaxBicLength || has_nul(bic) || (all_digits(bic) && bic.size() < kBankCodeLength))
            return Routing::NotListed;
        py::object routing;
        ObjectLock lock(&kBankDataLock);
        try {
            routing = call_back_with(mod_.attr("scl_get_routing"), host_str(bic));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ValueError)) return Routing::NotListed;
            throw;
        }
        if (scheme.empty()) return Routing::Reachable;
        return truth(routing.attr("get")(py::str(std::string(scheme)))) ? Routing::Reachable
                                                                         : Routing::NotReachable;
    }

    // kontocheck.create_iban(bankcode, account, True) unpacked as (IBAN, BIC).
    std::pair<std::string, std::string> create_iban(const std::string& bankcode,
                                                    const std::string& account) override {
        // The package measures both texts; a bank code of the right length
        // that is not all digits the library refuses by its length too. The
        // library reads each up to its first NUL: a bank code holding one is
        // of another length there or in the package, an account number
        // holding one is none.
        if (text::is_ascii(bankcode) && text::is_ascii(account) && bankcode.size() == kBankCodeLength &&
            !account.empty() && account.size() <= 10 && !all_digits(bankcode))
            refuse(mod_, "INVALID_BLZ_LENGTH");
        if (has_nul(bankcode)) refuse(mod_, "INVALID_BLZ_LENGTH");
        if (has_nul(account) && !account.empty() && text::char_count(account) <= 10) refuse(mod_, "INVALID_KTO");
        ObjectLock lock(&kBankDataLock);
        py::object result = call_back_with(mod_.attr("create_iban"), host_str(bankcode), host_str(account), true);
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
        if (!it) {
            // The host's own wording for unpacking what cannot be iterated.
            if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(result.ptr())->tp_iter == nullptr &&
                !PySequence_Check(result.ptr())) {
                PyErr_Clear();
                throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(result.ptr())->tp_name +
                                     " object");
            }
            throw py::error_already_set();
        }
        py::object items[2];
        for (auto& item : items) {
            item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                throw py::value_error("not enough values to unpack (expected 2, got " +
                                      std::to_string(&item - items) + ")");
            }
        }
        py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (extra) throw py::value_error("too many values to unpack (expected 2)");
        if (PyErr_Occurred()) throw py::error_already_set();
        return {core_text(items[0]), core_text(items[1])};
    }
    std::string get_bic(const std::string& iban) override {
        ObjectLock lock(&kBankDataLock);
        return core_text(call_back_with(mod_.attr("get_bic"), iban_for_library(mod_, iban)));
    }
    std::string get_name(const std::string& bankcode) override {
        // The library reads 8 digits of a bank code.
        if (bankcode.size() != kBankCodeLength || !all_digits(bankcode)) refuse(mod_, "INVALID_BLZ_LENGTH");
        ObjectLock lock(&kBankDataLock);
        return core_text(call_back_with(mod_.attr("get_name"), host_str(bankcode)));
    }
    // get_bankname passes at most kMaxBicLength characters: ASCII text within
    // the directory's limit, or other text that the package refuses itself.
    std::string scl_get_bankname(const std::string& bic) override {
        if (text::char_count(bic) > ib::kMaxBicLength || has_nul(bic)) throw ValueError("invalid bic");
        // The package takes a text of digits for a bank code: shorter than
        // one, the library refuses it by its length.
        if (!bic.empty() && bic.size() < kBankCodeLength && all_digits(bic)) refuse(mod_, "INVALID_BLZ_LENGTH");
        ObjectLock lock(&kBankDataLock);
        return core_text(call_back_with(mod_.attr("scl_get_bankname"), host_str(bic)));
    }

private:
    py::module_ mod_;
    DirectIbanCheck direct_;
};

// The loaded library (null when absent); lives as long as the process.
PyBankData* g_library = nullptr;

// check_iban as the module body made it (a borrowed reference: the function
// record, and with it the object, lives as long as the process).
PyObject* g_check_iban = nullptr;

// kontocheck frees its bank data at the end of the program: its exit handler
// `cleanup` calls the C function lut_cleanup through the module's CDLL, by
// attribute. That attribute is put under the bank-data lock, so the data is
// never freed while a thread of the library reads it. Once the end of the
// program has begun (before any exit handler runs), the data is not freed at
// all: daemon threads of the library may still read it until the library's
// own wait for them, wherever kontocheck's handler stands among the others,
// and the end of the process gives the memory back. kontocheck's own answer
// then is that of a clean-up with nothing left to free.
constexpr long kCleanedUp = 1;  // konto_check's OK

PyObject* locked_cleanup(PyObject* original, PyObject* args) {
    if (host_exit_begun()) return PyLong_FromLong(kCleanedUp);
    try {
        ObjectLock lock(&kBankDataLock);
        return PyObject_Call(original, args, nullptr);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

void guard_cleanup(py::handle kontocheck) {
    static PyMethodDef def = {"lut_cleanup", locked_cleanup, METH_VARARGS, nullptr};
    py::object library = py::getattr(kontocheck, "libkontocheck", py::none());
    py::object cdll = py::module_::import("ctypes").attr("CDLL");
    if (!py::isinstance(library, cdll)) return;
    py::object original = py::getattr(library, "lut_cleanup", py::none());
    if (original.is_none()) return;
    // Once only, whatever reloads follow.
    if (PyCFunction_Check(original.ptr()) && PyCFunction_GET_FUNCTION(original.ptr()) == locked_cleanup) return;
    py::object locked = py::reinterpret_steal<py::object>(PyCFunction_New(&def, original.ptr()));
    if (!locked) throw py::error_already_set();
    library.attr("lut_cleanup") = locked;
}

// A reload runs this again while other threads may check accounts: they go
// on with the library loaded before until the new one is in place, and the
// library is loaded again under its lock, as every call into it is.
void startup(Module& m) {
    py::object log = logger("zelvo.iban");
    py::module_ kontocheck;
    try {
        kontocheck = py::module_::import("kontocheck");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("kontocheck_version", py::none());
        g_library = nullptr;
        ib::set_bank_data(nullptr);
        call_back_with(log.attr("info"), "kontocheck not available");
        return;
    }
    py::object version;
    {
        ObjectLock lock(&kBankDataLock);
        version = call_back(kontocheck.attr("get_version"), py::tuple());
    }
    m.attr("kontocheck_version", version);
    call_back_with(log.attr("info"), version);
    bool valid;
    {
        ObjectLock lock(&kBankDataLock);
        call_back_with(kontocheck.attr("lut_load"), 2);
        valid = truth(call_back(kontocheck.attr("lut_is_valid"), py::tuple()));
    }
    if (!valid) call_back_with(log.attr("warning"), "LUT file expired. The kontocheck package should be updated.");
    guard_cleanup(kontocheck);
    g_library = new PyBankData(kontocheck);
    ib::set_bank_data(g_library);
}

const char* const doc_check_iban =
    "Checks if the given IBAN is valid.\n\n"
    "Optionally the IBAN is checked in the context of a BIC and a country\n"
    "(two-letter code), and as a SEPA IBAN when *sepa* is true. With the\n"
    "kontocheck library, German IBANs are also checked against the bank data.";
const char* const doc_create_iban =
    "Creates a German IBAN from a bank code and an account number.\n\n"
    "When *bic* is true, the tuple (IBAN, BIC) is returned.\n"
    "Requires the kontocheck library.";
const char* const doc_check_bic =
    "Checks if the given BIC is valid.\n\n"
    "Optionally the BIC must belong to *country* and, with *scl*, be listed in\n"
    "the SEPA Clearing Directory (True) or be reachable for one of the schemes\n"
    "SCT, SDD, COR1 and B2B. The directory test requires the kontocheck library.";
const char* const doc_get_bic =
    "Returns the BIC of a German IBAN. Requires the kontocheck library.";
const char* const doc_parse_iban =
    "Splits an IBAN into the tuple (country code, check digits, bank code,\n"
    "account number). The check digits are not verified.";
const char* const doc_get_bankname =
    "Returns the bank name of a German IBAN or of a BIC listed in the SEPA\n"
    "Clearing Directory. Requires the kontocheck library.";

void body(Module& m) {
    py::object check = m.def("check_iban", "iban: str, bic: str = None, country: str = None, sepa: bool = False",
                             doc_check_iban, [](Args& a) -> py::object {
                                 HostText iban(a[0]);
                                 HostText bic = optional_text(a[1]);
                                 HostText country = optional_text(a[2]);
                                 bool sepa = truth(a[3]);
                                 bool ok = ib::check_iban(iban.view(), bic.view(), country.view(), sepa, g_library);
                                 return py::bool_(ok);
                             });
    g_check_iban = check.release().ptr();

    m.def("create_iban", "bankcode: str, account: str, bic: bool = False", doc_create_iban,
          [](Args& a) -> py::object {
              auto [iban, bic] = ib::create_iban(text_utf8(a[0]), text_utf8(a[1]), g_library);
              if (truth(a[2])) return py::make_tuple(host_str(iban), host_str(bic));
              return host_str(iban);
          });

    m.def("check_bic", "bic: str, country: str = None, scl: bool|'SCT'|'SDD'|'COR1'|'B2B' = False",
          doc_check_bic, [](Args& a) -> py::object {
              HostText bic(a[0]);
              HostText country = optional_text(a[1]);
              ib::SclTest scl;
              std::string scheme;
              if (PyUnicode_Check(a[2].ptr())) {
                  scheme = utf8(a[2]);
                  scl = ib::SclTest{ib::SclTest::Scheme, scheme};
              } else if (truth(a[2])) {
                  scl.mode = ib::SclTest::Listed;
              }
              return py::bool_(ib::check_bic(bic.view(), country.view(), scl, g_library));
          });

    m.def("get_bic", "iban: str", doc_get_bic, [](Args& a) -> py::object {
        // The library test comes before the host's upper(), which a str
        // subclass may override.
        ib::require_bank_data(g_library);
        py::object iban = a[0].attr("upper")();
        return host_str(ib::get_bic(HostText(iban, false).view(), g_library));
    });

    m.def("parse_iban", "iban: str", doc_parse_iban, [](Args& a) -> py::object {
        ib::IbanParts p = ib::parse_iban(HostText(a[0]).view());
        return py::make_tuple(py::str(p.country), py::str(p.check_digits), py::str(p.bank_code),
                              py::str(p.account));
    });

    m.def("get_bankname", "iban_or_bic: str", doc_get_bankname, [](Args& a) -> py::object {
        return host_str(ib::get_bankname(TextView(a[0]).view(), g_library));
    });
}

}  // namespace

bool is_builtin_check_iban(py::handle f) { return g_check_iban != nullptr && f.ptr() == g_check_iban; }

const ModuleDef iban_module{
    "zelvo.iban",
    "\nIBAN module of the Python Zelvo package.\n\nThis module defines functions to check and create IBANs.\n",
    {},
    startup,
    body,
    nullptr,
    false,  // IBANs, BICs, bank codes and accounts are checked for their length before any number is read
};

}  // namespace zelvo::bind
