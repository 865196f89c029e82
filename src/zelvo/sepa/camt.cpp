// The camt.052/053/054 reader: see camt.hpp.
#include "zelvo/sepa/camt.hpp"

#include <libxml/tree.h>
#include <unicode/uchar.h>

#include <charconv>
#include <initializer_list>
#include <utility>

#include "zelvo/sepa/amount.hpp"
#include "zelvo/text.hpp"

namespace zelvo::sepa::camt {

namespace {

const log::Logger& sepa_logger() {
    static const log::Logger logger("zelvo.sepa");
    return logger;
}

// ---------------------------------------------------------------------------
// Element access by local name in the parent's namespace

std::string_view uri_of(Node n) { return xml::view(n->ns ? n->ns->href : nullptr); }

// Whether the stored name `name` is `local`, without measuring it first.
// Names differ mostly in their first characters: a plain loop beats a call.
bool name_is(const xmlChar* name, std::string_view local) {
    if (name == nullptr) return local.empty();
    for (char c : local)
        if (static_cast<unsigned char>(c) != *name++) return false;
    return *name == '\0';
}

// Element `c` has that local name in the namespace `ns` (the namespace of
// the element it is looked up from): the same declaration, or one of the
// same URI.
bool named(Node c, std::string_view local, xmlNsPtr ns) {
    if (c->type != XML_ELEMENT_NODE || !name_is(c->name, local)) return false;
    if (c->ns == ns) return true;
    return xml::view(c->ns ? c->ns->href : nullptr) == xml::view(ns ? ns->href : nullptr);
}

Node child(Node parent, std::string_view local) {
    if (parent == nullptr) return nullptr;
    for (Node c = parent->children; c; c = c->next)
        if (named(c, local, parent->ns)) return c;
    return nullptr;
}

Node path(Node n, std::initializer_list<std::string_view> steps) {
    for (std::string_view s : steps) {
        if (n == nullptr) return nullptr;
        n = child(n, s);
    }
    return n;
}

bool has_child_element(Node n) {
    if (n == nullptr) return false;
    for (Node c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return true;
    return false;
}

// The element's text: all of its text nodes (CDATA sections included) in
// document order, as XPath's text() children give them, so that a
// processing instruction inside a text no more ends it than a comment does
// (the parse drops comments): "1<?x?>23.45" reads "123.45". None when the
// element has no text node. The elements read as text are simple types, for
// which this is their whole text; a status with child elements (.001.08)
// has only white space of its own.
Text text(Node n) {
    if (n == nullptr) return std::nullopt;
    Text out;
    for (Node c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (!out) out.emplace();
            out->append(xml::view(c->content));
        }
    return out;
}

Text text(Node n, std::initializer_list<std::string_view> steps) { return text(path(n, steps)); }

// None for an empty text.
Text nonempty(Text t) { return is_empty(t) ? Text() : std::move(t); }

// The text of a date choice (BookgDt, ValDt): its Dt, or its DtTm when the
// bank gives the date with a time.
Text day_of(Node choice) {
    Text day = nonempty(text(child(choice, "Dt")));
    return day ? day : nonempty(text(child(choice, "DtTm")));
}

Text attribute(Node n, std::string_view name) {
    if (n == nullptr) return std::nullopt;
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
        if (a->ns != nullptr || xml::view(a->name) != name) continue;
        std::string value;
        for (xmlNodePtr v = a->children; v; v = v->next)
            if (v->content) value += xml::view(v->content);
        return value;
    }
    return std::nullopt;
}

// An Amt element's text ("" for an element without one) and currency.
Money money(Node amt) {
    Text value = text(amt);
    if (amt != nullptr && !value) value.emplace();
    return Money{std::move(value), attribute(amt, "Ccy")};
}

std::size_t count_same(Node first) {
    std::size_t n = 0;
    for (Node c = first; c; c = next_same(c)) ++n;
    return n;
}

// Acct/Id/IBAN, or Acct/Id/Othr/Id when that is empty.
Text account_id(Node acct) {
    Text iban = text(acct, {"Id", "IBAN"});
    if (!is_empty(iban)) return iban;
    return text(acct, {"Id", "Othr", "Id"});
}

// FinInstnId/BIC, or the newer FinInstnId/BICFI when that is empty.
Text bic_of(Node agent) {
    Node fin = child(agent, "FinInstnId");
    Text bic = text(child(fin, "BIC"));
    if (!is_empty(bic)) return bic;
    Text bicfi = text(child(fin, "BICFI"));
    return is_empty(bicfi) ? bic : bicfi;
}

// A party's text at `steps`, or under its Pty choice (.001.08) when empty.
Text party_text(Node party, std::initializer_list<std::string_view> steps) {
    Text t = text(path(party, steps));
    if (!is_empty(t)) return t;
    Text newer = text(path(child(party, "Pty"), steps));
    return is_empty(newer) ? t : newer;
}

std::string display(const Text& t) { return t ? *t : std::string("None"); }

// -1 for "DBIT", 1 for "CRDT", exactly; anything else is refused.
int indicator_sign(const Text& indicator) {
    if (indicator && *indicator == "DBIT") return -1;
    if (indicator && *indicator == "CRDT") return 1;
    throw RuntimeError("Invalid indicator \"" + display(indicator) + "\"");
}

[[noreturn]] void different_accounts(const Text& iban, const Text& first, const Text& other) {
    throw ValueError("document with sheets of different accounts not supported: " + display(iban) + " " +
                     display(first) + " and " + display(iban) + " " + display(other));
}

// ---------------------------------------------------------------------------
// Character classes as the host's str.isdigit() and str.isalpha() see them.

bool all_of(std::string_view s, bool (*test)(UChar32)) {
    if (s.empty()) return false;
    // ASCII (the usual case) needs no decoding.
    bool ascii = true;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (!test(static_cast<unsigned char>(c))) return false;
    }
    if (ascii) return true;
    for (char32_t c : text::decode_utf8(s))
        if (!test(static_cast<UChar32>(c))) return false;
    return true;
}

bool is_digit_char(UChar32 c) {
    int t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_alpha_char(UChar32 c) { return u_isalpha(c) != 0; }

bool all_digits(std::string_view s) { return all_of(s, is_digit_char); }
bool all_letters(std::string_view s) { return all_of(s, is_alpha_char); }

Balance read_balance(Node bal) {
    Balance b;
    b.amount = money(child(bal, "Amt"));
    b.indicator = text(child(bal, "CdtDbtInd"));
    Node dt = child(bal, "Dt");
    b.date_time = text(child(dt, "DtTm"));
    b.date = text(child(dt, "Dt"));
    if (b.date) b.date = strip_date_zone(*b.date);
    return b;
}

bool balance_code_in(Node bal, std::initializer_list<std::string_view> codes) {
    Text code = text(bal, {"Tp", "CdOrPrtry", "Cd"});
    if (!code) return false;
    for (std::string_view c : codes)
        if (*code == c) return true;
    return false;
}

struct KindRow {
    const char* key;
    const char* kind_element;
    const char* sheet;
    Kind kind;
};

constexpr KindRow kinds[] = {
    {"camt.052", "BkToCstmrAcctRpt", "Rpt", Kind::Report},
    {"camt.053", "BkToCstmrStmt", "Stmt", Kind::Statement},
    {"camt.054", "BkToCstmrDbtCdtNtfctn", "Ntfctn", Kind::Notification},
};

// The remittance texts: the structured creditor reference, the additional
// remittance texts, then the unstructured lines, each stripped. An element
// without text (the schema requires one) is skipped.
std::vector<std::string> purpose_of(Node tx) {
    std::vector<std::string> out;
    Node rmt = child(tx, "RmtInf");
    Node strd = child(rmt, "Strd");
    Text ref = text(strd, {"CdtrRefInf", "Ref"});
    if (!is_empty(ref)) out.push_back(xml::py_strip(*ref));
    for (Node a = child(strd, "AddtlRmtInf"); a; a = next_same(a))
        if (Text t = text(a)) out.push_back(xml::py_strip(*t));
    for (Node u = child(rmt, "Ustrd"); u; u = next_same(u))
        if (Text t = text(u)) out.push_back(xml::py_strip(*t));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Node next_same(Node n) {
    std::string_view local = xml::view(n->name);
    for (Node c = n->next; c; c = c->next)
        if (c->name == n->name ? c->type == XML_ELEMENT_NODE && (c->ns == n->ns || uri_of(c) == uri_of(n))
                               : named(c, local, n->ns))
            return c;
    return nullptr;
}

std::string strip_date_zone(std::string_view t) {
    if (t.size() <= 10) return std::string(t);
    std::string_view zone = t.substr(10);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool is_zone = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(zone[1]) &&
                                   digit(zone[2]) && zone[3] == ':' && digit(zone[4]) && digit(zone[5]));
    return std::string(is_zone ? t.substr(0, 10) : t);
}

namespace {

// The calendar date of a date-time written as the end of its day,
// "YYYY-MM-DDT24:00:00" with an optional fraction of zeros and an optional
// zone ("Z", "+hh:mm", "-hh:mm"), as XML Schema allows it; nullopt for any
// other text (24:00:01 and the like stay errors of parse_iso8601).
std::optional<Date> end_of_day(std::string_view t) {
    constexpr std::string_view midnight = "T24:00:00";
    if (t.size() < 10 + midnight.size() || t.substr(10, midnight.size()) != midnight) return std::nullopt;
    std::string_view rest = t.substr(10 + midnight.size());
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!rest.empty() && rest.front() == '.') {
        std::size_t zeros = rest.find_first_not_of('0', 1);
        if (zeros == 1) return std::nullopt;
        rest.remove_prefix(zeros == std::string_view::npos ? rest.size() : zeros);
    }
    const bool zone = rest.empty() || rest == "Z" ||
                      (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digit(rest[1]) && digit(rest[2]) &&
                       rest[3] == ':' && digit(rest[4]) && digit(rest[5]));
    if (!zone) return std::nullopt;
    IsoDate day = parse_iso8601(t.substr(0, 10));
    if (const auto* d = std::get_if<Date>(&day)) return *d;
    return std::nullopt;
}

}  // namespace

IsoDate date_value(const Text& t) {
    if (is_empty(t)) return std::monostate{};
    // White space around a date is the XML's, never part of it.
    return parse_iso8601(strip_date_zone(xml::xml_strip_view(*t)));
}

IsoDate day_value(const Text& t) {
    if (is_empty(t)) return std::monostate{};
    if (std::optional<Date> day = end_of_day(xml::xml_strip_view(*t))) return *day;
    IsoDate d = date_value(t);
    if (const auto* at = std::get_if<DateTime>(&d)) return Date{at->year, at->month, at->day};
    return d;
}

int balance_sign(const Balance& b) { return indicator_sign(b.indicator); }

std::string amount_text(std::string_view written) {
    auto refuse = [&]() -> std::string { throw ValueError("invalid amount '" + std::string(written) + "'"); };
    std::string_view t = xml::xml_strip_view(written);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t point = t.find('.');
    std::string_view whole = t.substr(0, point);
    std::string_view places = point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
    if (whole.empty() && places.empty()) return refuse();
    for (char c : whole)
        if (!digit(c)) return refuse();
    for (char c : places)
        if (!digit(c)) return refuse();  // a second point too
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    // Past the second decimal only zeros.
    for (std::size_t i = 2; i < places.size(); ++i)
        if (places[i] != '0') return refuse();
    if (places.size() > 2) places = places.substr(0, 2);
    std::string out(whole.empty() ? std::string_view("0") : whole);
    out.push_back('.');
    out.append(places).append(2 - places.size(), '0');
    // Up to 13 places before the point every value comes back from a double
    // unchanged; longer ones are held when they have at most 15 significant
    // digits and survive the trip.
    if (whole.size() > 13) {
        std::size_t first = out.find_first_not_of("0.");
        std::size_t last = out.find_last_not_of("0.");
        std::size_t significant = last - first + 1 - (first < whole.size() && last > whole.size() ? 1 : 0);
        if (significant > 15) return refuse();
        double value = 0;
        std::from_chars(out.data(), out.data() + out.size(), value);
        if (format_2f(value) != out) return refuse();
    }
    return out;
}

IsoDate date_time_value(const Text& t) {
    if (is_empty(t)) return std::monostate{};
    // White space around a date is the XML's, never part of it.
    std::string_view written = xml::xml_strip_view(*t);
    if (std::optional<Date> day = end_of_day(written)) return DateTime{day->year, day->month, day->day, 23, 59, 59};
    return parse_iso8601(written);
}

IsoDate balance_date(const Balance& b) {
    if (!is_empty(b.date_time)) return date_time_value(b.date_time);
    return date_value(b.date);
}

ZkaResult split_zka(const std::string& code) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = code.find('+', start);
        if (plus == std::string::npos) {
            parts.push_back(code.substr(start));
            break;
        }
        parts.push_back(code.substr(start, plus - start));
        start = plus + 1;
    }
    while (parts.size() < 4) parts.emplace_back();
    ZkaResult r;
    if (all_digits(parts[0]) && all_letters(parts[1])) {
        std::swap(parts[0], parts[1]);
        if (parts.size() == 5) {
            r.fifth = std::move(parts[4]);
            parts.pop_back();
        }
    }
    if (parts.size() == 4 && text::char_count(parts[0]) == 4 && all_letters(parts[0]) && all_digits(parts[1]) &&
        (parts[3].empty() || all_digits(parts[3]))) {
        std::array<Text, 4> four;
        for (std::size_t i = 0; i < 4; ++i)
            if (!parts[i].empty()) four[i] = std::move(parts[i]);
        r.classification = std::move(four);
    } else {
        r.classification = code;
    }
    return r;
}

