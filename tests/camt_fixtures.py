"""camt.052/053/054 documents in the versions .001.02, .001.04 and .001.08 for
the tests and the benchmark, written the way each version's schema wants them
(each fixture validates against its XSD in tests/schemas/camt).

An entry is a dict: amount, ind ("CRDT"/"DBIT"), ref (AcctSvcrRef), date,
valuta, code (BkTxCd/Prtry/Cd), issuer, info, reversal, batch (dict of
MsgId/PmtInfId), addtl (pair of MsgNmId/MsgId), txs (a list of transaction
dicts: name, iban, bic, eref, mref, purpose (list), amount, ret (reason
code), ctry, adr (list), ultimate, txinfo, tx_code, tx_issuer; and, for the
newer versions' TxDtls/Amt, ccy and ind (its currency and CdtDbtInd, the
entry's indicator by default, which also puts the remote party on its side
unless party_ind says otherwise; in .001.08 an ind without an amount is
written alone); txamt writes AmtDtls/TxAmt/Amt in every version).

A statement or report states an opening balance of 1000.00 and the closing
balance that its entries give, unless the sheet is given other balances.
"""
from decimal import Decimal, InvalidOperation
from xml.sax.saxutils import escape

KINDS = {
    "052": ("BkToCstmrAcctRpt", "Rpt", "AddtlRptInf"),
    "053": ("BkToCstmrStmt", "Stmt", "AddtlStmtInf"),
    "054": ("BkToCstmrDbtCdtNtfctn", "Ntfctn", "AddtlNtfctnInf"),
}
VERSIONS = ("02", "04", "08")
IBAN = "DE89370400440532013000"


def _t(tag, value):
    return "" if value is None else "<%s>%s</%s>" % (tag, escape(str(value)), tag)


def _party(version, tag, name, ctry=None, adr=()):
    if name is None and ctry is None and not adr:
        return ""
    inner = _t("Nm", name)
    if ctry or adr:
        inner += "<PstlAdr>" + _t("Ctry", ctry) + "".join(_t("AdrLine", a) for a in adr) + "</PstlAdr>"
    if version == "08":
        inner = "<Pty>" + inner + "</Pty>"
    return "<%s>%s</%s>" % (tag, inner, tag)


def _bic(version, bic):
    return _t("BICFI" if version != "02" else "BIC", bic)


def _code(code, issuer):
    if code is None:
        return "<BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RCDT</Cd><SubFmlyCd>ESCT</SubFmlyCd></Fmly></Domn></BkTxCd>"
    return "<BkTxCd><Prtry>" + _t("Cd", code) + _t("Issr", issuer) + "</Prtry></BkTxCd>"


