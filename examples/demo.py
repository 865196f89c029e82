"""zelvo end to end on bundled sample data.

Run with: bash scripts/demo.sh
"""
import logging

# The root logger stays at WARNING, so other libraries say only what matters (Pillow's PNG reader,
# for one, is chatty at DEBUG); zelvo's own loggers show everything, from DEBUG up.
logging.basicConfig(level=logging.WARNING, format="%(levelname)-7s %(name)s: %(message)s")
logging.getLogger("zelvo").setLevel(logging.DEBUG)

# The EBICS story below runs against the project's test bank on 127.0.0.1, whose TLS
# certificate comes from a test CA of its own: the CA is made first and trusted through
# SSL_CERT_FILE, which zelvo.ebics reads when it is imported.
import atexit  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from http_test_server import make_certificates  # noqa: E402

demo_certs = tempfile.mkdtemp(prefix="zelvo-demo-ca-")
atexit.register(shutil.rmtree, demo_certs, True)
make_certificates(demo_certs)
os.environ["SSL_CERT_FILE"] = os.path.join(demo_certs, "ca.pem")

import zelvo  # noqa: E402  (logging first, so the start-up records show)

print("zelvo", zelvo.__version__, zelvo.__version_info__)

import zelvo.iban  # noqa: E402,F401
import zelvo.sepa  # noqa: E402,F401
import zelvo.swift  # noqa: E402,F401
import zelvo.datev  # noqa: E402,F401
import zelvo.ebics  # noqa: E402,F401

# ---------------------------------------------------------------------------
# zelvo.sepa: code tables and mandate texts
# ---------------------------------------------------------------------------
from zelvo import sepa  # noqa: E402

print("sepa exports", sepa.__all__)
print("return code AM04:", sepa.RETURN_CODES["AM04"])
print("category purpose SALA:", sepa.CATEGORY_PURPOSE_CODES["SALA"])
print("purpose codes:", len(sepa.EXTERNAL_PURPOSE_CODES), "- GDDS:", sepa.EXTERNAL_PURPOSE_CODES["GDDS"])
print("mandate languages (CORE):", ", ".join(sepa.MANDATE_TEMPLATES["CORE"]))
form = sepa.MANDATE_TEMPLATES["CORE"]["at"].format(
    CREDITOR_NAME="Musterverein e.V.", CREDITOR_STREET="Hauptstr. 1", CREDITOR_COUNTRY="DE",
    CREDITOR_POSTCODE="10115", CREDITOR_CITY="Berlin", CREDITOR_ID="DE98ZZZ09999999999",
    MANDATE_REF="M-2025-0001", DEBTOR_ULTIMATE_NAME="", DEBTOR_NAME="Erika Mustermann",
    DEBTOR_STREET="Heidestr. 17", DEBTOR_COUNTRY="AT", DEBTOR_POSTCODE="1010", DEBTOR_CITY="Wien",
    DEBTOR_IBAN="AT611904300234573201", DEBTOR_BIC="BKAUATWW", SIGNATURE="")
print(form)
# The tables are the module's own dictionaries: what the host adds counts from the next call on.
sepa.EXTERNAL_PURPOSE_CODES["XMPL"] = "Transaction is an example of a purpose the host added."

# ---------------------------------------------------------------------------
# zelvo.sepa: accounts, amounts with euro reference rates, a mandate from a PDF
# ---------------------------------------------------------------------------
import datetime  # noqa: E402
import pathlib  # noqa: E402

from zelvo.sepa import Account, Amount, Mandate  # noqa: E402

_data = pathlib.Path(__file__).resolve().parent / "data"
creditor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Musterverein e.V.", "DE", "Berlin", "10115",
                   "Hauptstraße 1")
creditor.set_creditor_id("de98zzz09999999999")
print("\n== zelvo.sepa accounts")
print("creditor:", creditor.name, creditor.iban, creditor.bic, creditor.street, "cid", creditor.cid)
debtor = Account("AT611904300234573201", "Erika Mustermann", "AT")
mandate = debtor.set_mandate("M-2024-0001", datetime.date(2024, 5, 2), first=True, last=False)
print("debtor:", debtor.name, debtor.iban, "mandate", mandate.mref, mandate.signed, mandate.sequence_type)

