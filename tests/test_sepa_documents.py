"""SEPA payment documents: transactions, groups, pain.001/pain.008 rendering
validated against the schemes' XSDs, and sending through an EBICS client."""
import datetime
import decimal
import gc
import pathlib
import re
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

import zelvo
from zelvo.sepa import (Account, Amount, Mandate, SEPACreditTransfer, SEPADirectDebit,
                        SEPATransaction)

H = zelvo.__loader__._internals("zelvo.sepa")
SCHEMAS = pathlib.Path(__file__).parent / "schemas" / "pain"
DUE = datetime.date(2030, 1, 2)
DUE2 = datetime.date(2030, 1, 9)

DE_IBAN, DE_BIC = "DE89370400440532013000", "COBADEFFXXX"
AT_IBAN, AT_BIC = "AT611904300234573201", "BKAUATWWXXX"
FR_IBAN, FR_BIC = "FR1420041010050500013M02606", "PSSTFRPPLIL"
NL_IBAN, NL_BIC = "NL91ABNA0417164300", "ABNANL2A"
GB_IBAN, GB_BIC = "GB29NWBK60161331926819", "NWBKGB2L"
CID = "DE98ZZZ09999999999"


def validate(xml, scheme, tmp_path):
    path = tmp_path / ("%s.xml" % scheme)
    path.write_bytes(xml)
    proc = subprocess.run(["xmllint", "--noout", "--schema", str(SCHEMAS / ("%s.xsd" % scheme)), str(path)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def parse(xml, scheme):
    ns = {"p": "urn:iso:std:iso:20022:tech:xsd:" + scheme}
    return ET.fromstring(xml), ns


def debtor_with_mandate(iban, bic, name, mref="MREF-1", signed="2024-03-01", first=False, last=False):
    acct = Account((iban, bic) if bic else iban, name)
    acct.set_mandate(mref, signed, first, last)
    return acct


def creditor(iban=DE_IBAN, bic=DE_BIC, cid=CID, name="Creditor GmbH", **kw):
    acct = Account((iban, bic) if bic else iban, name, **kw)
    acct.set_creditor_id(cid)
    return acct


def mandate_debtor(mref="MREF-B2B", b2b=True, recurrent=True, signed="2024-03-01", cid=None, bic=NL_BIC):
    record = {"mref": mref, "signed": signed, "recurrent": recurrent, "b2b": b2b,
              "debtor": {"iban": NL_IBAN, "bic": bic, "name": "Debtor BV", "country": "NL", "city": "Amsterdam",
                         "postcode": "1011", "street": "Damrak 1", "ultimate_name": None}}
    if cid:
        record["cid"] = cid
    return Mandate(record).debtor


# ---------------------------------------------------------------------------
# The table: schemes x options, validated and read back

def ct_case(scheme, local, type="NORM", bic=True, ultimate=False, address=False, cat=None, ext=None,
            structured=False, dates=1, currency=None):
    def build():
        doc = SEPACreditTransfer(local(), type=type, cat_purpose=cat, currency=currency,
                                 scheme=scheme if ".002." in scheme else None)
        doc.scl_check = False
        if ultimate:
            doc.account.set_ultimate_name("Ultimate Debtor")
        payments = []
        for i in range(5):
            kw = {"country": "FR", "city": "Paris", "postcode": "75001", "street": "Rue de Rivoli " + "x" * 80} \
                if address else {}
            acct = Account((FR_IBAN, FR_BIC) if bic else FR_IBAN, "Creditor %d" % i, **kw)
            if ultimate:
                acct.set_ultimate_name("Ultimate Creditor %d" % i)
            purpose = "RF18 5390 0754 7034" if structured and i == 0 else "Invoice %d" % i
            amount = [12.5, 1234.56, 0.01, 99.99, 7.0][i]
            eref = "E2E-%d" % i if i % 2 else None
            due = [DUE, DUE2][i % dates]
            doc.add_transaction(acct, amount, purpose, eref=eref, ext_purpose=ext, due_date=due)
            payments.append((amount, eref, purpose))
        return doc, payments
    return pytest.param(build, scheme, id="ct-%s-%s-%s%s%s%s%s%s%s" % (
        scheme, type, "bic" if bic else "nobic", "-ult" if ultimate else "", "-addr" if address else "",
        "-cat" if cat else "", "-ext" if ext else "", "-strd" if structured else "", "-%ddates" % dates) +
        ("-" + currency if currency else ""))


def dd_case(scheme, local, type="CORE", seqs=("FRST",), bic=True, ultimate=False, cat=None, ext=None,
            structured=False, dates=1):
    def build():
        doc = SEPADirectDebit(local(), type, cat_purpose=cat, scheme=scheme if ".002." in scheme else None)
        doc.scl_check = False
        if ultimate:
            doc.account.set_ultimate_name("Ultimate Creditor")
        payments = []
        for i in range(6):
            seq = seqs[i % len(seqs)]
            acct = Account((NL_IBAN, NL_BIC) if bic else NL_IBAN, "Debtor %d" % i, "NL", "Amsterdam", "1011",
                           "Damrak %d" % i)
            mandate = acct.set_mandate("MREF-%d" % i, "2024-03-01", seq in ("FRST", "OOFF"), seq in ("FNAL", "OOFF"))
            assert mandate.sequence_type == seq
            if ultimate:
                acct.set_ultimate_name("Ultimate Debtor %d" % i)
            purpose = "rf18 5390 0754 7034" if structured and i == 0 else "Membership %d" % i
            amount = [10.0, 20.0, 0.5, 1234.5, 3.33, 8.0][i]
            eref = "E2E-%d" % i if i % 2 else None
            doc.add_transaction(acct, amount, purpose, eref=eref, ext_purpose=ext, due_date=[DUE, DUE2][i % dates])
            payments.append((amount, eref, purpose.upper() if structured and i == 0 else purpose))
        return doc, payments
    return pytest.param(build, scheme, id="dd-%s-%s-%s-%s%s%s%s%s-%ddates" % (
        scheme, type, "+".join(seqs), "bic" if bic else "nobic", "-ult" if ultimate else "", "-cat" if cat else "",
        "-ext" if ext else "", "-strd" if structured else "", dates))


def de_debtor():
    return Account((DE_IBAN, DE_BIC), "Zelvo Debtor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")


def at_debtor():
    return Account((AT_IBAN, AT_BIC), "Zelvo Debtor AG", "AT", "Wien")


def gb_debtor():
    acct = Account((GB_IBAN, GB_BIC), "Zelvo Debtor Ltd")
    acct.set_creditor_id("GB27ZZZSDDBARC0000007495895")
    return acct


TABLE = [
    ct_case("pain.001.003.03", de_debtor),
    ct_case("pain.001.003.03", de_debtor, type="HIGH", bic=False, ultimate=True, address=True, dates=2),
    ct_case("pain.001.003.03", de_debtor, cat="SALA", ext="SALA", structured=True),
    ct_case("pain.001.001.03", at_debtor),
    ct_case("pain.001.001.03", at_debtor, type="HIGH", bic=False, ultimate=True, address=True, cat="SUPP",
            ext="GDDS", structured=True, dates=2),
    ct_case("pain.001.001.03", at_debtor, currency="CHF"),
    ct_case("pain.001.001.03", gb_debtor, dates=2),
    dd_case("pain.008.003.02", lambda: creditor()),
    dd_case("pain.008.003.02", lambda: creditor(), type="COR1", seqs=("FRST", "RCUR", "OOFF", "FNAL"), dates=2),
    dd_case("pain.008.003.02", lambda: creditor(bic=None, country="DE", city="Berlin"), type="B2B",
            seqs=("RCUR",), bic=False, ultimate=True, cat="SUPP", ext="SALA", structured=True),
    dd_case("pain.008.001.02", lambda: creditor(AT_IBAN, AT_BIC, "AT61ZZZ01234567890")),
    dd_case("pain.008.001.02", lambda: creditor(AT_IBAN, None, "AT61ZZZ01234567890"), type="B2B",
            seqs=("OOFF", "FNAL"), bic=False, ultimate=True, cat="SALA", ext="GDDS", structured=True, dates=2),
    # The predecessors of the German variants, chosen by the caller.
    ct_case("pain.001.002.03", de_debtor),
    ct_case("pain.001.002.03", de_debtor, type="HIGH", ultimate=True, address=True, cat="SALA", ext="SALA",
            structured=True, dates=2),
    ct_case("pain.001.002.03", gb_debtor, dates=2, currency="EUR"),
    dd_case("pain.008.002.02", lambda: creditor()),
    dd_case("pain.008.002.02", lambda: creditor(country="DE", city="Berlin"), type="B2B",
            seqs=("FRST", "RCUR", "OOFF", "FNAL"), ultimate=True, cat="SUPP", ext="SALA", structured=True, dates=2),
]


@pytest.mark.parametrize("build, scheme", TABLE)
def test_rendered_documents_validate_and_read_back(build, scheme, tmp_path):
    doc, payments = build()
    assert doc.pain_scheme == scheme
    xml = doc.render()
    assert xml.startswith(b"<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"urn:iso")
    validate(xml, scheme, tmp_path)
    root, ns = parse(xml, scheme)
    dd = scheme.startswith("pain.008")
    tx_tag = "p:DrctDbtTxInf" if dd else "p:CdtTrfTxInf"
    blocks = root.findall(".//p:PmtInf", ns)
    assert len(blocks) == len(doc)
    amounts, erefs, texts = [], [], []
    total = decimal.Decimal(0)
    for block in blocks:
        txs = block.findall(tx_tag, ns)
        sums = [decimal.Decimal(t.find(".//p:InstdAmt", ns).text) for t in txs]
        assert int(block.find("p:NbOfTxs", ns).text) == len(txs)
        assert decimal.Decimal(block.find("p:CtrlSum", ns).text) == sum(sums)
        total += sum(sums)
        for t in txs:
            amounts.append(decimal.Decimal(t.find(".//p:InstdAmt", ns).text))
            assert t.find(".//p:InstdAmt", ns).get("Ccy") == doc.currency
            e = t.find("p:PmtId/p:EndToEndId", ns).text
            erefs.append(None if e == "NOTPROVIDED" else e)
            ref = t.find("p:RmtInf/p:Strd/p:CdtrRefInf/p:Ref", ns)
            texts.append(ref.text if ref is not None else t.find("p:RmtInf/p:Ustrd", ns).text)
    header = root.find(".//p:GrpHdr", ns)
    assert int(header.find("p:NbOfTxs", ns).text) == len(payments)
    assert decimal.Decimal(header.find("p:CtrlSum", ns).text) == total
    expected = sorted((decimal.Decimal("%.2f" % a), e, p) for a, e, p in payments)
    assert sorted(zip(amounts, erefs, texts), key=lambda x: (x[0], x[1] or "", x[2])) == \
        sorted(expected, key=lambda x: (x[0], x[1] or "", x[2]))
    # What the EBICS orders look for.
    if dd:
        assert b"<PmtMtd>DD</PmtMtd>" in xml and ("<Cd>%s</Cd>" % doc.type).encode() in xml
    else:
        assert b"<PmtMtd>TRF</PmtMtd>" in xml


def test_groups_counts_totals_and_signs():
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    acct = Account((FR_IBAN, FR_BIC), "Creditor")
    t1 = doc.add_transaction(acct, 10, "a", due_date=DUE)
    doc.add_transaction(acct, 2.5, "b", due_date=DUE)
    doc.add_transaction(acct, 1, "c", due_date=DUE2)
    assert t1.amount == Amount("-10.00", "EUR") and t1.status == "INFO" and t1.purpose == ("a",)
    assert t1.get_account() is acct and t1.mref is None and t1.msgid == doc.message_id
    assert len(doc) == 2
    groups = {g.due_date: g for g in doc}
    assert groups[DUE].count() == 2 and groups[DUE].total() == Amount("-12.50", "EUR")
    assert groups[DUE].modality == "NORM" and list(groups[DUE])[0] is t1
    with pytest.raises(ValueError, match="transcation does not match"):
        groups[DUE2].add(t1)
    with pytest.raises(TypeError, match="transaction must be of type 'SEPATransaction'"):
        groups[DUE2].add(None)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"amount": 0.004}, ValueError, "invalid amount '0.00'"),
    ({"amount": -5}, ValueError, "invalid amount '-5.00'"),
    ({"amount": Amount(5, "USD")}, ValueError, "currency does not match: USD"),
    ({"purpose": "x" * 141}, ValueError, "max length of purpose exceeded"),
    ({"eref": "x" * 36}, ValueError, "max length of eref exceeded"),
    ({"eref": " lead"}, ValueError, "eref contains invalid characters"),
    ({"ext_purpose": "sala"}, ValueError, "unknown purpose code 'sala'"),
    ({"due_date": 17.0}, TypeError, "'due_date' must be"),
])
def test_add_transaction_refusals_leave_the_document_unchanged(kwargs, exc, message):
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    args = {"account": Account((FR_IBAN, FR_BIC), "Creditor"), "amount": 1.0, "purpose": "p"}
    args.update(kwargs)
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(".", r"\.")):
        doc.add_transaction(**args)
    assert len(doc) == 0