TxDetails read_transaction(Node tx, const TxBase& base) {
    TxDetails d;
    // The amount first: in a batch of several, the direction the bank wrote
    // for the detail (TxDtls/CdtDbtInd) is the direction of its own amount,
    // whichever place that comes from (the AmtDtls amounts are a breakdown
    // of the same transaction and have no indicator of their own), and
    // decides the parties' roles too, also for a detail without an amount.
    d.sign = base.sign;
    Node amt = path(tx, {"AmtDtls", "TxAmt", "Amt"});
    Text value = text(amt);
    if (is_empty(value) && base.several) {
        amt = child(tx, "Amt");
        value = text(amt);
    }
    if (!is_empty(value)) d.amount = Money{std::move(value), attribute(amt, "Ccy")};
    // In a batch of several the detail's own indicator is its direction,
    // with an amount of its own or without one.
    if (base.several)
        if (Node ind = child(tx, "CdtDbtInd")) d.sign = indicator_sign(text(ind));

    const bool swapped = base.reversal || child(tx, "RtrInf") != nullptr;
    const bool remote_is_creditor = (d.sign == -1) != swapped;
    struct Role {
        std::string_view party, account, agent, ultimate;
    };
    static constexpr Role creditor{"Cdtr", "CdtrAcct", "CdtrAgt", "UltmtCdtr"};
    static constexpr Role debtor{"Dbtr", "DbtrAcct", "DbtrAgt", "UltmtDbtr"};
    const Role& remote = remote_is_creditor ? creditor : debtor;
    const Role& local = remote_is_creditor ? debtor : creditor;
    Node parties = child(tx, "RltdPties");
    Node party = child(parties, remote.party);

    d.bic = nonempty(bic_of(path(tx, {"RltdAgts", remote.agent})));
    d.iban = nonempty(account_id(child(parties, remote.account)));
    d.name = nonempty(party_text(party, {"Nm"}));
    d.country = nonempty(party_text(party, {"PstlAdr", "Ctry"}));
    Node line = path(party, {"PstlAdr", "AdrLine"});
    if (line == nullptr) line = path(party, {"Pty", "PstlAdr", "AdrLine"});
    for (; line; line = next_same(line)) d.address.push_back(text(line));
    d.ultimate_name = nonempty(party_text(child(parties, remote.ultimate), {"Nm"}));
    d.originator_id = nonempty(party_text(party, {"Id", "PrvtId", "Othr", "Id"}));
    d.local_ultimate_name = nonempty(party_text(child(parties, local.ultimate), {"Nm"}));

    Node refs = child(tx, "Refs");
    d.bank_reference = nonempty(text(child(refs, "AcctSvcrRef")));
    const Text own_info = nonempty(text(child(tx, "AddtlTxInf")));
    d.info = own_info;
    d.eref = nonempty(text(child(refs, "EndToEndId")));
    d.mref = nonempty(text(child(refs, "MndtId")));
    d.msgid = nonempty(text(child(refs, "MsgId")));
    d.kref = nonempty(text(child(refs, "PmtInfId")));
    d.id = nonempty(text(child(refs, "InstrId")));
    d.cheque = nonempty(text(child(refs, "ChqNb")));
    Node purp = child(tx, "Purp");
    d.purpose_code = nonempty(text(child(purp, "Cd")));
    if (!d.purpose_code) d.purpose_code = nonempty(text(child(purp, "Prtry")));
    d.purpose = purpose_of(tx);

    Node prtry = path(tx, {"BkTxCd", "Prtry"});
    Text code = nonempty(text(child(prtry, "Cd")));
    if (!code) code = base.classification;
    Text issuer = text(child(prtry, "Issr"));
    if (!is_empty(code) && issuer && *issuer == "ZKA") {
        ZkaResult z = split_zka(*code);
        if (z.fifth && !own_info) d.info = std::move(z.fifth);
        if (std::holds_alternative<std::string>(z.classification)) d.nonstandard_zka = code;
        d.classification = std::move(z.classification);
    } else if (code) {
        d.classification = *code;
    }

    Node rtr = child(tx, "RtrInf");
    if (rtr != nullptr) {
        Text reason = nonempty(text(rtr, {"Rsn", "Cd"}));
        if (!reason) reason = nonempty(text(rtr, {"Rsn", "Prtry"}));
        Text more = nonempty(text(child(rtr, "AddtlInf")));
        if (reason || more) d.return_info = std::make_pair(std::move(reason), std::move(more));
    }
    return d;
}