print("\n== zelvo.sepa amounts")
fee, refund = Amount("12.50"), Amount(2.675)
print(fee, "+", refund, "=", fee + refund, "| total of three fees:", sum([fee, fee, fee]), "| repr", repr(refund))
print("10.00 EUR / 3 =", Amount(10) / 3, "| divmod(10.00 EUR, 3) =", divmod(Amount(10), 3))
try:
    fee + Amount(1, "USD")
except TypeError as e:
    print("mixing currencies:", e)
# The euro reference rates, here from the bundled feed file instead of the publisher's site.
Amount._url = (_data / "eurofxref-daily.xml").as_uri()
print("12.50 EUR in USD:", fee.convert("usd"), "| rates of", Amount.effective_date,
      "| USD", Amount.exchange_rates["USD"])
Amount.implicit_conversion = True
print("12.50 EUR + 1.00 USD =", fee + Amount(1, "USD"))
Amount.implicit_conversion = False

print("\n== zelvo.sepa mandate from a PDF")
signed = Mandate(str(_data / "mandate.pdf"))
print("mandate", signed.mref, "signed", signed.signed, "recurrent", signed.recurrent, "sequence", signed.sequence_type)
print("  debtor", signed.debtor.name, signed.debtor.iban, "| creditor", signed.creditor.name, signed.creditor.cid)
print("  the debtor's mandate is the mandate:", signed.debtor.mandate is signed, "| valid:", signed.is_valid())

# ---------------------------------------------------------------------------
# zelvo.iban: IBAN and BIC checks (German bank data when kontocheck is installed)
# ---------------------------------------------------------------------------
import csv  # noqa: E402
import os  # noqa: E402

from zelvo.iban import check_bic, check_iban, get_bankname, get_bic, parse_iban  # noqa: E402

print("\n== zelvo.iban (kontocheck:", zelvo.iban.kontocheck_version or "not available", ")")
with open(os.path.join(os.path.dirname(__file__), "data", "iban_samples.csv"), newline="") as f:
    for row in csv.DictReader(f, delimiter=";"):
        iban, bic, country = row["iban"], row["bic"] or None, row["country"] or None
        ok = check_iban(iban, bic, country)
        sepa_ok = check_iban(iban, bic, country, sepa=True) if (bic or country) else None
        try:
            parts = parse_iban(iban)
        except ValueError as e:
            parts = str(e)
        print(f"  {iban:32s} bic={bic} country={country}: valid={ok} sepa={sepa_ok} parts={parts}")
        if bic:
            print(f"    check_bic({bic!r}) = {check_bic(bic)}")
print("  check_iban('DE89370400440532013000\\n') =", check_iban("DE89370400440532013000\n"))
if zelvo.iban.kontocheck_version:
    print("  get_bic:", get_bic("DE89370400440532013000"),
          "| bank:", get_bankname("DE89370400440532013000"),
          "| create_iban:", zelvo.iban.create_iban("37040044", "0532013000", bic=True),
          "| SCL COR1:", check_bic("COBADEFFXXX", scl="COR1"))

# ---------------------------------------------------------------------------
# zelvo.swift: reading an MT940/MT942 statement file
# ---------------------------------------------------------------------------
import pathlib  # noqa: E402

from zelvo.swift import SWIFTParserError, parse_mt940  # noqa: E402

_sta = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "mt940_sparkasse.sta"
for _sheet in parse_mt940(_sta.read_bytes()):
    _open, _close = _sheet["balance_open"], _sheet["balance_close"]
    print("statement %s, account %s/%s: %s -> %s" % (
        _sheet["number"], _sheet["bankcode"], _sheet["account"],
        _open and _open["amount"], _close and _close["amount"]))
    for _t in _sheet["transactions"]:
        print("  %s %10s %-3s %-28s %s" % (_t["date"], _t["amount"], _t["gvcode"],
                                           (_t["name"] or [""])[0], _t["sepa"].get("SVWZ", "")))
try:
    parse_mt940("Kontoauszug vom 02.01.2024\n")