# ---------------------------------------------------------------------------
# Mends: each test fails without its mend

def render_one(tmp_path, purpose="p", creditor_account=None, scheme=None, amount=1.0, local=de_debtor):
    doc = SEPACreditTransfer(local(), scheme=scheme)
    doc.scl_check = False
    doc.add_transaction(creditor_account or Account((FR_IBAN, FR_BIC), "Creditor"), amount, purpose, due_date=DUE)
    xml = doc.render()
    validate(xml, doc.pain_scheme, tmp_path)
    return xml


def test_empty_purpose_leaves_out_the_remittance(tmp_path):
    for purpose in ("", "€€€"):
        xml = render_one(tmp_path, purpose)
        assert b"RmtInf" not in xml and b"<Ustrd></Ustrd>" not in xml


def first_false_reference():
    for n in range(1000):
        text = "RF rent for flat %d in March 2025, tenant Mueller" % n
        if H.check_creditor_reference(text):
            return text
    raise AssertionError("no sample")


def test_free_text_passing_mod97_stays_free_text(tmp_path):
    text = first_false_reference()
    xml = render_one(tmp_path, text)
    assert ("<Ustrd>%s</Ustrd>" % text).encode() in xml and b"<Strd>" not in xml


def test_lower_case_reference_is_structured_with_blanks_kept(tmp_path):
    xml = render_one(tmp_path, "rf18 5390 0754 7034")
    assert b"<Ref>RF18 5390 0754 7034</Ref>" in xml and b"<Ustrd>" not in xml


