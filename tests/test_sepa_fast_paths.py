"""The short ways the payment classes take for speed give what the general
way gives, and a hook the host replaces is still the one that is called."""
import datetime
import decimal
import sys

import pytest

import zelvo.iban
from zelvo.sepa import Account, Amount, SEPACreditTransfer

DUE = datetime.date(2030, 1, 2)
DE_IBAN, DE_BIC = "DE89370400440532013000", "COBADEFFXXX"
FR_IBAN, FR_BIC = "FR1420041010050500013M02606", "PSSTFRPPLIL"
# MOD 97 holds, but the account number fails its bank's check method.
DE_BAD_ACCOUNT = "DE23100000001234567890"

FIELDS = ["_id", "_account", "_bank_reference", "_iban", "_bic", "_name", "_country", "_address",
          "_ultimate_name", "_originator_id", "_amount", "_purpose", "_date", "_valuta", "_msgid", "_kref",
          "_eref", "_mref", "_purpose_code", "_cheque", "_status", "_reversal", "_info", "_classification",
          "_return_info", "_camt_reference", "_local_ultimate_name", "_batch", "_SEPATransaction__iter_batch"]


def transfer():
    doc = SEPACreditTransfer(Account((DE_IBAN, DE_BIC), "Debtor GmbH"))
    doc.scl_check = False
    return doc


def test_payment_record_fields_in_order():
    doc = transfer()
    acct = Account((FR_IBAN, FR_BIC), "Creditor")
    tx = doc.add_transaction(acct, 12.5, "Invoice 1", eref="E1", due_date=DUE)
    again = doc.add_transaction(acct, 13.5, "Invoice 2", due_date=DUE)
    for record in (tx, again):
        assert list(vars(record)) == FIELDS
    assert vars(tx)["_account"] is acct and tx.iban == FR_IBAN and tx.bic == FR_BIC and tx.name == "Creditor"
    assert tx.amount == Amount("-12.50") and tx.purpose == ("Invoice 1",) and tx.eref == "E1"
    assert tx.address == () and tx.batch is False and tx.status == "INFO" and again.eref is None
    assert len(tx._id) == 32 and tx._id != again._id and tx.kref == again.kref
    # The fields are the record's slots; vars() is a copy of them, and the
    # record takes no attributes of other names.
    assert list(type(tx).__slots__[:29]) == FIELDS
    vars(tx)["_iban"] = "changed"
    assert tx.iban == FR_IBAN and str(tx.amount.value) == "-12.50"
    with pytest.raises(AttributeError):
        tx.note = "x"


@pytest.mark.parametrize("value", [0.125, 0.375, 2.675, 1.005, 0.1 + 0.2, 123456789.995, 999999999.985,
                                   1e22, 5e-324, 1 / 3, decimal.Decimal("2.675"), decimal.Decimal("7.125")])
def test_amounts_are_made_as_percent_two_f(value):
    text = "%.2f" % float(value)
    assert str(Amount(value).value) == text
    if isinstance(value, float) and decimal.Decimal(text) >= decimal.Decimal("0.01") and value < 1e12:
        tx = transfer().add_transaction(Account((FR_IBAN, FR_BIC), "C"), value, "p", due_date=DUE)
        assert str(tx.amount.value) == "-" + text and tx.amount.currency == "EUR"


def test_credit_transfer_subclass_type_is_the_modality():
    class Urgent(SEPACreditTransfer):
        @property
        def type(self):
            return "HIGH"

    doc = Urgent(Account((DE_IBAN, DE_BIC), "Debtor GmbH"))
    doc.scl_check = False
    doc.add_transaction(Account((FR_IBAN, FR_BIC), "C"), 1.0, "p", due_date=DUE)
    assert [g.modality for g in doc] == ["HIGH"]
    plain = transfer()
    plain.add_transaction(Account((FR_IBAN, FR_BIC), "C"), 1.0, "p", due_date=DUE)
    assert [g.modality for g in plain] == ["NORM"]


def bank_library():
    kc = sys.modules.get("kontocheck")
    if zelvo.iban.kontocheck_version is None or kc is None or not hasattr(kc, "libkontocheck"):
        pytest.skip("the kontocheck library is not loaded")
    return kc


@pytest.mark.parametrize("iban", [DE_IBAN, DE_BAD_ACCOUNT, "de89370400440532013000", FR_IBAN,
                                  "FR1420041010050500013M02607", "NL91ABNA0417164300", "GB29NWBK60161331926819"])
def test_iban_check_answers_as_the_bank_library(iban):
    kc = bank_library()
    assert zelvo.iban.check_iban(iban) is kc.check_iban(iban.upper())


def test_bank_library_answer_decides():
    bank_library()
    assert zelvo.iban.check_iban(DE_BAD_ACCOUNT) is False
    with pytest.raises(ValueError, match="^invalid iban or bic$"):
        Account(DE_BAD_ACCOUNT, "Holder")


def test_replaced_bank_library_check_is_called_once_per_account(monkeypatch):
    kc = bank_library()
    calls = []

    def check(iban):
        calls.append(iban)
        return iban != "FR1420041010050500013M02606"

    monkeypatch.setattr(kc, "check_iban", check)
    assert Account((DE_BAD_ACCOUNT.lower(), "MARKDEF1100"), "Holder").iban == DE_BAD_ACCOUNT.lower()
    with pytest.raises(ValueError, match="^invalid iban or bic$"):
        Account((FR_IBAN, FR_BIC), "Holder")
    assert calls == [DE_BAD_ACCOUNT, FR_IBAN]
    monkeypatch.undo()
    calls.clear()
    # The library's own C function in a replaced handle is not called directly.
    monkeypatch.setattr(kc, "libkontocheck", type("Library", (), {"iban_check": staticmethod(
        lambda iban, retval: calls.append(iban) or 1)})())
    assert zelvo.iban.check_iban(DE_BAD_ACCOUNT) is True and calls == [DE_BAD_ACCOUNT.encode()]