except SWIFTParserError as _e:
    print("SWIFTParserError:", _e)

# ---------------------------------------------------------------------------
# zelvo.datev: DATEV data exchange files (KNE) from bookings and master data
# ---------------------------------------------------------------------------
import csv  # noqa: E402
import os  # noqa: E402
import tempfile  # noqa: E402
import zipfile  # noqa: E402

from zelvo.datev import DatevKNE  # noqa: E402

datev = DatevKNE(adviserid=1234, advisername="Muster", clientid=42, dfv="MS")
sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "datev_bookings.csv")
with open(sample, encoding="utf-8", newline="") as f:
    for row in csv.DictReader(f, delimiter=";"):
        datev.add("Demo",
                  date=row["date"], amount=float(row["amount"]),
                  debitaccount=int(row["debitaccount"]), creditaccount=int(row["creditaccount"]),
                  accountingkey=int(row["accountingkey"]) if row["accountingkey"] else None,
                  voucherfield1=row["voucherfield1"] or None, postingtext=row["postingtext"])
datev.add(account=10000, name1="Müller & Söhne GmbH", city="Köln", iban="DE89370400440532013000")
files = datev.as_dict()
for name, data in sorted(files.items()):
    print("datev:", name, len(data), "bytes")
print("datev: EV01 version set 1:", files["EV01"][128:200].decode("latin-1"))
with tempfile.TemporaryDirectory() as tmp:
    target = os.path.join(tmp, "export.zip")
    datev.save(target)
    with zipfile.ZipFile(target) as z:
        print("datev: archive holds", sorted(z.namelist()), "all deflated:",
              all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))

# ---------------------------------------------------------------------------
# zelvo.sepa: a credit transfer (pain.001) and a direct debit (pain.008),
# rendered and validated against their schemes
# ---------------------------------------------------------------------------
import datetime  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402

from zelvo.sepa import Account, SEPACreditTransfer, SEPADirectDebit  # noqa: E402

pain_schemes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "schemas", "pain")
due = datetime.date.today() + datetime.timedelta(days=14)

debtor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Zelvo Demo GmbH", "DE", "Berlin", "10115",
                 "Hauptstraße 1")
transfer = SEPACreditTransfer(debtor)
transfer.scl_check = False  # no clearing-directory lookup for the demo accounts
transfer.add_transaction(Account(("FR1420041010050500013M02606", "PSSTFRPPLIL"), "Jean Dupont"),
                         1234.5, "Rechnung 2025-017", eref="INV-2025-017", due_date=due)
transfer.add_transaction(Account("AT611904300234573201", "Müller & Söhne"), 99.99, "RF18 5390 0754 7034",
                         due_date=due)

creditor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Zelvo Demo Verein e.V.")
creditor.set_creditor_id("DE98ZZZ09999999999")
member = Account(("NL91ABNA0417164300", "ABNANL2A"), "Jan de Vries", "NL", "Amsterdam")
member.set_mandate("MEMBER-0042", "2024-03-01", True, False)
debit = SEPADirectDebit(creditor, "CORE")
debit.scl_check = False
debit.add_transaction(member, 60.0, "Mitgliedsbeitrag 2025", due_date=due + datetime.timedelta(days=7))

for doc in (transfer, debit):
    xml = doc.render()
    print("sepa: %s with %d group(s), %d bytes" % (doc.pain_scheme, len(doc), len(xml)))
    if shutil.which("xmllint"):
        with tempfile.NamedTemporaryFile(suffix=".xml") as f:
            f.write(xml)
            f.flush()
            check = subprocess.run(["xmllint", "--noout", "--schema",
                                    os.path.join(pain_schemes, doc.pain_scheme + ".xsd"), f.name],
                                   capture_output=True, text=True)
        print("sepa: valid against", doc.pain_scheme + ".xsd:", check.returncode == 0)


# ---------------------------------------------------------------------------
# zelvo.sepa: a camt.053 statement — balances, a fee booked without details
# (it used to end the statement), a single payment after it
# ---------------------------------------------------------------------------
from zelvo.sepa import CAMTDocument  # noqa: E402

