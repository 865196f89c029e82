// What the payment classes of zelvo.sepa share: the transaction record class
// and its construction token, and the payment group with the data of each
// payment kept for the writer.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/class_builder.hpp"
#include "support.hpp"

namespace zelvo::bind::sepa {

// SEPATransaction and the module's private token that makes its records
// (RuntimeError before the module body made them).
py::handle transaction_class();
py::handle create_instance_token();
// Amount as the module body made it.
py::handle amount_type();
// `Amount(value, currency)` of that class: made directly when the class
// still has its own constructor and the value is a float or a Decimal,
// otherwise by calling the class.
py::object new_amount(py::handle value, py::handle currency);
// An Amount of the class itself whose value text is already what the
// constructor stores (a decimal numeral with two places, as "%.2f" writes
// it) and whose currency is a code in stored form; null where the class
// was changed or the currency needs the constructor's rules (the caller
// then makes it the usual way).
py::object stored_amount(std::string_view two_places, py::handle currency);
// For an Amount of the class itself, whose class still has its own __eq__
// and properties, holding a Decimal (not NaN) and a str: the hashable pair
// (value, currency), equal for two such amounts exactly when the amounts
// are equal. Null for any other object.
py::object equality_key(py::handle amount);
// The sum of `amounts` as the host's sum gives it with the class's own
// addition, but exact: their cents added as whole numbers instead of each
// partial sum going through a double (which is off by whole euros for a
// large group). Null unless every amount is one equality_key takes, of one
// currency, in whole cents, and the class still has its own addition (the
// caller then sums the usual way); null for no amounts.
py::object exact_total(const py::list& amounts);

// The fields of a record, in their order ("_id", "_account", ...,
// "_SEPATransaction__iter_batch").
enum class TxField : unsigned char {
    Id, Account, BankReference, Iban, Bic, Name, Country, Address, UltimateName, OriginatorId, Amount, Purpose, Date, Valuta, Msgid, Kref, Eref, Mref, PurposeCode, Cheque, Status, Reversal, Info, Classification, ReturnInfo, CamtReference, LocalUltimateName, Batch, IterBatch
};

// A new record with the 29 fields at their defaults, then the given fields
// set (no checks: the module's own code only).
py::object new_transaction(std::initializer_list<std::pair<TxField, py::handle>> fields);

// A new record made as SEPATransaction(_create_instance, **keywords) makes
// it (the same errors for keywords that name no field), except that with
// `without_amount` the record has no amount (None), whatever amount the
// keywords give, and they may give None.
py::object new_transaction(const py::dict& keywords, bool without_amount);

// One payment of a group as the writer needs it, taken when it was added.
struct PaymentRecord {
    bool usable = true;  // false: the record's fields cannot be written
    py::object id;       // str: the identifier, as the record holds it
    std::optional<std::string> eref;
    std::int64_t cents = 0;  // the absolute amount
    std::string currency;
    std::optional<std::string> local_ultimate_name;
    std::optional<std::string> purpose_code;
    py::object purpose;  // str: the reduced purpose, as the record holds it
    py::object account;  // read when the document is rendered
    // A direct debit's mandate as the account held it when the payment was
    // added, the one its identifier names; null for a record a host gave a
    // group (the account's mandate when rendered is written then).
    py::object mandate;
};

// A payment group: SEPATransactionList.
struct GroupState {
    py::object kref;      // str
    py::object due_date;  // date
    py::object modality;  // str
    Date due;
    py::list items;       // the SEPATransaction records, in the order added
    std::deque<PaymentRecord> records;  // one per item (grows without moving them)

    template <class V>
    void visit(V&& v) const {
        v(kref);
        v(due_date);
        v(modality);
        v(items);
        for (const auto& r : records) {
            v(r.account);
            v(r.mandate);
        }
    }
};

// `object.__new__(cls)` for the __new__ of a class `base` the host may call
// with any first argument: TypeError as the host words it unless `cls` is a
// subclass of `base`.
py::object new_instance(py::handle cls, py::handle base);

// A new group and its state.
py::object new_group(py::handle kref, py::handle due_date, py::handle modality);
std::shared_ptr<GroupState> group_state(py::handle group);
// Appends a record made by the document (its payment data already taken).
void group_append(GroupState& g, py::handle transaction, PaymentRecord record);

// The class families of the payment documents, in the module body's order.
void init_transaction(Module& m);
void init_documents(Module& m);
// CAMTDocument, right after the payment documents.
void init_camt(Module& m);

}  // namespace zelvo::bind::sepa