// ---------------------------------------------------------------------------

void report_nonstandard(const TxDetails& d) {
    if (d.nonstandard_zka) sepa_logger().warning("non-standard ZKA classification: %s", *d.nonstandard_zka);
}

void report_unmerged(std::size_t number, const std::string& amount, const Text& bank_reference,
                     const Text& notification) {
    sepa_logger().warning(
        "statement entry %d (%s, AcctSvcrRef %s) kept as booked: camt.054 %s has no entry of that amount, "
        "direction and currency left to merge",
        number, amount, display(bank_reference), display(notification));
}

namespace {

// What the construction pass notes of the entries of one sheet.
struct SheetEntries {
    std::size_t count = 0;
    bool several_details = false;         // an entry with more than one NtryDtls
    std::vector<std::string> references;  // their AddtlInfInd/MsgId texts
};

// Entries are the Ntry children of the sheets, two levels below the root.
xml::RecordPattern entry_records(std::vector<std::string> content = {}) {
    return xml::RecordPattern{3, "Ntry", std::move(content)};
}

}  // namespace

std::shared_ptr<const Document> Document::read(std::string_view xml, bool is_text,
                                                std::shared_ptr<const void> keep) {
    std::shared_ptr<Document> d(new Document());
    if (keep && !is_text) {
        d->keep_ = std::move(keep);
        d->data_ = xml;
    } else {
        d->owned_ = is_text ? xml::text_bytes(xml) : std::string(xml);
        d->data_ = d->owned_;
    }
    // The one pass of construction reads of each entry only what it checks.
    std::unordered_map<Node, SheetEntries> per_sheet;
    xml::Document parsed =
        xml::parse_records(d->data_, entry_records({"NtryDtls", "AddtlInfInd/MsgId"}), [&](Node entry) {
            Node sheet = entry->parent;
            if (sheet == nullptr || !named(entry, "Ntry", sheet->ns)) return;
            SheetEntries& e = per_sheet[sheet];
            ++e.count;
            Node details = child(entry, "NtryDtls");
            if (details != nullptr && next_same(details) != nullptr) e.several_details = true;
            Text ref = text(entry, {"AddtlInfInd", "MsgId"});
            if (!is_empty(ref)) e.references.push_back(std::move(*ref));
        });
    const xml::Element root_element = parsed.root();
    Node root = root_element.node();

    // The type text: the last ":"-part of the namespace, lower-cased.
    if (root->ns != nullptr && root->ns->href != nullptr) {
        // In the tag "{uri}local": the part before the first "}".
        std::string_view uri = xml::view(root->ns->href);
        uri = uri.substr(0, uri.find('}'));
        std::size_t colon = uri.rfind(':');
        std::string last;
        if (colon == std::string_view::npos) last.push_back('{');
        last.append(colon == std::string_view::npos ? uri : uri.substr(colon + 1));
        d->type_ = text::lower(last);
    } else {
        d->type_ = text::lower(xml::local_view(root->name));
    }

    const KindRow* row = nullptr;
    Node kind_element = nullptr;
    for (const KindRow& k : kinds) {
        Node c = child(root, k.kind_element);
        if (has_child_element(c)) {
            row = &k;
            kind_element = c;
            break;
        }
    }
    if (row == nullptr) throw ValueError(not_camt_message);
    if (d->type_.rfind(row->key, 0) != 0) d->type_ = row->key;
    d->kind_ = row->kind;
    d->kind_element_ = row->kind_element;
    d->sheet_ = row->sheet;
    for (Node c = root->children; c != kind_element; c = c->next)
        if (c->type == XML_ELEMENT_NODE) ++d->kind_index_;
    Node first = child(kind_element, row->sheet);

    Node header = child(kind_element, "GrpHdr");
    d->message_id_ = text(child(header, "MsgId"));
    d->created_ = date_time_value(text(child(header, "CreDtTm")));
    d->info_ = text(child(header, "AddtlInf"));
    if (is_empty(d->info_)) {
        std::string name = "Addtl";
        name.append(row->sheet).append("Inf");
        d->info_ = text(child(first, name));
    }

    Node acct = child(first, "Acct");
    d->iban_ = account_id(acct);
    d->bic_ = bic_of(child(acct, "Svcr"));
    d->name_ = party_text(child(acct, "Ownr"), {"Nm"});
    d->currency_ = text(child(acct, "Ccy"));

    Node last = first;
    for (Node sheet = first; sheet; sheet = next_same(sheet)) {
        last = sheet;
        Node sheet_acct = child(sheet, "Acct");
        if (account_id(sheet_acct) != d->iban_) throw RuntimeError(different_ibans_message);
        // One document, one account: a sheet in another currency is another
        // account, whose entries and balances must not be mixed in.
        Text currency = text(child(sheet_acct, "Ccy"));
        if (!is_empty(currency) && !is_empty(d->currency_) && *currency != *d->currency_)
            different_accounts(d->iban_, d->currency_, currency);
        auto entries = per_sheet.find(sheet);
        if (entries == per_sheet.end()) continue;
        if (entries->second.several_details) throw RuntimeError(ntry_details_message);
        d->count_ += entries->second.count;
        for (const std::string& ref : entries->second.references) ++d->references_[ref];
    }

    d->date_from_ = date_time_value(text(first, {"FrToDt", "FrDtTm"}));
    d->date_to_ = date_time_value(text(last, {"FrToDt", "ToDtTm"}));

    // A booked opening (OPBD, PRCD) or closing (CLBD) balance comes first
    // wherever it stands among the balances, whose order is free; an interim
    // booked balance (ITBD) stands in only where there is none: the first
    // of the first sheet opens, the last of the last sheet closes.
    Node opening = nullptr;
    for (Node bal = child(first, "Bal"); bal; bal = next_same(bal)) {
        if (balance_code_in(bal, {"OPBD", "PRCD"})) {
            opening = bal;
            break;
        }
        if (opening == nullptr && balance_code_in(bal, {"ITBD"})) opening = bal;
    }
    if (opening != nullptr) d->opening_ = read_balance(opening);
    if (last != nullptr) {
        Node closing = nullptr;
        for (Node c = last->last; c; c = c->prev) {
            if (c->type != XML_ELEMENT_NODE || !xml::same_name(c, "Bal", uri_of(last))) continue;
            if (balance_code_in(c, {"CLBD"})) {
                closing = c;
                break;
            }
            if (closing == nullptr && balance_code_in(c, {"ITBD"})) closing = c;
        }
        if (closing != nullptr) d->closing_ = read_balance(closing);
    }
    return d;
}

