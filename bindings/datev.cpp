// Host module zelvo.datev: the DATEV export (KNE data exchange files).
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "core/class_builder.hpp"
#include "zelvo/datev/collector.hpp"
#include "zelvo/datev/datafile.hpp"
#include "zelvo/datev/module.hpp"
#include "zelvo/datev/records.hpp"

namespace zelvo::bind {

namespace {

namespace dv = zelvo::datev;

// ---------------------------------------------------------------------------
// Value conversions. Texts cross into the core as UTF-8; lone surrogates,
// which a host text may hold, travel as their three-byte form so that no
// text fails (the preparation turns them into "?").

// The standard text form of a value (a text unchanged).
std::string text_of(py::handle v) {
    // A non-text goes through the host's str(), so 42 becomes "42" and None would become "None";
    // callers that treat None as absent test for it first.
    if (PyUnicode_Check(v.ptr())) return text_utf8(v);
    return text_utf8(py::str(v));
}

// The decimal text of the host's integer conversion of a value (an integer,
// or a text of a decimal integer), of any size.
std::string int_text(py::handle v) {
    // The detour through an integer normalises the text: "0042" gives "42", and a float such as
    // 12.9 is cut to "12". A text that is no integer raises the host's own error.
    PyObject* i = PyNumber_Long(v.ptr());
    if (i == nullptr) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(i);
    return text_utf8(py::str(holder));
}

// An integer as long long; values beyond that range are clamped, which keeps
// them out of every valid range they are compared with.
long long clamped(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is both a valid value and the error mark, so the error indicator decides. On overflow the
    // call also returns -1 but sets no error, which leaves the two tests below to pick the limit.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A missing key and an explicit None look the same to the caller. The dict only lends its
// reference, so the result takes one of its own and stays valid if the dict changes.
py::object get(const py::dict& d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// Only presence is demanded: a None stored under the key is returned, and the conversion the
// caller applies decides whether it is acceptable.
py::object required(const py::dict& d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    if (v == nullptr) throw zelvo::KeyError(key);
    return py::reinterpret_borrow<py::object>(v);
}

// None and a missing key both give nullopt, but an empty text stays a present, empty value.
std::optional<std::string> opt_text(const py::dict& d, const char* key) {
    py::object v = get(d, key);
    if (v.is_none()) return std::nullopt;
    return text_of(v);
}

std::optional<double> opt_double(const py::dict& d, const char* key) {
    py::object v = get(d, key);
    if (v.is_none()) return std::nullopt;
    return as_double(v);
}

// A booking date: a date or date-time counts as its calendar date; a text is
// read from its first 10 characters as year-month-day.
Date booking_date(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return date_from_py(v);
    std::string text = text_utf8(v);
    if (auto d = dv::parse_date_text(text)) return *d;
    // Anything beyond plain digits: the host's own integer reading.
    py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(v.ptr(), 0, 10));
    if (!head) throw py::error_already_set();
    // The host's slice counts characters, not UTF-8 bytes. From "2024-03-15T10:00" the head is
    // "2024-03-15" and the pieces are 2024, 03 and 15.
    py::list pieces = head.attr("split")("-");
    std::vector<py::object> numbers;
    // Walked as the host walks a list: an item's integer conversion is host
    // code, which may change the list meanwhile.
    for (std::size_t k = 0; k < py::len(pieces); ++k) {
        py::object p = pieces[k];
        // Every piece is converted before the pieces are counted, so a head of "2024/03/15" fails
        // as an invalid integer, not as a missing month. An empty head is one empty piece and
        // fails here too.
        PyObject* i = PyNumber_Long(p.ptr());
        if (i == nullptr) throw py::error_already_set();
        numbers.push_back(py::reinterpret_steal<py::object>(i));
    }
    // The counts mirror a host date call with the pieces as positional arguments: "2024-03" gives
    // two numbers, so the day is reported missing.
    if (numbers.size() == 1) throw zelvo::TypeError("function missing required argument 'month' (pos 2)");
    if (numbers.size() == 2) throw zelvo::TypeError("function missing required argument 'day' (pos 3)");
    if (numbers.size() > 3)
        throw zelvo::TypeError("function takes at most 3 arguments (" + std::to_string(numbers.size()) + " given)");
    int overflow = 0;
    // Only the overflow flag matters. A year beyond long long is reported with its real digits,
    // since clamped would hand make_date the limit instead; month and day go through clamped
    // directly.
    PyLong_AsLongLongAndOverflow(numbers[0].ptr(), &overflow);
    if (overflow != 0) throw zelvo::ValueError("year " + text_utf8(py::str(numbers[0])) + " is out of range");
    return dv::make_date(clamped(numbers[0]), clamped(numbers[1]), clamped(numbers[2]));
}

// The date comes ready made because the caller needs its year to choose the file. The fields are
// read in a fixed order, so with several bad values the first one read here raises: amount, then
// accountingkey, creditaccount and so on.
dv::Booking booking_from(const py::dict& data, const Date& date) {
    dv::Booking b;
    b.date = date;
    b.amount = as_double(required(data, "amount"));
    py::object key = get(data, "accountingkey");
    // The truth test comes before int_text, so a key of None or one that counts as false leaves
    // the field as Booking initialises it and is not converted.
    if (!key.is_none() && truth(key)) b.accountingkey = int_text(key);
    b.creditaccount = int_text(required(data, "creditaccount"));
    b.voucherfield1 = opt_text(data, "voucherfield1");
    b.voucherfield2 = opt_text(data, "voucherfield2");
    b.debitaccount = int_text(required(data, "debitaccount"));
    b.costcenter1 = opt_text(data, "costcenter1");
    b.costcenter2 = opt_text(data, "costcenter2");
    b.discount = opt_double(data, "discount");
    b.postingtext = opt_text(data, "postingtext");
    b.vatid = opt_text(data, "vatid");
    b.eutaxrate = opt_double(data, "eutaxrate");
    // opt_text cannot tell a missing key from None, hence the separate lookup: without the keyword
    // Booking keeps its initial currency, while an explicit None overwrites it with nullopt.
    if (PyDict_GetItemString(data.ptr(), "currency") != nullptr) b.currency = opt_text(data, "currency");
    b.exchangerate = opt_double(data, "exchangerate");
    return b;
}

dv::CoreRecord core_from(const py::dict& data) {
    dv::CoreRecord r;
    r.account = int_text(required(data, "account"));
    // The key name1 must be there, yet its value may be None, in which case the field keeps its
    // initial state. Without the test text_of would write the word "None".
    py::object name1 = required(data, "name1");
    if (!name1.is_none()) r.name1 = text_of(name1);
    r.customerid = opt_text(data, "customerid");
    r.postcode = opt_text(data, "postcode");
    r.city = opt_text(data, "city");
    r.street = opt_text(data, "street");
    r.title = opt_text(data, "title");
    r.bankname = opt_text(data, "bankname");
    r.bankaccount = opt_text(data, "bankaccount");
    r.bankcode = opt_text(data, "bankcode");
    r.name2 = opt_text(data, "name2");
    r.vatid = opt_text(data, "vatid");
    r.postbox = opt_text(data, "postbox");
    r.country = opt_text(data, "country");
    r.phone = opt_text(data, "phone");
    r.fax = opt_text(data, "fax");
    r.email = opt_text(data, "email");
    r.iban = opt_text(data, "iban");
    r.bic = opt_text(data, "bic");
    return r;
}

// The floating-point keywords take integers of any size; one that no double
// holds is no amount that can be written.
void reject_huge_numbers(const py::dict& data) {
    // Floats, texts and missing keys are passed over here. The largest double is near 1.8e308, so
    // an integer of 10**308 passes and 10**309 is refused by keyword name.
    for (const char* key : {"amount", "discount", "eutaxrate", "exchangerate"}) {
        PyObject* v = PyDict_GetItemString(data.ptr(), key);
        if (v == nullptr || !PyLong_Check(v)) continue;
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            // The host error must be cleared before the C++ exception takes its place, or the
            // indicator would stay set into later host calls. Errors other than overflow are
            // passed on unchanged.
            PyErr_Clear();
            throw zelvo::ValueError(std::string("invalid ") + key);
        }
    }
}

// ---------------------------------------------------------------------------
// Documentation

const char* const kClassDoc = "The DatevKNE class (Postversanddateien)";

const char* const kInitDoc =
    "Creates a DATEV export of one tax adviser for one client.\n"
    "\n"
    ":param adviserid: DATEV number of the accountant (Beraternummer).\n"
    "    A numeric value up to 7 digits.\n"
    ":param advisername: DATEV name of the accountant (Beratername).\n"
    "    An alpha-numeric value up to 9 characters.\n"
    ":param clientid: DATEV number of the client (Mandantennummer).\n"
    "    A numeric value up to 5 digits.\n"
    ":param dfv: The DFV label (DFV-Kennzeichen). Usually the initials\n"
    "    of the client name (2 characters).\n"
    ":param kne: Length of G/L account numbers (Sachkonten). Therefore\n"
    "    subledger account numbers (Personenkonten) are one digit longer.\n"
    "    It must be a value between 4 and 8.\n"
    ":param mediumid: The data medium id (up to 3 digits).\n"
    ":param password: The DATEV password of the accountant (usually\n"
    "    left empty, up to 4 characters).";

// The keyword checks are built from dv::keywords, not from this text, so a keyword added or
// changed there has to be described here by hand.
const char* const kAddDoc =
    "Adds a new accounting entry or a debtor/creditor core data record.\n"
    "\n"
    "Each entry is added to a DATEV data file, grouped by the combination\n"
    "of *inputinfo*, *accountingno*, year of the booking date and entry type.\n"
    "\n"
    ":param inputinfo: Some information string about the passed entry.\n"
    "    For each different value of *inputinfo* a new file is generated.\n"
    "    It can be an alpha-numeric value up to 16 characters (optional).\n"
    ":param accountingno: The accounting number (Abrechnungsnummer).\n"
    "    For accounting entries an integer from 1 to 69 (default: 1),\n"
    "    for debtor and creditor core data it is set to 189.\n"
    "\n"
    "Fields for accounting entries:\n"
    "\n"
    ":param debitaccount: The debit account (Sollkonto) **mandatory**\n"
    ":param creditaccount: The credit account (Gegen-/Habenkonto) **mandatory**\n"
    ":param amount: The posting amount **mandatory**\n"
    ":param date: The booking date, a date object or an ISO 8601\n"
    "    formatted string **mandatory**\n"
    ":param voucherfield1: Usually the invoice number (Belegfeld1) [12]\n"
    ":param voucherfield2: The due date in form of DDMMYY or the\n"
    "    payment term id, mostly not used (Belegfeld2) [12]\n"
    ":param postingtext: The posting text. Usually the debtor/creditor\n"
    "    name (Buchungstext) [30]\n"
    ":param accountingkey: DATEV accounting key consisting of\n"
    "    adjustment key and tax key.\n"
    "\n"
    "    Adjustment keys (Berichtigungsschlüssel):\n"
    "\n"
    "    - 1: Steuerschlüssel bei Buchungen mit EU-Tatbestand\n"
    "    - 2: Generalumkehr\n"
    "    - 3: Generalumkehr bei aufzuteilender Vorsteuer\n"
    "    - 4: Aufhebung der Automatik\n"
    "    - 5: Individueller Umsatzsteuerschlüssel\n"
    "    - 6: Generalumkehr bei Buchungen mit EU-Tatbestand\n"
    "    - 7: Generalumkehr bei individuellem Umsatzsteuerschlüssel\n"
    "    - 8: Generalumkehr bei Aufhebung der Automatik\n"
    "    - 9: Aufzuteilende Vorsteuer\n"
    "\n"
    "    Tax keys (Steuerschlüssel):\n"
    "\n"
    "    - 1: Umsatzsteuerfrei (mit Vorsteuerabzug)\n"
    "    - 2: Umsatzsteuer 7%\n"
    "    - 3: Umsatzsteuer 19%\n"
    "    - 4: n/a\n"
    "    - 5: Umsatzsteuer 16%\n"
    "    - 6: n/a\n"
    "    - 7: Vorsteuer 16%\n"
    "    - 8: Vorsteuer 7%\n"
    "    - 9: Vorsteuer 19%\n"
    "\n"
    ":param discount: Discount for early payment (Skonto)\n"
    ":param costcenter1: Cost center 1 (Kostenstelle 1) [8]\n"
    ":param costcenter2: Cost center 2 (Kostenstelle 2) [8]\n"
    ":param vatid: The VAT-ID (USt-ID) [15]\n"
    ":param eutaxrate: The EU tax rate (EU-Steuersatz)\n"
    ":param currency: Currency, default is EUR (Währung) [4]\n"
    ":param exchangerate: Currency exchange rate (Währungskurs)\n"
    "\n"
    "Fields for debtor and creditor core data:\n"
    "\n"
    ":param account: Account number **mandatory**\n"
    ":param name1: Name1 [20] **mandatory**\n"
    ":param name2: Name2 [20]\n"
    ":param customerid: The customer id [15]\n"
    ":param title: Title [1]\n"
    "\n"
    "    - 1: Herrn/Frau/Frl./Firma\n"
    "    - 2: Herrn\n"
    "    - 3: Frau\n"
    "    - 4: Frl.\n"
    "    - 5: Firma\n"
    "    - 6: Eheleute\n"
    "    - 7: Herrn und Frau\n"
    "\n"
    ":param street: Street [36]\n"
    ":param postbox: Post office box [10]\n"
    ":param postcode: Postal code [10]\n"
    ":param city: City [30]\n"
    ":param country: Country code, ISO-3166 [2]\n"
    ":param phone: Phone [20]\n"
    ":param fax: Fax [20]\n"
    ":param email: Email [60]\n"
    ":param vatid: VAT-ID [15]\n"
    ":param bankname: Bank name [27]\n"
    ":param bankaccount: Bank account number [10]\n"
    ":param bankcode: Bank code [8]\n"
    ":param iban: IBAN [34]\n"
    ":param bic: BIC [11]";

const char* const kAsDictDoc =
    "Generates the DATEV files and returns them as a dictionary.\n"
    "\n"
    "The keys represent the file names and the values the\n"
    "corresponding file data as bytes.";

const char* const kSaveDoc =
    "Generates and saves all DATEV files.\n"
    "\n"
    ":param path: If *path* ends with the extension *.zip*, all files are\n"
    "    stored in this archive. Otherwise the files are saved in a folder.";

// The declaration of `add`: its two parameters, then a check for every
// record keyword (a keyword of both record types takes the core-data entry).
std::string add_declaration() {
    // The order of self, inputinfo and accountingno fixes the positions 0, 1 and 2 by which add
    // reads its bound arguments. The keywords follow **data as name and type pairs.
    std::string d = "self, inputinfo: str = '', accountingno: int = None, **data";
    for (auto type : {dv::RecordType::Account, dv::RecordType::Core})
        for (const auto& k : dv::keywords(type)) d += std::string(", ") + k.name + ": " + k.types;
    return d;
}

// Builds the host class around a shared Collector: the constructor normalises its arguments, add
// sorts records into the collector's files, and as_dict and save both read the result through
// as_files().
void body(Module& m) {
    using dv::Collector;
    ValueClass<Collector> cls(m, "DatevKNE", kClassDoc);
    cls.dict();  // instances take attributes of their own, as host objects do

    cls.init("self, adviserid: str|int, advisername: str, clientid: str|int, dfv: str = '', "
             "kne: 4|5|6|7|8 = 4, mediumid: str|int = 1, password: str = ''",
             kInitDoc, [](Call& a) {
                 // Each number is read and checked in parameter order, so the
                 // first faulty parameter is the one reported.
                 std::string adviserid = int_text(a["adviserid"]);
                 // The result of checked is dropped, as the call serves only to raise before the
                 // next parameter is converted. A bad adviserid is thus reported even if clientid
                 // is bad as well.
                 Collector::checked(Collector::Field::Adviserid, adviserid);
                 std::string advisername = text_utf8(a["advisername"]);
                 Collector::checked(Collector::Field::Advisername, advisername);
                 std::string clientid = int_text(a["clientid"]);
                 Collector::checked(Collector::Field::Clientid, clientid);
                 std::string dfv = text_utf8(a["dfv"]);
                 Collector::checked(Collector::Field::Dfv, dfv);
                 int kne = a["kne"].cast<int>();
                 std::string mediumid = int_text(a["mediumid"]);
                 std::string password = text_utf8(a["password"]);
                 return std::make_shared<Collector>(adviserid, advisername, clientid, dfv, kne, mediumid,
                                                    password);
             });

    // Numbers passed as int come back as text, because the Collector is constructed from their
    // decimal form: adviserid 1234567 reads as "1234567". kne is the exception and stays an
    // integer.
    cls.property("adviserid", "Datev adviser number (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().adviserid); });
    cls.property("advisername", "Datev adviser name (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().advisername); });
    cls.property("clientid", "Datev client number (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().clientid); });
    cls.property("dfv", "Datev DFV label (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().dfv); });
    cls.property("kne", "Length of accounting numbers (read-only)",
                 [](Collector& c) -> py::object { return py::int_(c.identity().kne); });
    cls.property("mediumid", "Data medium id (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().mediumid); });
    cls.property("password", "Datev password (read-only)",
                 [](Collector& c) -> py::object { return host_text(c.identity().password); });

    // `add` binds its call twice: first only the parameters (so that
    // integers too large for a double are refused as amounts before the
    // argument check would try to convert them), then with every check, in
    // the order the declaration gives.
    auto checks = std::make_shared<Signature>("DatevKNE.add", add_declaration());
    // The full signature is built once, outside the lambda, which spares parsing the declaration
    // at each call; the captured shared pointer keeps it alive as long as the method exists.
    cls.method("add", "self, inputinfo = '', accountingno = None, **data", kAddDoc,
               [checks](Collector& self, Call& call) -> py::object {
        reject_huge_numbers(call.args.extra);
        py::tuple named(call.args.named.size());
        for (size_t i = 0; i < call.args.named.size(); ++i) named[i] = call.args.named[i];
        Args a = checks->bind(named, call.args.extra);
        std::string inputinfo = text_utf8(a[1]);
        std::optional<long long> accountingno;
        // None leaves the number unset for the core to choose. An integer such as 10**30 becomes
        // LLONG_MAX, far outside the documented 1 to 69, rather than failing in the conversion.
        if (!a.is_none(2)) accountingno = clamped(a[2]);
        py::dict data = a.extra;
        std::vector<std::string> keywords;  // in call order, lone surrogates kept
        keywords.reserve(data.size());
        for (auto item : data) keywords.push_back(text_utf8(item.first));
        // The record type, the accounting number's default and the keyword
        // check are the core's; only the booking date is read here first.
        const dv::RecordType type = dv::entry_type(keywords);
        // Core data has no booking date, so this default-constructed value stays and its year is
        // passed on below.
        Date date;
        // Reading the date before asking the collector for a file means that a missing or
        // unreadable date raises while the collector is still untouched.
        if (type == dv::RecordType::Account) date = booking_date(required(data, "date"));
        dv::DataFile& file =
            self.file_for_entry(type, date.year, accountingno, inputinfo, keywords,
                                [&](const char* key) -> std::optional<std::string> {
                                    // This callback lets the core ask for a keyword as decimal
                                    // text without handling host objects. It captures data by
                                    // reference, so it may only be used during the file_for_entry
                                    // call. None and a missing key both answer nullopt.
                                    py::object v = get(data, key);
                                    if (v.is_none()) return std::nullopt;
                                    return int_text(v);
                                });
        // The file's own record type picks the conversion. The record is complete before file.add
        // runs, so a bad value raises without adding a partial one.
        if (file.record_type() == dv::RecordType::Account) file.add(booking_from(data, date));
        else file.add(core_from(data));
        return py::none();
    });

    cls.method("as_dict", "self", kAsDictDoc, [](Collector& self, Call&) -> py::object {
        py::dict out;
        // Each call asks as_files() again. The content is handed over as bytes, without decoding,
        // and only the names become host texts.
        for (const auto& [name, data] : self.as_files()) out[py::str(name)] = py::bytes(data);
        return out;
    });

    cls.method("save", "self, path: fspath", kSaveDoc, [](Collector& self, Call& a) -> py::object {
        // os.fsencode turns the path into the bytes the file system uses, so names that are not
        // valid Unicode survive. The cast copies those bytes into the string without decoding
        // them.
        py::object raw = py::module_::import("os").attr("fsencode")(a["path"]);
        std::string path = raw.cast<std::string>();
        dv::save_files(path, [&] { return self.as_files(); });
        return py::none();
    });

    m.export_("DatevKNE", cls.finish());
}

}  // namespace

// The empty braces name no modules to import beforehand, and the nullptr means there is no
// start-up function, so body does all the work.
const ModuleDef datev_module{
    "zelvo.datev",
    "\nDATEV module of the Python Zelvo package.\n\nThis module defines functions and classes to create DATEV data exchange\n"
    "files (Postversanddateien).\n",
    {},
    nullptr,
    body,
};

}  // namespace zelvo::bind