@pytest.mark.parametrize("scheme, local, agent", [
    ("pain.001.003.03", de_debtor, False),
    ("pain.001.001.03", at_debtor, True),
])
def test_creditor_without_bic(scheme, local, agent, tmp_path):
    xml = render_one(tmp_path, creditor_account=Account(FR_IBAN, "Creditor"), local=local)
    assert (b"<CdtrAgt>" in xml) is agent
    assert (b"NOTPROVIDED</Id>" in xml.split(b"<CdtTrfTxInf>")[1]) is agent


def test_lower_case_iban_bic_country_are_written_upper_case(tmp_path):
    acct = Account((FR_IBAN.lower(), FR_BIC.lower()), "Creditor", "fr")
    xml = render_one(tmp_path, creditor_account=acct)
    assert b"<IBAN>" + FR_IBAN.encode() + b"</IBAN>" in xml
    assert b"<BIC>" + FR_BIC.encode() + b"</BIC>" in xml and b"<Ctry>FR</Ctry>" in xml


def test_infinite_amount_is_refused():
    doc = SEPACreditTransfer(de_debtor())
    with pytest.raises(ValueError, match="invalid amount 'inf'"):
        doc.add_transaction(Account((FR_IBAN, FR_BIC), "Creditor"), float("inf"), "p")