statement = CAMTDocument(b"""<?xml version="1.0" encoding="UTF-8"?>
<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt>
 <GrpHdr><MsgId>STMT-1</MsgId><CreDtTm>2025-06-03T06:00:00</CreDtTm></GrpHdr>
 <Stmt><Id>2025-06-03</Id><CreDtTm>2025-06-03T06:00:00</CreDtTm>
  <Acct><Id><IBAN>DE89370400440532013000</IBAN></Id><Ccy>EUR</Ccy></Acct>
  <Bal><Tp><CdOrPrtry><Cd>PRCD</Cd></CdOrPrtry></Tp><Amt Ccy="EUR">1000.00</Amt>
   <CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2025-06-02</Dt></Dt></Bal>
  <Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy="EUR">1095.10</Amt>
   <CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2025-06-03</Dt></Dt></Bal>
  <Ntry><Amt Ccy="EUR">4.90</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts>
   <BookgDt><Dt>2025-06-03</Dt></BookgDt><ValDt><Dt>2025-06-03</Dt></ValDt><BkTxCd/>
   <AddtlNtryInf>Kontofuehrung</AddtlNtryInf></Ntry>
  <Ntry><Amt Ccy="EUR">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts>
   <BookgDt><Dt>2025-06-03</Dt></BookgDt><ValDt><Dt>2025-06-03</Dt></ValDt>
   <BkTxCd/><NtryDtls><TxDtls>
    <RltdPties><Dbtr><Nm>Jan de Vries</Nm></Dbtr></RltdPties>
    <RmtInf><Ustrd>Rechnung 2025-011</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>
 </Stmt></BkToCstmrStmt></Document>""")
print("\n== zelvo.sepa camt statement")
print("camt:", statement.iban, statement.balance_open, "->", statement.balance_close)
for entry in statement:
    print("camt: %s %10s %s / %s" % (entry.date, entry.amount, entry.name, " ".join(entry.purpose)))


# ---------------------------------------------------------------------------
# zelvo.ebics: a new EBICS user's key ring, keys and initialisation letter
# (no network: the bank's keys and the orders come with the EBICS client)
# ---------------------------------------------------------------------------
import copy  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402

from zelvo.ebics import EbicsBank, EbicsKeyRing, EbicsUser  # noqa: E402


def key_hashes(user):
    """{key version: SHA-256 hash} as the user's text form shows them (the bank compares these)."""
    hashes, version, lines = {}, None, str(user).splitlines()
    for number, line in enumerate(lines):
        if line.startswith("Key "):
            version = line.split()[1]
        elif line == "Hash (SHA-256):":
            hashes[version] = " ".join(lines[number + 1:number + 3])
    return hashes


print("\n== zelvo.ebics", zelvo.ebics.__all__)
with tempfile.TemporaryDirectory() as tmp:
    keyfile = os.path.join(tmp, "keys.json")
    keyring = EbicsKeyRing(keyfile, "demo passphrase")
    print("ebics: PBKDF2 iterations (about 50 ms on this machine):", keyring.pbkdf_iterations)
    bank = EbicsBank(keyring, "ZELVOBNK", "https://ebics.example.com/ebicsweb/ebicsweb")
    user = EbicsUser(keyring, "PARTNER1", "USER0001")
    user.create_keys("A006", 2048)  # A006 signature, X002 authentication, E002 encryption
    keyring.save()
    with open(keyfile) as f:
        stored = json.load(f)  # private keys inside are encrypted with the passphrase
    print("ebics: key file", sorted(os.listdir(tmp)), "mode", oct(os.stat(keyfile).st_mode & 0o777),
          "entries", sorted(stored))
    try:
        bank.export_keys()
    except RuntimeError as e:
        print("ebics: bank keys:", e, "(downloaded by the HPB order, see below)")
    created = key_hashes(user)

    # Reopen: the ring is one live instance per key file, so drop the old one first.
    del keyring, bank, user
    gc.collect()
    keyring = EbicsKeyRing(keyfile, "demo passphrase")
    user = EbicsUser(keyring, "PARTNER1", "USER0001")
    print("ebics: reopened, same keys:", key_hashes(user) == created)
    for version, digest in key_hashes(user).items():
        print("  %s %s" % (version, digest))
    try:
        EbicsKeyRing(stored, "wrong passphrase")["#USER"]
    except ValueError as e:
        print("ebics: wrong passphrase:", e)

    letter = os.path.join(tmp, "ini_letter.pdf")
    user.create_ini_letter("Zelvo Demo Bank", letter, lang="en")
    with open(letter, "rb") as f:
        head = f.read(8)
    print("ebics: INI/HIA letter", os.path.basename(letter), os.path.getsize(letter), "bytes", head)
    del keyring, user