def _tx(version, tx, ind, batch, entry_amount):
    tx_ind = tx.get("ind", ind)
    side = tx.get("party_ind", tx_ind)
    remote, local = ("Cdtr", "Dbtr") if side == "DBIT" else ("Dbtr", "Cdtr")
    if tx.get("ret"):
        remote, local = local, remote
    out = "<TxDtls><Refs>" + _t("MsgId", tx.get("msgid")) + _t("AcctSvcrRef", tx.get("ref")) + _t(
        "PmtInfId", tx.get("kref")) + _t("EndToEndId", tx.get("eref")) + _t("MndtId", tx.get("mref")) + "</Refs>"
    amt = tx.get("amount")
    if version != "02" and (amt or version == "04"):
        out += '<Amt Ccy="%s">%s</Amt><CdtDbtInd>%s</CdtDbtInd>' % (tx.get("ccy", "EUR"), amt or entry_amount,
                                                                    tx_ind)
    elif version == "08" and "ind" in tx:
        out += "<CdtDbtInd>%s</CdtDbtInd>" % tx_ind  # a direction without an amount
    if tx.get("txamt") or (version == "02" and amt and batch):
        out += '<AmtDtls><TxAmt><Amt Ccy="EUR">%s</Amt></TxAmt></AmtDtls>' % (tx.get("txamt") or amt)
    if tx.get("tx_code"):
        out += _code(tx["tx_code"], tx.get("tx_issuer"))
    parties = ""
    if tx.get("name") or tx.get("ctry") or tx.get("adr"):
        parties += _party(version, remote, tx.get("name"), tx.get("ctry"), tx.get("adr", ()))
    if tx.get("iban"):
        parties += "<%sAcct><Id><IBAN>%s</IBAN></Id></%sAcct>" % (remote, tx["iban"], remote)
    if tx.get("ultimate"):
        parties += _party(version, "Ultmt" + remote, tx["ultimate"])
    # The schema's order: Dbtr, DbtrAcct, UltmtDbtr, Cdtr, CdtrAcct, UltmtCdtr.
    if parties:
        if remote == "Cdtr" and tx.get("local_name"):
            parties = _party(version, "Dbtr", tx["local_name"]) + parties
        out += "<RltdPties>" + parties + "</RltdPties>"
    if tx.get("bic"):
        out += "<RltdAgts><%sAgt><FinInstnId>%s</FinInstnId></%sAgt></RltdAgts>" % (
            remote, _bic(version, tx["bic"]), remote)
    if tx.get("purpose"):
        out += "<RmtInf>" + "".join(_t("Ustrd", p) for p in tx["purpose"]) + "</RmtInf>"
    if tx.get("ret"):
        out += "<RtrInf><Rsn><Cd>%s</Cd></Rsn>%s</RtrInf>" % (tx["ret"], _t("AddtlInf", tx.get("ret_info")))
    out += _t("AddtlTxInf", tx.get("txinfo"))
    return out + "</TxDtls>"


def entry_xml(version, e):
    ind = e.get("ind", "CRDT")
    sts = e.get("status", "BOOK")
    out = '<Ntry><Amt Ccy="%s">%s</Amt><CdtDbtInd>%s</CdtDbtInd>' % (e.get("ccy", "EUR"), e["amount"], ind)
    if e.get("reversal") is not None:
        out += _t("RvslInd", e["reversal"])
    out += "<Sts><Cd>%s</Cd></Sts>" % sts if version == "08" else _t("Sts", sts)
    if e.get("date"):
        out += "<BookgDt><Dt>%s</Dt></BookgDt>" % e["date"]
    if e.get("valuta"):
        out += "<ValDt><Dt>%s</Dt></ValDt>" % e["valuta"]
    out += _t("AcctSvcrRef", e.get("ref"))
    out += _code(e.get("code"), e.get("issuer"))
    if e.get("addtl"):
        out += "<AddtlInfInd>" + _t("MsgNmId", e["addtl"][0]) + _t("MsgId", e["addtl"][1]) + "</AddtlInfInd>"
    txs = e.get("txs", [])
    batch = e.get("batch")
    if txs or batch:
        out += "<NtryDtls>"
        if batch:
            out += "<Btch>" + _t("MsgId", batch.get("MsgId")) + _t("PmtInfId", batch.get("PmtInfId")) + "</Btch>"
        several = len(txs) > 1 or any(t.get("amount") for t in txs)
        out += "".join(_tx(version, t, ind, several, e["amount"]) for t in txs)
        out += "</NtryDtls>"
    out += _t("AddtlNtryInf", e.get("info"))
    return out + "</Ntry>"


def _balance(code, amount, ind, dt):
    return ('<Bal><Tp><CdOrPrtry><Cd>%s</Cd></CdOrPrtry></Tp><Amt Ccy="EUR">%s</Amt><CdtDbtInd>%s</CdtDbtInd>'
            "<Dt><Dt>%s</Dt></Dt></Bal>" % (code, amount, ind, dt))


def booked_total(entries, opening="1000.00"):
    """The closing balance that an opening balance and the entries as booked
    (Ntry/Amt and Ntry/CdtDbtInd) give, as signed text; an amount that is no
    number (fixtures of refused amounts) counts as nothing."""
    total = Decimal(opening)
    for e in entries:
        try:
            amount = Decimal(str(e["amount"]).strip())
        except (InvalidOperation, ValueError):
            continue
        total += -amount if e.get("ind") == "DBIT" else amount
    return "%.2f" % total