@pytest.mark.parametrize("make, message", [
    (lambda: SEPACreditTransfer(de_debtor(), currency="CHF"), "currency 'CHF' not supported by pain scheme"),
    (lambda: SEPACreditTransfer(at_debtor(), currency="EÜR"), "invalid currency 'EÜR'"),
    (lambda: SEPACreditTransfer(with_country(Account(AT_IBAN, "Debtor"), "1x")), "invalid country code '1x'"),
    (lambda: SEPADirectDebit(Mandate({"mref": "M", "signed": "2024-01-01", "cid": "not a cid!", "creditor": {
        "iban": DE_IBAN, "bic": DE_BIC, "name": "C", "country": None, "city": None, "postcode": None,
        "street": None, "ultimate_name": None}}).creditor, "CORE"), "invalid creditor id 'not a cid!'"),
])
def test_constructor_refuses_what_the_scheme_cannot_carry(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def with_country(account, country):
    # The constructor checks the country with the IBAN; a field set past it
    # must not reach a document either.
    account._country = country
    return account


def test_due_date_of_another_type_in_the_base():
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    base_add = SEPACreditTransfer.__mro__[1].add_transaction
    with pytest.raises(TypeError, match="'due_date' must be of type date, datetime, str or int"):
        base_add(doc, Account((FR_IBAN, FR_BIC), "C"), 1.0, "p", None, None, 17.0, "NORM")


SCHEMES = ["pain.001.001.03", "pain.001.003.03", "pain.008.001.02", "pain.008.003.02"]
MAX = decimal.Decimal("999999999.99")


def scheme_document(scheme):
    if scheme.startswith("pain.008."):
        doc = SEPADirectDebit(creditor(), "CORE", scheme=scheme)
    else:
        doc = SEPACreditTransfer(de_debtor(), scheme=scheme)
    doc.scl_check = False
    return doc


def payee(doc, mref="MREF-1", iban=NL_IBAN):
    if isinstance(doc, SEPADirectDebit):
        return debtor_with_mandate(iban, NL_BIC, "Debtor", mref=mref)
    return Account((iban, NL_BIC), "Creditor")


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("amount", [Amount(MAX), float(MAX)], ids=["Amount", "float"])
def test_the_sepa_maximum_is_carried_exactly(scheme, amount, tmp_path):
    doc = scheme_document(scheme)
    for i in range(3):
        tx = doc.add_transaction(payee(doc), amount, "Invoice %d" % i, due_date=DUE)
        assert abs(tx.amount.value) == MAX
    total = 3 * MAX
    assert abs(next(iter(doc)).total().value) == total
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    root, ns = parse(xml, scheme)
    assert [e.text for e in root.iterfind(".//p:InstdAmt", ns)] == [str(MAX)] * 3
    assert [e.text for e in root.iterfind(".//p:CtrlSum", ns)] == [str(total)] * 2


class OwnAddition(Amount):
    __slots__ = ()

    def __add__(self, other):
        return Amount("1.00", self.currency)


# A group's total is exact however large (every partial sum went through a
# double: 60000000000000.00 and 40000000000000.01 gave 100000000000000.02);
# amounts the exact sum cannot take are summed by their own addition.
@pytest.mark.parametrize("values, total", [
    (["-60000000000000.00", "-40000000000000.01"], decimal.Decimal("-100000000000000.01")),
    ([str(-MAX)] * 3, None),
    (["12.50", "0.01", "-0.00"], None),
    # 0 + OwnAddition(5) is its own 1.00; 1.00 + 7.00 is 8.00.
    ([OwnAddition(5), Amount(7)], decimal.Decimal("8.00")),
    ([Amount(5), Amount(7, "USD")], TypeError),
], ids=["above-2**46", "three-maxima", "small", "own-addition", "two-currencies"])
def test_group_total_is_exact(values, total):
    group = H.SEPATransactionList("K", DUE, "NORM")
    for v in values:
        amount = v if isinstance(v, Amount) else Amount(decimal.Decimal(v))
        group.add(SEPATransaction(H._create_instance, amount=amount, kref="K", date=DUE))
    if total is TypeError:
        with pytest.raises(TypeError, match="currency mismatch"):
            group.total()
        return
    result = group.total()
    want = sum(decimal.Decimal(v) for v in values) if total is None else total
    assert type(result) is Amount and str(result.value) == "{:.2f}".format(want) and result.currency == "EUR"


def test_group_total_counts_what_a_records_amount_adds_meanwhile():
    # A record's `amount` is host code (a subclass) that may add to the
    # group while the total is taken: the total then walks the group as the
    # host's own iteration would.
    group = H.SEPATransactionList("K", DUE, "NORM")

    def record(cls=SEPATransaction, value=1):
        return cls(H._create_instance, amount=Amount(value), kref="K", date=DUE)

    class Growing(SEPATransaction):
        @property
        def amount(self):
            for _ in range(200):
                group.add(record())
            gc.collect()
            return self._amount

    for cls in (Growing, SEPATransaction, SEPATransaction):
        group.add(record(cls, 2))
    assert group.total() == Amount(206) and len(group) == 203
    assert sum(t.amount for t in group) == Amount(206) + Amount(200)


@pytest.mark.parametrize("scheme", SCHEMES + ["pain.001.002.03"])
@pytest.mark.parametrize("amount, shown", [
    (Amount(decimal.Decimal("1000000000.00")), "1000000000.00"),
    (1e9, "1000000000.00"),
    (5e9, "5000000000.00"),
    # The Amount holds the nearest double: 70368744177664.015625.
    (Amount(decimal.Decimal("70368744177664.01")), "70368744177664.02"),
    # Beyond any count of cents.
    (1e30, "1000000000000000019884624838656.00"),
], ids=["1e9-Amount", "1e9", "5e9", "2**46+0.01", "1e30"])
def test_amounts_above_the_sepa_maximum_are_refused(scheme, amount, shown):
    doc = scheme_document(scheme)
    message = "amount '%s' exceeds the maximum of pain scheme '%s'" % (shown, scheme)
    with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
        doc.add_transaction(payee(doc), amount, "p", due_date=DUE)
    assert len(doc) == 0


def test_remote_country_that_is_no_code_is_refused():
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    with pytest.raises(ValueError, match="invalid country code 'dé'"):
        doc.add_transaction(with_country(Account((FR_IBAN, FR_BIC), "C"), "dé"), 1.0, "p")


@pytest.mark.parametrize("mref, german_ok, iso_ok", [
    ("MREF 1", False, True),
    ("", False, False),
])
def test_mandate_reference_the_scheme_cannot_carry(mref, german_ok, iso_ok, tmp_path):
    for local, ok in ((creditor(), german_ok), (creditor(AT_IBAN, AT_BIC, "AT61ZZZ01234567890"), iso_ok)):
        doc = SEPADirectDebit(local, "CORE")
        doc.scl_check = False
        debtor = debtor_with_mandate(NL_IBAN, NL_BIC, "Debtor", mref=mref)
        if ok:
            doc.add_transaction(debtor, 1.0, "p", due_date=DUE)
            validate(doc.render(), doc.pain_scheme, tmp_path)
        else:
            with pytest.raises(ValueError, match="invalid mandate reference"):
                doc.add_transaction(debtor, 1.0, "p", due_date=DUE)


@pytest.mark.parametrize("mref, german, reason", [
    ("MREF 1", True, "it holds a blank, which the scheme does not allow"),
    ("MREF_1", True, "it holds '_', the scheme allows only A-Z, a-z, 0-9 and + ? / - : ( ) . , '"),
    ("", False, "it is empty, a payment carries 1 to 35 characters"),
    ("M" * 36, False, "it has 36 characters, a payment carries at most 35"),
])
def test_a_refused_mandate_reference_is_told_why(mref, german, reason):
    local = creditor() if german else creditor(AT_IBAN, AT_BIC, "AT61ZZZ01234567890")
    doc = SEPADirectDebit(local, "CORE")
    doc.scl_check = False
    debtor = mandate_debtor(mref=mref, b2b=False)  # a mandate record, as a mandate directory keeps it
    with pytest.raises(ValueError) as e:
        doc.add_transaction(debtor, 1.0, "p", due_date=DUE)
    assert str(e.value) == "invalid mandate reference '%s' for pain scheme '%s': %s" % (mref, doc.pain_scheme, reason)


@pytest.mark.parametrize("scheme", SCHEMES + ["pain.001.002.03", "pain.008.002.02"])
def test_punctuation_keeps_its_sepa_spelling_in_every_scheme(scheme, tmp_path):
    doc = scheme_document(scheme)
    if isinstance(doc, SEPADirectDebit):
        other = debtor_with_mandate(NL_IBAN, NL_BIC, "O\u2019Brien\u2013Smith")
    else:
        other = Account((NL_IBAN, NL_BIC), "O\u2019Brien\u2013Smith")
    doc.add_transaction(other, 1.0, "Rechnung\u2028Nr. 5 \u201aA\u2018\tB", due_date=DUE)
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    assert b"O'Brien-Smith" in xml and b"Rechnung Nr. 5 'A' B" in xml


def test_identifier_items_are_separated():
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    acct = Account((FR_IBAN, FR_BIC), "Creditor")
    a = doc.add_transaction(acct, 1.00, "rent", eref="X1")
    b = doc.add_transaction(acct, 11.00, "rent", eref="X")
    assert a._id != b._id
    with pytest.raises(ValueError, match="duplicate transaction"):
        doc.add_transaction(acct, 11.00, "RENT", eref="X")



# Every scheme a document admits, with and without BICs on either side and
# every direct-debit type: each combination is refused where it is first
# known (construction or add_transaction) or renders a document its XSD
# accepts. The predecessors pain.001.002.03 and pain.008.002.02 name every
# bank by BIC and know no COR1.
ALL_SCHEMES = SCHEMES + ["pain.001.002.03", "pain.008.002.02"]
MATRIX = [(scheme, type, local_bic, remote_bic)
          for scheme in ALL_SCHEMES
          for type in (["NORM"] if scheme.startswith("pain.001.") else ["CORE", "COR1", "B2B"])
          for local_bic in (True, False) for remote_bic in (True, False)]


@pytest.mark.parametrize("scheme, type, local_bic, remote_bic", MATRIX, ids=[
    "%s-%s-%s-%s" % (s, t, "localbic" if lb else "localnobic", "remotebic" if rb else "remotenobic")
    for s, t, lb, rb in MATRIX])
def test_every_scheme_is_refused_or_valid(scheme, type, local_bic, remote_bic, tmp_path):
    predecessor = scheme.split(".")[2] == "002"
    dd = scheme.startswith("pain.008.")
    if dd:
        make = lambda: SEPADirectDebit(creditor(AT_IBAN, AT_BIC if local_bic else None, "AT61ZZZ01234567890"),
                                       type, scheme=scheme)
        remote = debtor_with_mandate(NL_IBAN, NL_BIC if remote_bic else None, "Debtor")
    else:
        make = lambda: SEPACreditTransfer(Account((AT_IBAN, AT_BIC) if local_bic else AT_IBAN, "Debtor AG"),
                                          scheme=scheme)
        remote = Account((NL_IBAN, NL_BIC) if remote_bic else NL_IBAN, "Creditor")
    if predecessor and not local_bic:
        with pytest.raises(ValueError, match="^BIC required by pain scheme '%s'$" % re.escape(scheme)):
            make()
        return
    if predecessor and type == "COR1":
        with pytest.raises(ValueError, match="^direct debit type 'COR1' not supported by pain scheme '%s'$"
                           % re.escape(scheme)):
            make()
        return
    doc = make()
    doc.scl_check = False
    if predecessor and not remote_bic:
        with pytest.raises(ValueError, match="^BIC required by pain scheme '%s'$" % re.escape(scheme)):
            doc.add_transaction(remote, 1.0, "p", due_date=DUE)
        assert len(doc) == 0
        return
    doc.add_transaction(remote, 1.0, "p", due_date=DUE)
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    if dd:
        assert ("<Cd>%s</Cd>" % type).encode() in xml

# Two payments from one IBAN, each (mandate reference, amount, purpose,
# eref): different payments, however their items would join without bounds.
@pytest.mark.parametrize("scheme", ["pain.008.001.02", "pain.008.003.02"])
@pytest.mark.parametrize("first, second", [
    # Two members paying from one parent's account.
    (("CLUB-ANNA", 60.0, "Mitgliedsbeitrag 2027", None), ("CLUB-BEN", 60.0, "Mitgliedsbeitrag 2027", None)),
    (("CLUB-ANNA", 60.0, "Mitgliedsbeitrag 2027", "E-1"), ("CLUB-BEN", 60.0, "Mitgliedsbeitrag 2027", "E-1")),
    # The purpose's end runs into the mandate reference.
    (("B", 60.0, "Fee A", None), ("AB", 60.0, "Fee", None)),
    (("12", 60.0, "Fee", None), ("2", 60.0, "Fee1", None)),
    # The reference's end runs into the amount.
    (("M-1", 1.0, "Fee", "X1"), ("M-1", 11.0, "Fee", "X")),
], ids=["two-mandates", "two-mandates-eref", "purpose|mref", "purpose|mref-digits", "eref|amount"])
def test_different_collections_from_one_iban_are_accepted(scheme, first, second, tmp_path):
    doc = scheme_document(scheme)
    txs = [doc.add_transaction(payee(doc, mref), amount, purpose, eref=eref, due_date=DUE)
           for mref, amount, purpose, eref in (first, second)]
    assert len(doc._SEPADocument__txids) == 2 and txs[0]._id != txs[1]._id
    assert [t.mref for t in txs] == [first[0], second[0]]
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    root, ns = parse(xml, scheme)
    assert [e.text for e in root.iterfind(".//p:MndtId", ns)] == [first[0], second[0]]


# White space in a mandate reference (which the ISO scheme carries) makes
# another mandate: two collections, however the rest of the items compare.
@pytest.mark.parametrize("first, second", [
    ("123aaa45678", "123aaa 45678"),
    ("A BCD", "AB CD"),
    ("CLUB ANNA", "CLUB  ANNA"),
], ids=["blank-or-none", "blank-moved", "one-or-two-blanks"])
def test_mandates_told_apart_by_white_space(first, second, tmp_path):
    doc = scheme_document("pain.008.001.02")
    txs = [doc.add_transaction(payee(doc, mref), 60.0, "Mitgliedsbeitrag 2027", due_date=DUE)
           for mref in (first, second)]
    assert len(doc._SEPADocument__txids) == 2 and txs[0]._id != txs[1]._id
    xml = doc.render()
    validate(xml, "pain.008.001.02", tmp_path)
    root, ns = parse(xml, "pain.008.001.02")
    assert [e.text for e in root.iterfind(".//p:MndtId", ns)] == [first, second]


# One account object whose mandate is replaced between two collections (a
# parent's account, one mandate per child): each collection is written with
# the mandate it was added with, the one its identifier names, never twice
# with the last one.
@pytest.mark.parametrize("scheme", ["pain.008.001.02", "pain.008.003.02"])
def test_each_collection_keeps_the_mandate_it_was_added_with(scheme, tmp_path):
    doc = scheme_document(scheme)
    parent = Account((NL_IBAN, NL_BIC), "Parent")
    for mref, signed in (("CLUB-ANNA", "2024-03-01"), ("CLUB-BEN", "2025-07-15")):
        parent.set_mandate(mref, signed, False, False)
        doc.add_transaction(parent, 60.0, "Mitgliedsbeitrag 2027", due_date=DUE)
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    root, ns = parse(xml, scheme)
    assert [e.text for e in root.iterfind(".//p:MndtId", ns)] == ["CLUB-ANNA", "CLUB-BEN"]
    assert [e.text for e in root.iterfind(".//p:DtOfSgntr", ns)] == ["2024-03-01", "2025-07-15"]
    assert [t.mref for g in doc for t in g] == ["CLUB-ANNA", "CLUB-BEN"]


# A payment again: same IBAN, reference, amount and purpose (and, for a
# direct debit, mandate), whatever its due date, sequence or letter case.
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("second", [
    {},
    {"due_date": DUE2},
    {"purpose": "MITGLIEDSBEITRAG2027"},
    {"new_account": True},
    {"eref": "E-1", "first_eref": "E-1"},
    # Letter case makes no other mandate.
    {"mref": "club-anna"},
], ids=["same", "other-due-date", "purpose-case-and-blanks", "same-mandate-other-account-object", "same-eref",
        "mandate-letter-case"])
def test_a_payment_again_is_a_duplicate(scheme, second):
    doc = scheme_document(scheme)
    acct = payee(doc, "CLUB-ANNA")
    doc.add_transaction(acct, 60.0, "Mitgliedsbeitrag 2027", eref=second.get("first_eref"), due_date=DUE)
    again = payee(doc, second.get("mref", "CLUB-ANNA")) if second.get("new_account") or "mref" in second else acct
    with pytest.raises(ValueError, match="^duplicate transaction$"):
        doc.add_transaction(again, 60.0, second.get("purpose", "Mitgliedsbeitrag 2027"), eref=second.get("eref"),
                            due_date=second.get("due_date", DUE))
    assert len(doc._SEPADocument__txids) == 1


# Adding while an add runs: a host account's name, read while its payment
# is being made, adds to the same document (as another thread may when the
# property lets it take its turn). The same payment is still a duplicate, and
# a group made meanwhile is the payment's group, never a second one.
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("meanwhile, refused, counts", [
    ((60.0, "Mitgliedsbeitrag 2027", DUE), "duplicate transaction", [1]),
    ((7.0, "Other", DUE), None, [2]),
    ((7.0, "Other", DUE2), None, [1, 1]),
], ids=["same-payment", "same-group", "other-group"])
def test_adding_while_an_add_runs(scheme, meanwhile, refused, counts, tmp_path):
    doc = scheme_document(scheme)
    amount, purpose, due = meanwhile

    class Meddling(Account):
        @property
        def name(self):
            if not added:
                added.append(doc.add_transaction(payee(doc, "CLUB-ANNA"), amount, purpose, due_date=due))
            return self._name

    added = []
    acct = Meddling((NL_IBAN, NL_BIC), "Debtor")
    if isinstance(doc, SEPADirectDebit):
        acct.set_mandate("CLUB-ANNA", "2024-03-01", False, False)
    if refused:
        with pytest.raises(ValueError, match="^%s$" % refused):
            doc.add_transaction(acct, 60.0, "Mitgliedsbeitrag 2027", due_date=DUE)
    else:
        doc.add_transaction(acct, 60.0, "Mitgliedsbeitrag 2027", due_date=DUE)
    assert [g.count() for g in doc] == counts and len(added) == 1
    ids = doc._SEPADocument__txids
    assert len(ids) == len(set(ids)) == sum(counts)
    xml = doc.render()
    validate(xml, scheme, tmp_path)
    root, ns = parse(xml, scheme)
    pmt_ids = [e.text for e in root.iterfind(".//p:PmtInfId", ns)]
    assert len(pmt_ids) == len(set(pmt_ids)) == len(counts)
    assert root.find(".//p:GrpHdr/p:NbOfTxs", ns).text == str(sum(counts))
    total = decimal.Decimal(60 if refused is None else 0) + decimal.Decimal(amount)
    assert decimal.Decimal(root.find(".//p:GrpHdr/p:CtrlSum", ns).text) == total


def test_threads_adding_the_same_payments_add_each_once():
    # A host account whose property lets other threads take their turn in the
    # middle of an add: eight threads adding the same 50 payments.
    class Yielding(Account):
        @property
        def name(self):
            time.sleep(0)
            return self._name

    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    refused = []

    def work():
        for i in range(50):
            try:
                doc.add_transaction(Yielding((FR_IBAN, FR_BIC), "C"), 1.0 + i, "rent", eref="E%d" % i,
                                    due_date=DUE + datetime.timedelta(days=i % 5))
            except ValueError as e:
                refused.append(str(e))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids = doc._SEPADocument__txids
    assert len(ids) == len(set(ids)) == 50 and set(refused) == {"duplicate transaction"} and len(refused) == 350
    assert len(doc) == len({g.kref for g in doc}) == 5 and sum(g.count() for g in doc) == 50


def test_unsigned_mandate_is_refused():
    debtor = mandate_debtor(mref="UNSIGNED", b2b=None, signed=None)
    assert debtor.mandate.is_valid()
    doc = SEPADirectDebit(creditor(), "CORE")
    doc.scl_check = False
    with pytest.raises(RuntimeError, match="mandate 'UNSIGNED' already executed or expired"):
        doc.add_transaction(debtor, 1.0, "p")
    assert len(doc) == 0


# ---------------------------------------------------------------------------
# Direct debit checks and lead days

def test_direct_debit_mandate_checks():
    doc = SEPADirectDebit(creditor(), "CORE")
    doc.scl_check = False
    with pytest.raises(ValueError, match="account has no mandate"):
        doc.add_transaction(Account(NL_IBAN, "No Mandate"), 1.0, "p")
    with pytest.raises(RuntimeError, match="mandate 'MREF-B2B' is B2B only"):
        doc.add_transaction(mandate_debtor(), 1.0, "p")
    with pytest.raises(RuntimeError, match="creditor-id mismatch"):
        doc.add_transaction(mandate_debtor(b2b=False, cid="AT61ZZZ01234567890"), 1.0, "p")
    b2b = SEPADirectDebit(creditor(), "B2B")
    b2b.scl_check = False
    with pytest.raises(RuntimeError, match="'CORE-M' is not a B2B mandate"):
        b2b.add_transaction(mandate_debtor(mref="CORE-M", b2b=False), 1.0, "p")
    t = b2b.add_transaction(mandate_debtor(), 1.0, "p", due_date=DUE)
    assert t.mref == "MREF-B2B" and t.amount == Amount("1.00")


def test_direct_debit_needs_a_creditor_id():
    with pytest.raises(ValueError, match="missing creditor-id for account"):
        SEPADirectDebit(Account((AT_IBAN, AT_BIC), "C"), "CORE")


# ---------------------------------------------------------------------------
# Classes

def test_transaction_is_made_only_with_the_token():
    token = H._create_instance
    for args in ((), (None,), ([],)):
        with pytest.raises(RuntimeError, match="class SEPATransaction cannot be instantiated directly"):
            SEPATransaction(*args)
    with pytest.raises(AssertionError):
        SEPATransaction(token)
    with pytest.raises(AttributeError, match="SEPATransaction has no attribute '_due_date'"):
        SEPATransaction(token, amount=Amount(1), due_date=1)
    with pytest.raises(AttributeError, match="SEPATransaction has no attribute '_SEPATransaction__x'"):
        SEPATransaction(token, amount=Amount(1), __x=1)
    t = SEPATransaction(token, "extra", amount=Amount(1), _iban="X", purpose="text")
    assert t.iban == "X" and t.purpose == "text" and t.address == () and t.batch is False
    assert len(t) == 0 and list(t) == [] and bool(t)

    class Source:
        count = 3

        def __call__(self):
            return iter([1, 2, 3])

    b = SEPATransaction(token, amount=Amount(1), __iter_batch=Source())
    assert len(b) == 3 and list(b) == [1, 2, 3] and list(b) == [1, 2, 3]
    acct = SEPATransaction(token, amount=Amount(1), iban=FR_IBAN, bic=FR_BIC, name="N").get_account()
    assert acct.iban == FR_IBAN and acct.bic == FR_BIC


def test_transaction_subclass_with_a_built_in_layout_is_refused():
    token = H._create_instance

    class Plain(SEPATransaction):
        pass

    record = SEPATransaction.__new__(Plain, token, amount=Amount(1), iban="X")
    assert type(record) is Plain and record.iban == "X" and record.purpose == ()
    # The record's fields are slots: the host refuses a class that would
    # also need a built-in's own layout.
    with pytest.raises(TypeError, match="lay-out conflict"):
        class Record(dict, SEPATransaction):
            pass


@pytest.mark.parametrize("raw", [b"x" * 64, b"short", "x" * 16])
def test_document_refuses_a_uuid_that_is_not_16_bytes(monkeypatch, raw):
    import uuid

    class Fake:
        bytes = raw
        hex = "ab" * 16

    monkeypatch.setattr(uuid, "uuid4", Fake)
    with pytest.raises(TypeError, match="uuid4\\(\\) must give a UUID of 16 bytes"):
        SEPACreditTransfer(de_debtor())


def test_document_base_is_abstract_and_internal():
    base = SEPACreditTransfer.__mro__[1]
    assert base is SEPADirectDebit.__mro__[1] and base.__name__ == "SEPADocument"
    assert not hasattr(zelvo.sepa, "SEPADocument") and not hasattr(zelvo.sepa, "SEPATransactionList")
    with pytest.raises(TypeError, match="SEPADocument cannot instantiated directly"):
        base(de_debtor(), 14, True, None, None, None)


def test_host_subclass_with_its_own_scheme_table(tmp_path):
    class Transfer(SEPACreditTransfer):
        _PAIN_SCHEMES = dict(SEPACreditTransfer._PAIN_SCHEMES, DE="pain.001.001.03")

        def add_transaction(self, account, amount, purpose, **kw):
            return super().add_transaction(account, amount, purpose.upper(), **kw)

    doc = Transfer(de_debtor())
    doc.scl_check = False
    assert doc.pain_scheme == "pain.001.001.03"
    doc.add_transaction(Account((FR_IBAN, FR_BIC), "C"), 1.0, "lower", due_date=DUE)
    xml = doc.render()
    assert b"<Ustrd>LOWER</Ustrd>" in xml
    validate(xml, "pain.001.001.03", tmp_path)


def test_iterating_while_adding_is_safe():
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    acct = Account((FR_IBAN, FR_BIC), "C")
    doc.add_transaction(acct, 1.0, "p0", due_date=DUE)
    seen = 0
    for i, group in enumerate(doc):
        seen += 1
        if i < 5:
            doc.add_transaction(acct, 1.0, "p%d" % (i + 1), due_date=DUE + datetime.timedelta(days=i + 1))
            for _ in group:
                doc.add_transaction(acct, 2.0, "q%d" % i, due_date=DUE)
                break
    assert seen == len(doc) == 6


def test_render_while_an_account_adds_to_the_document(tmp_path):
    # A host account whose name, read while the document is written, adds
    # more payments to the same group: what is written is what the document
    # held when render() began, and no payment data is read from storage
    # that the additions moved.
    doc = SEPACreditTransfer(de_debtor())
    doc.scl_check = False
    rendering = []

    class Busy(Account):
        @property
        def name(self):
            if rendering:
                for i in range(40):
                    doc.add_transaction(Account((FR_IBAN, FR_BIC), "Late"), 2.0, "late %d" % len(rendering),
                                        eref="L%d-%d" % (len(rendering), i), due_date=DUE)
                rendering.append(1)
            return self._name

    for i in range(5):
        doc.add_transaction(Busy((FR_IBAN, FR_BIC), "Busy %d" % i), 1.0 + i, "p%d" % i, eref="E%d" % i,
                            due_date=DUE)
    rendering.append(1)
    xml = doc.render()
    validate(xml, doc.pain_scheme, tmp_path)
    root, ns = parse(xml, doc.pain_scheme)
    assert root.find(".//p:GrpHdr/p:NbOfTxs", ns).text == "5"
    assert root.find(".//p:GrpHdr/p:CtrlSum", ns).text == "15.00"
    assert [e.text for e in root.iterfind(".//p:EndToEndId", ns)] == ["E%d" % i for i in range(5)]
    assert [e.text for e in root.iterfind(".//p:Cdtr/p:Nm", ns)] == ["Busy %d" % i for i in range(5)]
    assert sum(g.count() for g in doc) > 5 + 100


def test_render_of_an_empty_document_and_uninitialised_objects():
    doc = SEPACreditTransfer(de_debtor())
    with pytest.raises(RuntimeError, match="document contains no transactions"):
        doc.render()
    bare = SEPACreditTransfer.__new__(SEPACreditTransfer)
    with pytest.raises(TypeError, match="not initialized"):
        bare.render()


# ---------------------------------------------------------------------------
# send

class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in ("FUL", "CCT", "CDD", "CD1", "CDB"):
            raise AttributeError(name)

        def order(*args):
            self.calls.append((name, args))
            return "ORDER-" + name
        return order


@pytest.mark.parametrize("make, use_ful, order, filetype", [
    (lambda: SEPACreditTransfer(de_debtor()), None, "CCT", None),
    (lambda: SEPACreditTransfer(at_debtor()), None, "FUL", "pain.001.001.03.sct"),
    (lambda: SEPACreditTransfer(de_debtor()), True, "FUL", "pain.001.003.03.sct"),
    (lambda: SEPACreditTransfer(at_debtor()), False, "CCT", None),
    (lambda: SEPADirectDebit(creditor(), "CORE"), None, "CDD", None),
    (lambda: SEPADirectDebit(creditor(), "COR1"), None, "CD1", None),
    (lambda: SEPADirectDebit(creditor(), "B2B"), None, "CDB", None),
    (lambda: SEPADirectDebit(creditor(), "COR1"), True, "FUL", "pain.008.003.02.sdd"),
    (lambda: SEPADirectDebit(creditor(), "B2B"), True, "FUL", "pain.008.003.02.sbb"),
])
def test_send_calls_the_order_by_name(make, use_ful, order, filetype):
    doc = make()
    doc.scl_check = False
    if doc.pain_scheme.startswith("pain.008"):
        debtor = mandate_debtor(b2b=doc.type == "B2B")
        doc.add_transaction(debtor, 1.0, "p", due_date=DUE)
    else:
        doc.add_transaction(Account((FR_IBAN, FR_BIC), "C"), 1.0, "p", due_date=DUE)
    client = Recorder()
    result = doc.send(client) if use_ful is None else doc.send(client, use_ful=use_ful)
    assert result == "ORDER-" + order
    [(name, args)] = client.calls
    assert name == order
    if filetype:
        assert args[0] == filetype and args[1][:5] == b"<?xml" and len(args) == 2
    else:
        assert args == (doc,)


def test_send_checks_use_ful():
    doc = SEPACreditTransfer(de_debtor())
    with pytest.raises(TypeError, match="'use_ful' must be"):
        doc.send(Recorder(), use_ful=1)


@pytest.mark.parametrize("field, value, exc", [("year", "x", TypeError), ("month", 2**70, ValueError)])
def test_due_date_subclass_with_a_bad_field_is_refused(field, value, exc):
    class Day(datetime.date):
        pass

    setattr(Day, field, property(lambda self: value))
    doc = SEPACreditTransfer(de_debtor())
    with pytest.raises(exc, match=f"date field '{field}'"):
        doc.add_transaction(Account(FR_IBAN, "Remote"), Amount(1), "p", due_date=Day(2030, 1, 2))


@pytest.mark.parametrize("iban, country, currency", [("HR1210010051863000160", "HR", "EUR"),
                                                     ("BG80BNBG96611020345678", "BG", "EUR"),
                                                     ("CH9300762011623852957", "CH", "CHF")])
def test_default_currency_of_the_account_country(iban, country, currency):
    base = SEPACreditTransfer.__mro__[1]
    # Croatia (2023) and Bulgaria (2026) pay in euro; their entries stay.
    assert base._CURRENCIES[country] == currency
    assert SEPACreditTransfer(Account(iban, "N", country)).currency == currency


def two_payments(cls=SEPACreditTransfer):
    doc = cls(de_debtor(), cat_purpose="SALA")
    doc.scl_check = False
    txs = [doc.add_transaction(Account((FR_IBAN, FR_BIC), "Creditor"), amount, "p", due_date=due)
           for amount, due in ((1.0, DUE), (2.0, DUE2))]
    return doc, txs


def host_read_only_refusal(owner, name):
    """What the host says when a read-only property `name` of an `owner` object is set (3.10:
    "can't set attribute '<name>'"; 3.11 on: "property '<name>' of '<owner>' object has no
    setter")."""
    plain = type(owner, (), {name: property(lambda self: None)})()
    with pytest.raises(AttributeError) as info:
        setattr(plain, name, None)
    return str(info.value)


def test_document_fields_are_read_only_attributes_of_its_state():
    doc, txs = two_payments()
    fields = {"_pain_scheme": doc.pain_scheme, "_message_id": doc.message_id, "_account": doc.account,
              "_cutoff": 14, "_batch": True, "_cat_purpose": "SALA", "_currency": "EUR", "_type": "NORM",
              "_scl_check": False}
    for name, value in fields.items():
        assert getattr(doc, name) == value, name
        with pytest.raises(AttributeError) as info:
            setattr(doc, name, value)
        assert str(info.value) == host_read_only_refusal("SEPACreditTransfer", name)
    assert doc._uuid.hex.upper() == doc.message_id and doc._uuid.version == 4
    groups = doc._SEPADocument__transactions
    assert dict(groups) == {g.kref: g for g in doc} and len(groups) == 2
    assert doc._SEPADocument__txids == tuple(t._id for t in txs)
    # views: what host code does to them never reaches the document
    with pytest.raises(TypeError):
        groups["other"] = None
    with pytest.raises(AttributeError):
        doc._SEPADocument__txids.append("0" * 32)
    assert len(doc) == 2 and doc._SEPADocument__txids == tuple(t._id for t in txs)
    with pytest.raises(ValueError, match="duplicate transaction"):
        doc.add_transaction(Account((FR_IBAN, FR_BIC), "Creditor"), 1.0, "p", due_date=DUE)
    assert vars(doc) == {"_namespace": "urn:iso:std:iso:20022:tech:xsd:" + doc.pain_scheme}


@pytest.mark.parametrize("cls", [SEPACreditTransfer, SEPADirectDebit])
def test_namespace_is_a_plain_attribute_read_when_rendering(cls):
    def made():
        if cls is SEPACreditTransfer:
            return two_payments()[0]
        doc = SEPADirectDebit(creditor(), "CORE")
        doc.scl_check = False
        doc.add_transaction(debtor_with_mandate(FR_IBAN, FR_BIC, "Debtor"), 1.0, "p", due_date=DUE)
        return doc

    doc = made()
    assert doc._namespace == "urn:iso:std:iso:20022:tech:xsd:" + doc.pain_scheme
    assert ET.fromstring(doc.render()).tag == "{%s}Document" % doc._namespace
    doc._namespace = 'urn:example:a&b<"c">'  # a later assignment wins, written escaped
    assert ET.fromstring(doc.render()).tag == '{urn:example:a&b<"c">}Document'
    assert b'xmlns="urn:example:a&amp;b&lt;&quot;c&quot;&gt;"' in doc.render()
    for bad in ("urn:\x00", "urn:\udcff", "urn:\ufffe"):
        doc._namespace = bad
        with pytest.raises(ValueError, match="namespace"):
            doc.render()
    doc._namespace = b"urn:bytes"
    with pytest.raises(TypeError, match="_namespace must be str"):
        doc.render()
    del doc._namespace
    with pytest.raises(AttributeError, match="_namespace"):
        doc.render()

    class Own(cls):
        _namespace = "urn:class:attribute"

    made_own = Own.__new__(Own)
    Own.__init__(made_own, *((de_debtor(),) if cls is SEPACreditTransfer else (creditor(), "CORE")))
    assert made_own._namespace == "urn:iso:std:iso:20022:tech:xsd:" + made_own.pain_scheme


@pytest.mark.parametrize("keyword, stored", [("\udcff", "_\udcff"), ("_a\udcff", "_a\udcff"),
                                             ("__a\udcff", "_SEPATransaction__a\udcff")])
def test_transaction_keyword_that_utf8_cannot_carry_names_no_field(keyword, stored):
    with pytest.raises(AttributeError) as info:
        SEPATransaction(H._create_instance, amount=Amount(1), **{keyword: 1})
    assert str(info.value) == "SEPATransaction has no attribute '%s'" % stored