# ---------------------------------------------------------------------------
# zelvo.ebics: the whole EBICS story against the test bank on 127.0.0.1 —
# keys, INI and HIA with the letter, the bank's keys (HPB), a statement
# download, a credit transfer upload
# ---------------------------------------------------------------------------
logging.getLogger("zelvo.ebics").setLevel(logging.INFO)  # the requests themselves are DEBUG records
import ebics_bank  # noqa: E402  (the test bank: lxml and cryptography, from scripts/setup.sh)
import time  # noqa: E402

from zelvo.ebics import EbicsClient  # noqa: E402

test_bank = ebics_bank.Bank("ZELVOBNK")
test_bank.business_orders = True  # sample statements and reports, checked uploads
test_bank.add_user("PARTNER1", "USER0001")  # the bank knows the subscriber, not its keys yet
with ebics_bank.BankServer(test_bank, demo_certs) as server, tempfile.TemporaryDirectory() as tmp:
    keyring = EbicsKeyRing(os.path.join(tmp, "keys.json"), "demo passphrase")
    bank = EbicsBank(keyring, "ZELVOBNK", server.url())
    user = EbicsUser(keyring, "PARTNER1", "USER0001")
    user.create_keys("A006", 2048)
    client = EbicsClient(bank, user, "H004")
    print("ebics: protocol versions of the bank:", client.HEV())
    print("ebics: INI order", client.INI(), "- HIA order", client.HIA())
    letter = os.path.join(tmp, "ini_letter.pdf")
    user.create_ini_letter("Zelvo Test Bank", letter, lang="en")
    print("ebics: letter for the bank,", os.path.getsize(letter), "bytes (signed and sent by post)")
    print("ebics: bank keys (HPB), to compare with the hashes the bank publishes:")
    for version, digest in key_hashes(client.HPB()).items():  # the same text form as the user's keys
        print("  %s %s" % (version, digest))
    bank.activate_keys()
    keyring.save()

    statements = client.STA(datetime.date.today() - datetime.timedelta(days=30), parsed=True)
    client.confirm_download()  # the bank may now drop the statements from further downloads
    for st in statements:
        print("ebics: STA statement %s/%s: %d transactions, closing balance %s" % (
            st["account"], st["number"], len(st["transactions"]), st["balance_close"]))
    camt = client.C53(parsed=True)
    print("ebics: C53 archive members:", ", ".join("%s (%s)" % (name, ", ".join(doc)) for name, doc in camt.items()))
    client.confirm_download()

    order_id = transfer.send(client)  # SEPACreditTransfer.send: the CCT order for a German account
    got = test_bank.received[-1]
    print("ebics: credit transfer uploaded, order", order_id, "- the bank received", got.order_type,
          "valid pain:", got.pain_errors == [], "signed by:", got.signers)

    # Someone on the line puts an unsigned header saying "all fine" before the bank's signed one:
    # only what the bank signed counts, so the statement download is refused.
    from zelvo.ebics import EbicsVerificationError  # noqa: E402

    def forge(root):
        forged = copy.deepcopy(root.find("{*}header"))
        forged.attrib.pop("authenticate", None)
        root.insert(0, forged)

    test_bank.knobs.after_signing = forge
    try:
        client.STA()
    except EbicsVerificationError as e:
        print("ebics: answer with an unsigned header in front:", e)
    test_bank.knobs.after_signing = None

    # The answer to a transfer's last request is lost: the bank may hold the payment, so the
    # upload is recorded (a WARNING says how to check and resend) and a retry is refused.
    second = SEPACreditTransfer(debtor)
    second.scl_check = False
    second.add_transaction(Account(("FR1420041010050500013M02606", "PSSTFRPPLIL"), "Jean Dupont"),
                           10.0, "Rechnung 2025-018", due_date=due)
    test_bank.knobs.answer_edit = lambda rec, answer: None if rec.completed else answer
    for attempt in ("first try", "retry"):
        try:
            second.send(client)
        except Exception as e:  # the connection dropped, then the guard
            print("ebics: second transfer, %s: %s: %s" % (attempt, type(e).__name__, e))
    test_bank.knobs.answer_edit = None
    print("ebics: the bank received the second transfer:", len(test_bank.received) == 2)

    # Someone on the line lets the last request through, throws the bank's answer away and sends
    # the same signed request again: the bank answers that repeat with a genuine, signed technical
    # error. It proves nothing about the order, so the upload counts as possibly taken, as above.
    # The retry comes a second later: the document is rendered anew (its creation time differs),
    # and the guard knows it by its message id.
    third = SEPACreditTransfer(debtor)
    third.scl_check = False
    third.add_transaction(Account(("FR1420041010050500013M02606", "PSSTFRPPLIL"), "Jean Dupont"),
                          20.0, "Rechnung 2025-019", due_date=due)
    test_bank.knobs.repeat_after_processing = True
    for attempt in ("first try", "retry"):
        if attempt == "retry":
            time.sleep(1.1)
        try:
            third.send(client)
        except Exception as e:  # the signed refusal of the repeat, then the guard
            print("ebics: third transfer, %s: %s: %s" % (attempt, type(e).__name__, e))
    test_bank.knobs.repeat_after_processing = False
    print("ebics: the bank received the third transfer once:", len(test_bank.received) == 3)
    del keyring, user, bank, client