std::size_t Document::references_to(const std::string& message_id) const {
    auto found = references_.find(message_id);
    return found == references_.end() ? 0 : found->second;
}

Entry Document::read_entry(Node ntry) const {
    Entry e;
    e.node = ntry;
    e.sign = indicator_sign(text(child(ntry, "CdtDbtInd")));

    e.bank_reference = nonempty(text(child(ntry, "AcctSvcrRef")));
    e.amount = money(child(ntry, "Amt"));
    e.info = nonempty(text(child(ntry, "AddtlNtryInf")));
    if (Node rvsl = child(ntry, "RvslInd")) {
        Text r = text(rvsl);
        std::string_view value = r ? xml::xml_strip_view(*r) : std::string_view();
        e.reversal = r && (value == "true" || value == "1");
    }
    e.date = day_of(child(ntry, "BookgDt"));
    e.valuta = day_of(child(ntry, "ValDt"));
    Node sts = child(ntry, "Sts");
    e.status = nonempty(text(sts));
    if (has_child_element(sts) && (!e.status || xml::py_strip_view(*e.status).empty())) {
        // .001.08: a choice of a code and a proprietary status.
        Text code = nonempty(text(child(sts, "Cd")));
        e.status = code ? code : nonempty(text(child(sts, "Prtry")));
    }
    Node details = child(ntry, "NtryDtls");
    Node batch = child(details, "Btch");
    e.has_batch = batch != nullptr;
    e.kref = nonempty(text(child(batch, "PmtInfId")));
    e.msgid = nonempty(text(child(batch, "MsgId")));
    if (e.msgid && e.msgid == message_id_) e.msgid.reset();
    e.classification = nonempty(text(ntry, {"BkTxCd", "Prtry", "Cd"}));

    e.first_tx = child(details, "TxDtls");
    if (e.first_tx != nullptr) {
        // Several TxDtls are a batch, whichever of them carry an amount. The
        // one TxDtls of an entry stands for the whole entry, whose booked
        // amount it carries, unless it has AmtDtls/TxAmt/Amt: a batch of one.
        const bool single = next_same(e.first_tx) == nullptr;
        if (!single || !is_empty(text(e.first_tx, {"AmtDtls", "TxAmt", "Amt"}))) {
            e.shape = Shape::Batch;
            e.tx_count = count_same(e.first_tx);
            Node refs = child(e.first_tx, "Refs");
            e.first_tx_msgid = text(child(refs, "MsgId"));
            e.first_tx_kref = text(child(refs, "PmtInfId"));
        } else {
            e.shape = Shape::Single;
            e.tx_count = 1;
        }
    }
    Node ind = child(ntry, "AddtlInfInd");
    e.reference_name = text(child(ind, "MsgNmId"));
    e.reference_id = text(child(ind, "MsgId"));
    return e;
}

