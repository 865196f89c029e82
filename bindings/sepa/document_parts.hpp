// What the files of the payment documents of zelvo.sepa share: a document's
// state, the functions of the base class SEPADocument that the concrete
// documents (credit_transfer.cpp, direct_debit.cpp) call, and the text of
// their add_transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "payments.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/sepa/document.hpp"
#include "zelvo/sepa/tables.hpp"
#include "zelvo/sepa/transaction.hpp"
#include "zelvo/text.hpp"

namespace zelvo::bind::sepa::document_parts {

namespace core = zelvo::sepa;

// A transaction identifier (32 hexadecimal digits) as two numbers.
struct TxKey {
    std::uint64_t high = 0, low = 0;
    friend bool operator==(const TxKey&, const TxKey&) = default;
    static TxKey of(std::string_view id) {
        TxKey k;
        for (std::size_t i = 0; i < id.size() && i < 32; ++i) {
            const char c = id[i];
            const std::uint64_t d = c >= '0' && c <= '9' ? static_cast<std::uint64_t>(c - '0')
                                    : c >= 'A' && c <= 'F' ? static_cast<std::uint64_t>(c - 'A' + 10)
                                                           : static_cast<std::uint64_t>(c - 'a' + 10) & 15;
            std::uint64_t& half = i < 16 ? k.high : k.low;
            half = (half << 4) | d;
        }
        return k;
    }
    // The 32 upper-case hexadecimal digits.
    std::string text() const {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out(32, '0');
        for (int d = 0; d < 16; ++d) {
            out[d] = kHex[(high >> (60 - 4 * d)) & 15];
            out[16 + d] = kHex[(low >> (60 - 4 * d)) & 15];
        }
        return out;
    }
};

// The identifiers of a document's payments: open addressing over a power of
// two places, at most half of them taken. The identifiers come from a
// digest, so their low half spreads them well as it is.
class TxKeySet {
public:
    bool contains(const TxKey& k) const {
        if (is_free(k)) return has_free_key_;
        if (places_.empty()) return false;
        for (std::size_t i = place(k);; i = (i + 1) & mask()) {
            if (places_[i] == k) return true;
            if (is_free(places_[i])) return false;
        }
    }
    void insert(const TxKey& k) {
        if (is_free(k)) {
            has_free_key_ = true;
            return;
        }
        if (2 * (count_ + 1) > places_.size()) grow();
        if (put(k)) ++count_;
    }

private:
    static bool is_free(const TxKey& k) { return k.high == 0 && k.low == 0; }
    std::size_t mask() const { return places_.size() - 1; }
    std::size_t place(const TxKey& k) const { return static_cast<std::size_t>(k.low ^ (k.high >> 7)) & mask(); }
    bool put(const TxKey& k) {
        for (std::size_t i = place(k);; i = (i + 1) & mask()) {
            if (places_[i] == k) return false;
            if (is_free(places_[i])) {
                places_[i] = k;
                return true;
            }
        }
    }
    void grow() {
        std::vector<TxKey> old = std::move(places_);
        places_.assign(old.empty() ? 64 : old.size() * 2, TxKey{});
        for (const TxKey& k : old)
            if (!is_free(k)) put(k);
    }
    std::vector<TxKey> places_;
    std::size_t count_ = 0;
    bool has_free_key_ = false;  // the all-zero key, which marks free places
};

struct DocState {
    core::SchemeRules rules;
    py::object scheme;      // str
    py::object uuid;        // uuid.UUID
    core::Uuid uuid_bytes{};
    py::object message_id;  // str
    py::object account;
    py::object cutoff, batch, cat_purpose;
    py::object currency;    // str, upper case
    std::string currency_text;
    py::object type;        // str, set by the concrete document
    std::string type_text;
    bool scl_check = false;
    py::list groups;        // SEPATransactionList, in the order they were made
    std::unordered_map<std::string, std::size_t> group_of;  // modality|date -> index
    TxKeySet txids;
    std::vector<TxKey> txid_order;  // the same identifiers, in the order added
    std::int64_t total_cents = 0;

    template <class V>
    void visit(V&& v) const {
        v(scheme);
        v(uuid);
        v(message_id);
        v(account);
        v(cutoff);
        v(batch);
        v(cat_purpose);
        v(currency);
        v(type);
        v(groups);
    }
};

std::string format(const char* fmt, py::handle arg);
std::string text_of(py::handle v, const char* what);
std::shared_ptr<DocState> state_of(py::handle self);
std::shared_ptr<DocState> concrete_init(Call& a);
void store_state(py::handle self, const std::shared_ptr<DocState>& s);
py::object add_payment(DocState& st, py::handle account, py::handle amount_arg, py::handle purpose_arg,
                       py::handle eref, py::handle ext_purpose, py::handle due_date, py::handle modality);
py::object render(py::handle self);
py::dict pain_schemes(const char* def, const char* de, const char* type, const char* version);

constexpr const char* kAddDeclaration =
    "self, account: Account, amount: float|Amount, purpose: str, eref: str = None, ext_purpose: str = None, "
    "due_date: int|str|date|datetime = None";

constexpr const char* kAddDoc =
    "Adds a transaction to the SEPA document.\n\n"
    ":param account: The remote :class:`Account`.\n"
    ":param amount: The amount as float or :class:`Amount` object.\n"
    ":param purpose: The transaction purpose text.\n"
    ":param eref: The end-to-end reference (optional).\n"
    ":param ext_purpose: The external purpose code (optional).\n"
    ":param due_date: The due date as date or ISO 8601 text, or the number\n"
    "    of business days from today (optional).\n"
    ":returns: A :class:`SEPATransaction` instance.";

void make_credit_transfer(Module& m, py::handle base);
void make_direct_debit(Module& m, py::handle base);

}  // namespace zelvo::bind::sepa::document_parts