# ---------------------------------------------------------------------------
# zelvo.sepa: a mandate directory — create a mandate, scan the printed form,
# sign it from the scan (the reference is read from its Code 39 barcode)
# ---------------------------------------------------------------------------
import shutil  # noqa: E402
import subprocess  # noqa: E402

from zelvo.sepa import MandateManager  # noqa: E402

print("\n== zelvo.sepa mandate directory")
with tempfile.TemporaryDirectory() as tmp:
    club = Account(("DE89370400440532013000", "COBADEFFXXX"), "Musterverein e.V.", "DE", "Berlin", "10115",
                   "Hauptstr. 1")
    club.set_creditor_id("DE98ZZZ09999999999")
    manager = MandateManager(os.path.join(tmp, "mandates"), club)
    manager.scl_check = False  # no SEPA clearing directory look-up in the demo
    member = Account("DE89370400440532013000", "Erika Mustermann", "DE", "Bonn", "53111", "Weg 2")
    mref = manager.add_mandate(member, lang="de")
    print("mandate: created", mref, "for", manager.get_account(mref).name, "- signed:",
          manager.get_mandate(mref).signed)
    form = os.path.join(tmp, "form.pdf")
    manager.get_pdf(mref, save_as=form)  # the form to print, without the embedded record
    if shutil.which("pdftoppm"):
        try:
            from PIL import Image
        except ImportError:
            Image = None
        if Image is None:
            print("mandate: Pillow is not installed, no scan")
        else:
            # "Print and scan": render at 200 dpi, tilt it a little, upside down.
            subprocess.run(["pdftoppm", "-r", "200", "-gray", "-png", "-singlefile", form,
                            os.path.join(tmp, "scan")], check=True)
            scan = Image.open(os.path.join(tmp, "scan.png")).rotate(181.5, fillcolor=255)
            scan.save(os.path.join(tmp, "scan.jpg"), quality=60)
            signed = manager.sign_mandate(os.path.join(tmp, "scan.jpg"))  # no mref: read from the barcode
            mandate = manager.get_mandate(signed)
            print("mandate: signed from the scan", signed, "on", mandate.signed, "- valid:", mandate.is_valid(),
                  "- sequence type:", mandate.sequence_type)
    else:
        print("mandate: pdftoppm (poppler-utils) is not installed, no scan")