def _signed_balance(code, signed, dt):
    # A balance given as signed text ("-250.50" is a debit balance).
    debit = signed.startswith("-")
    return _balance(code, signed.lstrip("-"), "DBIT" if debit else "CRDT", dt)


def sheet_xml(kind, version, entries, iban=IBAN, ccy="EUR", sheet_id="S1", balances=True, bic="COBADEFFXXX",
              info="Statement info", period=None):
    _, sheet, addtl = KINDS[kind]
    out = "<%s>%s" % (sheet, _t("Id", sheet_id))
    out += "<CreDtTm>2024-03-05T18:00:00</CreDtTm>"
    if period:
        out += "<FrToDt><FrDtTm>%s</FrDtTm><ToDtTm>%s</ToDtTm></FrToDt>" % period
    owner = "<Ownr><Nm>Max Mustermann</Nm></Ownr>"
    out += "<Acct><Id><IBAN>%s</IBAN></Id>%s%s<Svcr><FinInstnId>%s</FinInstnId></Svcr></Acct>" % (
        iban, _t("Ccy", ccy), owner, _bic(version, bic))
    if balances and kind != "054":
        # True for an opening balance of 1000.00 and the closing balance that
        # the entries give, or the pair (opening, closing) as signed texts.
        opening, closing = ("1000.00", booked_total(entries)) if balances is True else balances
        out += _signed_balance("PRCD", opening, "2024-03-04") + _signed_balance("CLBD", closing, "2024-03-05")
    out += "".join(entry_xml(version, e) for e in entries)
    out += _t(addtl, info)
    return out + "</%s>" % sheet


def document(kind, version, sheets, msgid="MSG-%s", header_info=None):
    kind_el = KINDS[kind][0]
    ns = "urn:iso:std:iso:20022:tech:xsd:camt.%s.001.%s" % (kind, version)
    if "%s" in msgid:
        msgid = msgid % kind
    body = "<GrpHdr>%s<CreDtTm>2024-03-05T18:00:00</CreDtTm>%s</GrpHdr>" % (_t("MsgId", msgid),
                                                                           _t("AddtlInf", header_info))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Document xmlns="%s"><%s>%s%s</%s></Document>' % (
        ns, kind_el, body, "".join(sheets), kind_el)).encode("utf-8")


# ---------------------------------------------------------------------------
# The standard fixture: one statement (or report, or notification) per
# version with the kinds of entries a bank sends.

def standard_entries(kind):
    entries = [
        # A single debit: a transfer to a creditor.
        {"amount": "100.00", "ind": "DBIT", "ref": "BR-1", "date": "2024-03-05", "valuta": "2024-03-05",
         "code": "NTRF+116+9310+997", "issuer": "ZKA", "info": "SEPA-UEBERWEISUNG",
         "txs": [{"name": "Creditor GmbH", "iban": "DE02120300000000202051", "bic": "BYLADEM1001",
                  "eref": "E2E-1", "purpose": ["Invoice 1", "thanks"], "ctry": "DE", "adr": ["Street 1", "Town"],
                  "tx_code": "NTRF+116+9310+997", "tx_issuer": "ZKA"}]},
        # A single credit with a direct-debit mandate reference.
        {"amount": "42.10", "ind": "CRDT", "ref": "BR-2", "date": "2024-03-05", "valuta": "2024-03-06",
         "code": "NDDT+171+9248", "issuer": "ZKA",
         "txs": [{"name": "Debtor AG", "iban": "DE75512108001245126199", "eref": "E2E-2", "mref": "MANDATE-7",
                  "purpose": ["Membership"], "ultimate": "Ultimate Payer",
                  "tx_code": "NDDT+171+9248", "tx_issuer": "ZKA"}]},
        # A returned debit: the parties turn round.
        {"amount": "15.00", "ind": "CRDT", "ref": "BR-3", "date": "2024-03-05", "reversal": "true",
         "txs": [{"name": "Original Debtor", "iban": "DE02120300000000202051", "eref": "E2E-3", "ret": "AC04",
                  "ret_info": "closed"}]},
    ]
    if kind != "054":
        # A batch of three with its single transactions in the document.
        entries.append({"amount": "60.00", "ind": "DBIT", "ref": "BR-4", "date": "2024-03-05",
                        "batch": {"MsgId": "PAIN-1", "PmtInfId": "PMT-1"},
                        "txs": [{"name": "Payee %d" % i, "iban": "DE02120300000000202051", "amount": a,
                                 "eref": "B-%d" % i} for i, a in enumerate(("10.00", "20.00", "30.00"), 1)]})
    return entries