Document::Cursor::Cursor(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {}

// The pass's reader, made by the first call: the document was parsed
// without error once, so the scan for start tags beyond the limits is not
// repeated.
xml::RecordReader& Document::Cursor::reader() {
    if (!reader_) reader_.emplace(doc_->data_, entry_records(), true);
    return *reader_;
}

void Document::Cursor::fill() { reader().fill(); }

// An Ntry record of a sheet of the document's kind element (the same
// entries as construction counted).
bool Document::Cursor::is_entry(Node ntry) {
    Node sheet = ntry->parent;
    Node kind = sheet != nullptr ? sheet->parent : nullptr;
    if (kind == nullptr || kind->type != XML_ELEMENT_NODE || kind->parent == nullptr) return false;
    if (kind != kind_element_) {
        kind_element_ = kind;
        std::size_t index = 0;
        for (Node c = kind->parent->children; c != nullptr && c != kind; c = c->next)
            if (c->type == XML_ELEMENT_NODE) ++index;
        kind_matches_ = index == doc_->kind_index_ && named(kind, doc_->kind_element_, kind->parent->ns);
    }
    return kind_matches_ && named(sheet, doc_->sheet_, kind->ns) && named(ntry, "Ntry", sheet->ns);
}

Node Document::Cursor::next() {
    while (Node n = reader().next())
        if (is_entry(n)) return n;
    return nullptr;
}

KeptDetails keep_details(Node first_tx) {
    Node details = first_tx->parent;
    KeptDetails kept;
    kept.tree = xml::RecordReader::keep(details);
    Node copy = kept.tree->node()->children;
    for (Node original = details->children; original != first_tx; original = original->next) copy = copy->next;
    kept.first = copy;
    return kept;
}

}  // namespace zelvo::sepa::camt