def standard(kind, version):
    return document(kind, version, [sheet_xml(kind, version, standard_entries(kind))])


# What iterating the standard fixture gives (signed amount, booking date,
# bank reference, status, name, eref), the batch expanded.
def standard_expected(kind):
    rows = [("-100.00", "2024-03-05", "BR-1", "BOOK", "Creditor GmbH", "E2E-1"),
            ("42.10", "2024-03-05", "BR-2", "BOOK", "Debtor AG", "E2E-2"),
            ("15.00", "2024-03-05", "BR-3", "BOOK", "Original Debtor", "E2E-3")]
    if kind != "054":
        rows.append(("-60.00", "2024-03-05", "BR-4", "BOOK", None, None))
    return rows


def big_statement(entries):
    """A camt.053.001.02 statement of `entries` single transactions (about 700
    bytes each)."""
    booked = []
    for i in range(entries):
        debit = i % 3 == 0
        booked.append({
            "amount": "%d.%02d" % (i % 5000 + 1, i % 100), "ind": "DBIT" if debit else "CRDT",
            "ref": "REF%08d" % i, "date": "2024-03-05", "valuta": "2024-03-05",
            "code": "NTRF+166+9310+997", "issuer": "ZKA", "info": "SEPA-GUTSCHRIFT",
            "txs": [{"name": "Counterparty number %d" % i, "iban": "DE02120300000000202051",
                     "bic": "BYLADEM1001", "eref": "E2E-%08d" % i,
                     "purpose": ["Invoice %d of customer %d, order from March 2024" % (i, i % 977)],
                     "tx_code": "NTRF+166+9310+997", "tx_issuer": "ZKA"}]})
    return document("053", "02", [sheet_xml("053", "02", booked)])


# ---------------------------------------------------------------------------
# Entries without transaction details to read, each followed by a single
# credit: a fee without NtryDtls, a batch given only by its Btch reference,
# and, where the version lets a TxDtls go without an amount (.001.02, .08),
# a batch of two TxDtls without amounts (whose details are read all the same).

def bare_entries(version):
    entries = [
        {"amount": "2.50", "ind": "DBIT", "ref": "FEE-1", "date": "2024-03-05", "code": "NCHG+808+9310",
         "issuer": "ZKA", "info": "Kontofuehrung"},
        {"amount": "1.00", "ind": "CRDT", "ref": "AFTER-1", "date": "2024-03-05", "txs": [{"name": "First"}]},
        {"amount": "75.00", "ind": "DBIT", "ref": "PAIN-REF", "date": "2024-03-05",
         "batch": {"MsgId": "PAIN-7", "PmtInfId": "PMT-7"}},
        {"amount": "2.00", "ind": "CRDT", "ref": "AFTER-2", "date": "2024-03-05", "txs": [{"name": "Second"}]},
    ]
    if version != "04":
        entries += [
            {"amount": "40.00", "ind": "DBIT", "ref": "TWO", "date": "2024-03-05",
             "txs": [{"name": "A", "eref": "T-A"}, {"name": "B", "eref": "T-B"}]},
            {"amount": "3.00", "ind": "CRDT", "ref": "AFTER-3", "date": "2024-03-05", "txs": [{"name": "Third"}]},
        ]
    return entries


def bare(kind, version):
    return document(kind, version, [sheet_xml(kind, version, bare_entries(version))])
