"""Every ```python block of README.md and of the pages in docs/ runs as it
stands; the EBICS walkthrough (blocks tagged ```python ebics-...) runs as a
user would run it, script after script, against the test bank, and the
logging set-up (```python logging) in an interpreter of its own. Passages
are read wherever they stand: on the front page or a page of docs/."""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from ebics_clients import rec, ring, user  # noqa: E402,F401
from readme_pages import README, all_text, fenced_blocks, page_text, page_with, pages, shown  # noqa: E402

ALL = [(info, "%s, line %d" % (shown(path), start), code)
       for path in pages() for info, start, code in fenced_blocks(page_text(path), shown(path))]
BLOCKS = [(where, code) for info, where, code in ALL if not info]
EBICS = {info: code for info, where, code in ALL if info.startswith("ebics-")}
LOGGING = [code for info, where, code in ALL if info == "logging"]


def text_before(tag):
    """The paragraph just before the ```python block `tag`, its lines
    joined."""
    text = page_with("```python " + tag + "\n")
    return " ".join(text[:text.index("```python " + tag)].rstrip().rsplit("\n\n", 1)[-1].split())


def section_before(tag):
    """The section (from its ## heading, its ### parts with it) that leads to
    the ```python block `tag`, as it stands."""
    text = page_with("```python " + tag + "\n")
    before = text[:text.index("```python " + tag)]
    return before[before.rindex("\n## "):]


def table_rows(text):
    """{first cell: second cell} of each row of the Markdown tables in `text`."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.strip().startswith("|")]
    return {row[0]: row[1] for row in rows if len(row) == 2 and not set(row[1]) <= set("- :")}


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 4
    assert set(EBICS) == {"ebics-once", "ebics-unlocked", "ebics-daily", "ebics-transfer"}


@pytest.mark.parametrize("where, code", BLOCKS, ids=[where for where, _ in BLOCKS])
def test_readme_example_runs(where, code, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(compile(code, where, "exec"), {"__name__": "__readme__"})
    assert capsys.readouterr().out  # each example shows something


def test_the_readme_saves_both_payment_files(tmp_path, monkeypatch, capsys):
    from lxml import etree

    (code,) = [code for _, code in BLOCKS if "SEPADirectDebit(" in code and "render()" in code]
    monkeypatch.chdir(tmp_path)
    exec(code, {"__name__": "__readme__"})
    schemas = pathlib.Path(__file__).resolve().parent / "schemas" / "pain"
    schemes = capsys.readouterr().out.split()
    for name, scheme in (("transfer.xml", schemes[0]), ("debit.xml", schemes[1])):
        doc = etree.parse(str(tmp_path / name))
        assert etree.XMLSchema(etree.parse(str(schemas / (scheme + ".xsd")))).validate(doc), name
    assert b"MEMBER-0042" in (tmp_path / "debit.xml").read_bytes()


def test_the_readme_statement_shows_each_booking(tmp_path, monkeypatch, capsys):
    """A single payment without its own amount, one with AmtDtls/TxAmt (a
    batch of one, as German banks write every payment) and a batch of two:
    each payment shows with its party and purpose, none as "None /"."""
    from lxml import etree

    from zelvo.sepa import CAMTDocument

    (code,) = [code for _, code in BLOCKS if "CAMTDocument(" in code and "statement.xml" in code]
    monkeypatch.chdir(tmp_path)
    exec(code, {"__name__": "__readme__"})
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "DE89370400440532013000 1000.00 EUR -> 554.50 EUR"
    assert lines[1:] == [
        "2025-06-03 -25.50 EUR booked, 1 payment(s):",
        "     -25.50 EUR Stadtwerke / Strom Juni",
        "2025-06-03 -480.00 EUR booked, 1 payment(s):",
        "     -480.00 EUR Hausverwaltung Schmidt / Miete Juni",
        "2025-06-03 60.00 EUR booked, 2 payment(s):",
        "     40.00 EUR Jan de Vries / Membership fee 2025",
        "     20.00 EUR Erika Mustermann / Membership fee 2025, reduced",
    ]
    schema = pathlib.Path(__file__).resolve().parent / "schemas" / "camt" / "camt.053.001.02.xsd"
    doc = etree.parse(str(tmp_path / "statement.xml"))
    assert etree.XMLSchema(etree.parse(str(schema))).validate(doc)
    # The statement adds up: opening + entries = closing, and each entry is its payments.
    statement = CAMTDocument((tmp_path / "statement.xml").read_bytes())
    entries = list(statement)
    assert statement.balance_open + sum(e.amount for e in entries) == statement.balance_close
    assert all(sum(p.amount for p in (list(e) or [e])) == e.amount for e in entries)


SINGLE = ("<TxDtls><RltdPties><Cdtr><Nm>Stadtwerke</Nm></Cdtr></RltdPties>"
          "<RmtInf><Ustrd>Strom Juni</Ustrd></RmtInf></TxDtls>")
OWN_AMOUNT = '<TxDtls><AmtDtls><TxAmt><Amt Ccy="EUR">25.50</Amt></TxAmt></AmtDtls>' + SINGLE[len("<TxDtls>"):]


@pytest.mark.parametrize("details", [
    SINGLE,                                             # the entry is the payment
    "<Btch><NbOfTxs>1</NbOfTxs></Btch>" + SINGLE,       # the same, marked as a batch of one
    OWN_AMOUNT,                                         # a batch of one with its own amount
    "<Btch><NbOfTxs>1</NbOfTxs></Btch>" + OWN_AMOUNT,
], ids=["entry", "entry with Btch", "TxAmt", "TxAmt with Btch"])
def test_the_readme_statement_shows_every_form_of_a_single_payment(details, tmp_path, monkeypatch, capsys):
    """The statement loop of the README, run on its statement with the first
    entry's details in each form a bank writes for a single payment: each
    shows the one payment with its party and purpose."""
    import re

    (code,) = [code for _, code in BLOCKS if "CAMTDocument(" in code and "statement.xml" in code]
    head, loop = code.split("statement = CAMTDocument(")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    exec(head, namespace)
    statement = tmp_path / "statement.xml"
    xml, count = re.subn(r"<NtryDtls>.*?</NtryDtls>", "<NtryDtls>%s</NtryDtls>" % details,
                         statement.read_text(encoding="utf-8"), count=1, flags=re.S)
    assert count == 1
    statement.write_text(xml, encoding="utf-8")
    exec("statement = CAMTDocument(" + loop, namespace)
    assert capsys.readouterr().out.splitlines()[1:3] == [
        "2025-06-03 -25.50 EUR booked, 1 payment(s):",
        "     -25.50 EUR Stadtwerke / Strom Juni",
    ]

def test_the_readme_sets_up_logging_after_zelvo(run_fresh):
    """The logging example runs in a fresh interpreter (it changes the root
    logger): its record shows. Without force=True it would not, because
    importing zelvo already configured logging."""
    (code,) = LOGGING
    assert code.count(", force=True)") == 1
    assert "INFO payroll: payment run started" in run_fresh(code).stderr.splitlines()
    assert "payment run started" not in run_fresh(code.replace(", force=True)", ")")).stderr


@pytest.mark.parametrize("keep", [False, True])
def test_the_readme_warns_of_dictconfig_after_zelvo(run_fresh, keep):
    """A dictConfig after the import switches zelvo's loggers off unless it
    keeps the existing loggers, as the README tells."""
    advice = text_before("logging")
    assert '`"disable_existing_loggers": False`' in advice and "dictConfig" in advice
    proc = run_fresh("""
        import logging.config
        import zelvo.ebics
        logging.config.dictConfig({"version": 1, "disable_existing_loggers": %r,
            "handlers": {"err": {"class": "logging.StreamHandler", "formatter": "plain"}},
            "formatters": {"plain": {"format": "%%(levelname)s %%(name)s: %%(message)s"}},
            "root": {"handlers": ["err"], "level": "INFO"}})
        logging.getLogger("zelvo.ebics").warning("the outcome of the CCT upload is unknown")
        """ % (not keep))
    assert ("WARNING zelvo.ebics: the outcome" in proc.stderr) == keep


# A kontocheck whose bank data is past its date.
EXPIRED_KONTOCHECK = """
import sys, types
kc = types.ModuleType("kontocheck")
kc.KontoCheckError = type("KontoCheckError", (Exception,), {})
kc.get_version = lambda: "kontocheck 6.15"
kc.lut_load = lambda n: None
kc.lut_is_valid = lambda: 0
sys.modules["kontocheck"] = kc
"""


@pytest.mark.parametrize("module", ["zelvo.iban", "zelvo.sepa", "zelvo.ebics", "zelvo.swift", "zelvo.datev"])
def test_the_readme_names_each_import_that_warns_of_expired_bank_data(run_fresh, module):
    """The paragraph on the "LUT file expired" warning names every module
    whose import logs it, and its filter, given before that import, keeps
    the warning away."""
    import re

    text = all_text()
    paragraph = " ".join(next(p for p in text.split("\n\n") if '"LUT file' in p).split())
    named = set(re.findall(r"`(zelvo\.[a-z]+)`", paragraph))
    (filter_line,) = re.findall(r'`(logging\.getLogger\("zelvo\.iban"\)\.addFilter\(.*?\))`', paragraph)
    plain = run_fresh(EXPIRED_KONTOCHECK + "import %s\n" % module).stderr
    assert ("LUT file expired. The kontocheck package should be updated." in plain) == (module in named)
    filtered = run_fresh(EXPIRED_KONTOCHECK + "import logging\n" + filter_line + "\nimport %s\n" % module)
    assert "LUT file" not in filtered.stderr


def written_amounts(amount):
    """(pain.001 amount text, DATEV amount in cents) of one float amount."""
    ((pain, cents),) = written_batch([amount])
    return pain, cents


def written_batch(amounts):
    """(pain.001 amount text, DATEV amount in cents) of each float amount, in
    order: one credit transfer and one DATEV file hold them all."""
    import datetime
    import re

    from zelvo.datev import DatevKNE
    from zelvo.sepa import Account, SEPACreditTransfer

    transfer = SEPACreditTransfer(Account(("DE89370400440532013000", "COBADEFFXXX"), "Muster GmbH"))
    transfer.scl_check = False
    payee = Account(("FR1420041010050500013M02606", "PSSTFRPPLIL"), "Jean Dupont")
    kne = DatevKNE(adviserid=1234, advisername="Muster", clientid=42, dfv="AB")
    for amount in amounts:
        transfer.add_transaction(payee, amount, "Invoice")
        kne.add(amount=amount, date=datetime.date(2025, 6, 3), debitaccount=10000, creditaccount=8400)
    pain = re.findall(rb'<InstdAmt Ccy="EUR">([^<]*)<', transfer.render())
    cents = [int(c) for name, data in sorted(kne.as_dict().items()) if name.startswith("ED")
             for c in re.findall(rb"\+(\d+)a8400", data)]
    assert len(pain) == len(cents) == len(amounts)
    return [(text.decode(), c) for text, c in zip(pain, cents)]


def test_the_readme_rounds_amounts_to_cents_first(capsys):
    """What the amounts paragraph says holds: a float with a half cent is
    written as 12.49 by the payment file and as 12.50 by DATEV, and the
    amount the example rounds first is 12.50 in both."""
    (code,) = [code for _, code in BLOCKS if "ROUND_HALF_UP" in code]
    namespace = {"__name__": "__readme__"}
    exec(code, namespace)
    assert capsys.readouterr().out.splitlines() == ["12.49 EUR 2.67 EUR", "12.50 12.50 EUR 12.5"]
    assert written_amounts(10.50 * 1.19) == ("12.49", 1250)
    assert written_amounts(float(namespace["gross"])) == ("12.50", 1250)


@pytest.mark.parametrize("factor", ["1.19", "1.07"])
def test_the_readme_amount_advice_holds_for_every_net_amount(factor):
    """Every net amount 0.01 to 999.99 times a VAT rate: rounded to cents as
    the README advises, the payment file and DATEV write the same cents, and
    those the books have; the float product, unrounded, comes out a cent
    apart as often as the README says (for 19 %)."""
    import re
    from decimal import ROUND_HALF_UP, Decimal

    nets = [Decimal(cents) / 100 for cents in range(1, 100000)]
    books = [(net * Decimal(factor)).quantize(Decimal("0.01"), ROUND_HALF_UP) for net in nets]
    apart = 0
    for first in range(0, len(nets), 10000):
        chunk = books[first:first + 10000]
        written = written_batch([float(gross) for gross in chunk])
        assert [(Decimal(text), Decimal(c) / 100) for text, c in written] == [(g, g) for g in chunk]
        written = written_batch([float(net) * float(factor) for net in nets[first:first + 10000]])
        apart += sum(Decimal(text) * 100 != c for text, c in written)
    if factor == "1.19":
        text = " ".join(all_text().split())
        (said,) = re.findall(r"so are (\d+) of the net amounts 0\.01 to 999\.99 times 1\.19", text)
        assert apart == int(said)
    else:
        assert apart > 0


def paragraph(start):
    """The paragraph that begins with `start`, on the front page or a page of
    docs/, its lines joined."""
    (found,) = [" ".join(p.split()) for p in all_text().split("\n\n")
                if p.startswith(start)]
    return found


def test_the_readme_names_what_the_library_does_not_do(tmp_path):
    """The list names the BETA mandate directory and archive_mandates, both
    as the library has them; the opening reads as a finished library."""
    from zelvo.sepa import Account, MandateManager

    said = paragraph("What it does not do:")
    assert "(`MandateManager`) is BETA" in said and "`archive_mandates` raises NotImplementedError" in said
    assert "BETA" in MandateManager.__doc__
    club = Account(("DE89370400440532013000", "COBADEFFXXX"), "Musterverein e.V.", "DE", "Berlin")
    club.set_creditor_id("DE98ZZZ09999999999")
    with pytest.raises(NotImplementedError):
        MandateManager(str(tmp_path / "mandates"), club).archive_mandates(str(tmp_path / "archive.zip"))
    assert "Built so far" not in all_text()


def test_the_readme_says_check_iban_takes_no_spaces():
    from zelvo.iban import check_iban

    said = paragraph("`check_iban` takes the electronic form")
    assert '(`"DE02 1203 0000 0000 2020 51"` is False as it stands)' in said
    assert not check_iban("DE02 1203 0000 0000 2020 51")


def test_the_activation_script_leaves_the_pending_bank_keys_alone():
    """Reading the pending key set activates it: the README says so beside
    the script, which reads the keys only through HPB's text."""
    code = EBICS["ebics-unlocked"]
    assert "keyring[" not in code and code.count("bank.activate_keys()") == 1
    said = text_before("ebics-unlocked")
    assert 'reading `keyring["~MYBANKHOST"]` (the keys waiting for activation) activates them' in said
    for constant in ("BANK_X002", "BANK_E002"):
        assert '\n%s = """' % constant in code   # two lines, as the letter prints them


@pytest.fixture
def bank_walkthrough(tmp_path):
    """The test bank on 127.0.0.1 and run(name, **constants), which runs an
    EBICS script of the README in a fresh interpreter in the user's folder,
    with only what a user changes: the bank's URL, its CA trusted through
    SSL_CERT_FILE, the key file's passphrase in EBICS_PASSPHRASE (`environ`
    changes the environment, a value of None unsets a variable), the
    script's command-line arguments (`args`), and the constants a user pastes in (each given by name, its whole
    assignment replaced, a triple-quoted value with all its lines; a value
    of two lines is pasted in triple quotes). run() gives the finished
    process."""
    import ebics_bank
    import zelvo

    bank = ebics_bank.Bank("MYBANKHOST")
    bank.add_user("PARTNER1", "USER0001")
    folder = tmp_path / "treasury"
    folder.mkdir()
    env = dict(os.environ, EBICS_PASSPHRASE="my secret passphrase")
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(zelvo.__file__).resolve().parent.parent)] + env.get("PYTHONPATH", "").split(os.pathsep))
    (tmp_path / "certs").mkdir()
    with ebics_bank.BankServer(bank, str(tmp_path / "certs")) as server:
        env["SSL_CERT_FILE"] = server.ca_file

        def run(name, environ=None, args=(), **constants):
            code = EBICS[name]
            assert code.count("https://ebics.mybank.de/ebicsweb") == 1
            code = code.replace("https://ebics.mybank.de/ebicsweb", server.url())
            for constant, value in constants.items():
                assert code.count("\n%s = " % constant) == 1, constant
                start = code.index("\n%s = " % constant) + 1
                value_at = start + len(constant) + 3
                end = code.index('"""', value_at + 3) + 3 if code.startswith('"""', value_at) else code.index("\n", start)
                pasted = '"""%s"""' % value if "\n" in value else repr(value)
                code = code[:start] + "%s = %s" % (constant, pasted) + code[end:]
            called = {k: v for k, v in dict(env, **(environ or {})).items() if v is not None}  # None: unset
            return subprocess.run([sys.executable, "-c", code, *args], cwd=folder, env=called,
                                  capture_output=True, text=True, timeout=300)

        yield bank, folder, run


def published_hashes(bank):
    """The hashes of the test bank's keys as a bank's letter prints them."""
    import ebics_bank

    def spaced(key):
        return " ".join("%02X" % byte for byte in ebics_bank.key_hash(key.public_key()))

    return {"BANK_X002": spaced(bank.auth_key), "BANK_E002": spaced(bank.enc_key)}


def test_the_ebics_walkthrough_runs_against_a_bank(bank_walkthrough):
    """The four scripts in the user's order. The daily script runs twice
    (on the second day the bank has nothing new) and sends nothing; the
    transfer script sends its order."""
    import ebics_bank_orders

    bank, folder, run = bank_walkthrough
    bank.queue_download("C53", ebics_bank_orders.zip_of(
        [("c53_1.xml", ebics_bank_orders.camt_document("C53", 1))]))

    def ok(name, **constants):
        proc = run(name, **constants)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    assert ok("ebics-once").startswith("INI ")
    assert sorted(os.listdir(folder)) == ["ini_hia.txt", "ini_letter.pdf", "mykeys.json"]
    # As pasted from a letter or website: spaced in two lines as the letter
    # prints them, or run together in lower case.
    hashes = published_hashes(bank)
    hashes["BANK_X002"] = hashes["BANK_X002"][:47] + "\n               " + hashes["BANK_X002"][48:]
    hashes["BANK_E002"] = hashes["BANK_E002"].replace(" ", "").lower()
    assert "activated" in ok("ebics-unlocked", **hashes)
    first = ok("ebics-daily")
    second = ok("ebics-daily")
    assert first.startswith("c53_1.xml DE") and "no new statements" not in first
    assert second.startswith("no new statements\n")
    assert len(os.listdir(folder / "statements")) == 1
    assert len(bank.receipts) == 1
    assert bank.uploads == []
    assert ok("ebics-transfer").startswith("order ")
    assert [u.order_type for u in bank.uploads] == ["CCT"]


def test_the_ebics_scripts_take_the_passphrase_from_the_environment(bank_walkthrough):
    """No script holds the key file's passphrase: each reads it from
    EBICS_PASSPHRASE, and without it (or with it empty) nothing is made."""
    bank, folder, run = bank_walkthrough
    for name, code in EBICS.items():
        assert code.count("EbicsKeyRing(") == 1, name
        assert 'EbicsKeyRing("mykeys.json", os.environ["EBICS_PASSPHRASE"])' in code, name
    assert "passphrase" not in "".join(EBICS.values()).replace('"EBICS_PASSPHRASE"', "")
    proc = run("ebics-once", environ={"EBICS_PASSPHRASE": ""})
    assert proc.returncode != 0 and os.listdir(folder) == [] and not bank.requests
    assert run("ebics-once").returncode == 0 and "mykeys.json" in os.listdir(folder)


@pytest.mark.parametrize("passphrase", [None, ""], ids=["unset", "empty"])
def test_each_ebics_script_says_how_to_set_a_missing_passphrase(bank_walkthrough, passphrase):
    """Without EBICS_PASSPHRASE a script names the variable and how to set it, and does nothing."""
    bank, folder, run = bank_walkthrough
    for name in EBICS:
        proc = run(name, environ={"EBICS_PASSPHRASE": passphrase})
        assert proc.returncode == 1, (name, proc.stdout + proc.stderr)
        assert "\nEBICS_PASSPHRASE is not set: export EBICS_PASSPHRASE=" in "\n" + proc.stderr \
            and "Traceback" not in proc.stderr, (name, proc.stderr)
    assert os.listdir(folder) == [] and not bank.requests


def test_the_readme_names_the_error_of_a_wrong_passphrase(bank_walkthrough):
    """Another passphrase than the key file's: the script fails with the key
    reader's ValueError, and the README says what it means."""
    bank, folder, run = bank_walkthrough
    assert run("ebics-once").returncode == 0
    n = len(bank.requests)
    proc = run("ebics-once", environ={"EBICS_PASSPHRASE": "another passphrase"})
    assert proc.returncode != 0 and proc.stderr.rstrip().endswith("ValueError: RSA key format is not supported")
    assert len(bank.requests) == n
    meaning = table_rows(section_before("ebics-once"))['`ValueError` "RSA key format is not supported"']
    assert meaning.startswith("the passphrase in `EBICS_PASSPHRASE` is not the one the key file was made with")


def held_keys(folder):
    """The public numbers of the user's keys in the key file."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    from zelvo.ebics import EbicsKeyRing

    keys = EbicsKeyRing(str(folder / "mykeys.json"), "my secret passphrase")["#USER"]
    return {t: rsa.RSAPublicNumbers(int(k.exp["hex"], 16), int(k.mod["hex"], 16)) for t, k in keys.items()}


def lose_the_answer_to(order):
    """An answer_edit knob: the bank takes the order, its answer is lost."""
    return lambda rec, answer: None if rec.completed and rec.order_type == order else answer


@pytest.mark.parametrize("failure, sent_again", [
    ("the bank's CA missing", ["INI", "HIA"]),
    ("INI refused", ["INI", "HIA"]),
    ("INI answer lost", ["INI", "HIA", "INI"]),    # refused again after HIA went through: taken
    ("INI answer lost, repeats 91004", ["INI", "HIA", "INI"]),
    ("HIA refused", ["HIA"]),
    ("HIA answer lost", ["HIA"]),
])
def test_the_first_ebics_script_does_what_is_left_when_run_again(bank_walkthrough, failure, sent_again):
    """The first script fails at one step and is run again as it stands:
    the keys made by the first run stay, each key order the bank has not
    taken goes out (one whose answer was lost too, and the bank's refusal
    of that repeat counts as done), the letter is made; a third run sends
    nothing. The bank ends with the first keys, and the bank's keys can be
    fetched and used."""
    import certifi
    import ebics_bank

    bank, folder, run = bank_walkthrough
    environ = None
    if failure == "the bank's CA missing":
        environ = {"SSL_CERT_FILE": certifi.where()}
    elif failure.endswith("refused"):
        bank.knobs.codes = [ebics_bank.CodeRule(technical="EBICS_INTERNAL_ERROR", order_type=failure[:3])]
    else:
        bank.knobs.answer_edit = lose_the_answer_to(failure[:3])
    repeat = "EBICS_INVALID_USER_STATE" if failure.endswith("91004") else "EBICS_INVALID_USER_OR_USER_STATE"
    failed = run("ebics-once", environ)
    assert failed.returncode != 0 and "mykeys.json" in os.listdir(folder)
    if environ:
        assert "ssl.SSLCertVerificationError" in failed.stderr
    first = held_keys(folder)
    bank.knobs = ebics_bank.Knobs(key_order_repeat=repeat)
    n = len(bank.requests)
    again = run("ebics-once")
    assert again.returncode == 0, again.stderr
    assert [r.order_type for r in bank.requests[n:]] == sent_again
    assert "keys already present" not in again.stderr
    if "answer lost" in failure:
        assert ("%s taken before" % failure[:3]) in again.stdout
    assert os.path.exists(folder / "ini_letter.pdf")
    n = len(bank.requests)
    assert run("ebics-once").returncode == 0 and len(bank.requests) == n
    assert held_keys(folder) == first
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == first
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    assert run("ebics-daily").stdout == "no new statements\n"
    advice = section_before("ebics-once")
    assert {"`ssl.SSLCertVerificationError`", "`urllib.error.URLError`"} <= set(table_rows(advice))
    assert "`EBICS_INVALID_USER_OR_USER_STATE`" in advice



def certifi_bundle(folder):
    """A CA bundle without the bank's CA."""
    import certifi
    return certifi.where()


def der_ca_file(folder):
    """The bank's CA (the walkthrough's certs folder) as a DER file, which
    the TLS library cannot read."""
    import ssl

    path = folder.parent / "ca.der"
    path.write_bytes(ssl.PEM_cert_to_DER_cert((folder.parent / "certs" / "ca.pem").read_text()))
    return str(path)


# How the first INI fails without reaching the bank: (the SSL_CERT_FILE to
# use, made in the folder's parent, or the HTTP status a front end answers
# with; the error the script ends with).
FIRST_INI_FAILURES = {
    "CA missing": (certifi_bundle, "ssl.SSLCertVerificationError"),
    "CA file in DER form": (der_ca_file, "ssl.SSLCertVerificationError"),
    "front end 404": (404, "urllib.error.HTTPError: HTTP Error 404"),
    "front end 502": (502, "urllib.error.HTTPError: HTTP Error 502"),
    "front end 503": (503, "urllib.error.HTTPError: HTTP Error 503"),
}


@pytest.mark.parametrize("refusals", [1, 2])
@pytest.mark.parametrize("failure", list(FIRST_INI_FAILURES))
def test_the_first_ebics_script_sends_again_what_never_reached_the_bank(bank_walkthrough, failure, refusals):
    """The first run fails before anything reached the bank; the next finds
    the user not set up yet (91002), once or twice; once the bank has set up
    the user, a run sends INI and HIA and the bank ends with all three keys
    of the key file, and only then is the letter made."""
    import ebics_bank

    bank, folder, run = bank_walkthrough
    how, error = FIRST_INI_FAILURES[failure]
    if isinstance(how, int):
        bank.knobs.http_status, environ = how, None
    else:
        environ = {"SSL_CERT_FILE": how(folder)}
    failed = run("ebics-once", environ)
    assert failed.returncode != 0 and error in failed.stderr and not bank.requests
    bank.knobs = ebics_bank.Knobs(codes=[ebics_bank.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE")])
    for _ in range(refusals):
        refused = run("ebics-once")
        assert refused.returncode != 0 and "91002" in refused.stderr and "USER0001 is set up" in refused.stderr
        assert not os.path.exists(folder / "ini_letter.pdf")
    bank.knobs = ebics_bank.Knobs()
    n = len(bank.requests)
    done = run("ebics-once")
    assert done.returncode == 0, done.stderr
    assert [r.order_type for r in bank.requests[n:]] == ["INI", "HIA"] and "taken before" not in done.stdout
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    keys = {t: k.public_numbers() for t, k in subscriber.keys.items()}
    assert len(keys) == 3 and keys == held_keys(folder)
    assert "Sign the letter %s" % (folder / "ini_letter.pdf").resolve() in done.stdout
    n = len(bank.requests)
    assert run("ebics-once").returncode == 0 and len(bank.requests) == n


@pytest.mark.parametrize("state", ["EBICS_INVALID_USER_OR_USER_STATE", "EBICS_INVALID_USER_STATE"])
def test_the_first_ebics_script_stops_while_neither_order_is_known_to_have_gone_through(bank_walkthrough, state):
    """INI met a front end's 404, then HIA's answer was lost while the bank
    refused INI: when the bank then refuses both (91002 or 91004, the user
    not set up, as it answers repeats too), neither refusal proves
    anything, and the script stops without a letter. Once the bank takes
    INI, HIA refused again counts as taken: all three keys, the letter, and
    a later run sends nothing."""
    import ebics_bank

    bank, folder, run = bank_walkthrough
    bank.knobs.http_status = 404
    assert run("ebics-once").returncode != 0
    bank.knobs = ebics_bank.Knobs(codes=[ebics_bank.CodeRule(technical=state, order_type="INI")],
                                  answer_edit=lose_the_answer_to("HIA"), key_order_repeat=state)
    assert run("ebics-once").returncode != 0
    bank.knobs = ebics_bank.Knobs(codes=[ebics_bank.CodeRule(technical=state)], key_order_repeat=state)
    proc = run("ebics-once")
    assert proc.returncode != 0 and "Traceback" not in proc.stderr
    assert "The bank refuses INI and HIA (91002 or 91004)" in proc.stderr and "holds both keys" in proc.stderr
    assert not os.path.exists(folder / "ini_letter.pdf")
    bank.knobs = ebics_bank.Knobs(key_order_repeat=state)
    n = len(bank.requests)
    proc = run("ebics-once")
    assert proc.returncode == 0, proc.stderr
    assert [r.order_type for r in bank.requests[n:]] == ["INI", "HIA"] and "HIA taken before" in proc.stdout
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    keys = {t: k.public_numbers() for t, k in subscriber.keys.items()}
    assert len(keys) == 3 and keys == held_keys(folder)
    assert os.path.exists(folder / "ini_letter.pdf")
    n = len(bank.requests)
    assert run("ebics-once").returncode == 0 and len(bank.requests) == n


@pytest.mark.parametrize("state", ["EBICS_INVALID_USER_OR_USER_STATE", "EBICS_INVALID_USER_STATE"])
@pytest.mark.parametrize("the_bank, args", [
    ("holds both keys", ["--bank-holds-keys"]),
    ("has reset the user", []),
    ("has reset the user", ["--bank-holds-keys"]),     # the bank takes both: its word is not needed
], ids=["the bank holds both keys", "the bank has reset the user", "the bank has reset the user, option given"])
def test_the_first_ebics_script_ends_with_the_letter_after_two_lost_answers(bank_walkthrough, state, the_bank, args):
    """INI is taken and its answer lost; the next run's INI is refused and
    HIA taken with its answer lost: the bank holds all three keys, and every
    later run stops, since both refusals prove nothing. The stop says what
    to do on either answer of the bank: when it confirms that it holds both
    keys, the run with --bank-holds-keys notes them as taken and makes the
    letter, and the bank's keys can then be fetched; when it has reset the
    user, the script sends both again and they are taken (the option then
    changes nothing). A later run sends nothing."""
    import ebics_bank

    bank, folder, run = bank_walkthrough
    bank.knobs = ebics_bank.Knobs(answer_edit=lose_the_answer_to("INI"), key_order_repeat=state)
    assert run("ebics-once").returncode != 0
    bank.knobs = ebics_bank.Knobs(answer_edit=lose_the_answer_to("HIA"), key_order_repeat=state)
    assert run("ebics-once").returncode != 0
    bank.knobs = ebics_bank.Knobs(key_order_repeat=state)
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == held_keys(folder)
    for _ in range(2):
        proc = run("ebics-once")
        assert proc.returncode == 1 and "Traceback" not in proc.stderr
        assert "The bank refuses INI and HIA (91002 or 91004)" in proc.stderr and "holds both keys" in proc.stderr
        assert "--bank-holds-keys" in proc.stderr and "reset the user" in proc.stderr
        assert not os.path.exists(folder / "ini_letter.pdf")
    if the_bank == "has reset the user":
        bank.add_user("PARTNER1", "USER0001")      # it holds no keys of the user, and takes both anew
    n = len(bank.requests)
    proc = run("ebics-once", args=args)
    assert proc.returncode == 0, proc.stderr
    assert [r.order_type for r in bank.requests[n:]] == ["INI", "HIA"]
    if the_bank == "holds both keys":
        assert proc.stdout.startswith("INI held, as the bank confirmed\nHIA held, as the bank confirmed\n")
    else:
        assert proc.stdout.startswith("INI A") and "confirmed" not in proc.stdout
    assert "Sign the letter %s" % (folder / "ini_letter.pdf").resolve() in proc.stdout
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == held_keys(folder)
    n = len(bank.requests)
    assert run("ebics-once").returncode == 0 and run("ebics-once", args=args).returncode == 0
    assert len(bank.requests) == n
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    assert run("ebics-daily").stdout == "no new statements\n"
    said = " ".join(section_before("ebics-once").split())
    assert "`--bank-holds-keys`" in said and "ask it to reset the user" in said


def test_the_bank_holds_keys_option_counts_only_after_the_script_has_asked(bank_walkthrough):
    """Both orders were sent without an answer that reached the bank (a
    proxy's 502, an empty answer), and the bank now refuses both (the user
    locked, say) while it holds none of the keys. The option given before
    the script has stopped to ask whether the bank holds both keys (as a
    habit, or copied from an earlier day) notes nothing: the run stops and
    asks. Given in the run after that question, it is the bank's answer."""
    import ebics_bank

    def refuse(*orders):
        return [ebics_bank.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE", order_type=o) for o in orders]

    bank, folder, run = bank_walkthrough
    option = ["--bank-holds-keys"]
    bank.knobs = ebics_bank.Knobs(http_status=502)
    assert run("ebics-once", args=option).returncode == 1
    bank.knobs = ebics_bank.Knobs(codes=refuse("INI"), answer_with=lambda b, rec: b"" if rec.order_type == "HIA" else None)
    assert run("ebics-once", args=option).returncode == 1
    assert bank.subscribers[("PARTNER1", "USER0001")].keys == {}
    bank.knobs = ebics_bank.Knobs(codes=refuse("INI", "HIA"))
    proc = run("ebics-once", args=option)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert "ask it whether it holds both keys" in proc.stderr and "again with --bank-holds-keys" in proc.stderr
    assert not os.path.exists(folder / "ini_letter.pdf")
    assert " taken " not in (folder / "ini_hia.txt").read_text()
    proc = run("ebics-once", args=option)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("INI held, as the bank confirmed\nHIA held, as the bank confirmed\n")
    assert os.path.exists(folder / "ini_letter.pdf")


def test_the_first_ebics_script_stops_when_the_bank_refuses_the_user(bank_walkthrough):
    """The bank answers INI with EBICS_INVALID_USER_OR_USER_STATE although
    no run sent it before (the user not set up yet, or locked): the script
    says so and stops, with no letter and nothing noted as taken; once the
    bank has set up the user, a run sends INI and HIA."""
    import ebics_bank

    bank, folder, run = bank_walkthrough
    bank.knobs.codes = [ebics_bank.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE")]
    proc = run("ebics-once")
    assert proc.returncode != 0 and "Traceback" not in proc.stderr
    assert "The bank refuses INI (91002" in proc.stderr and "USER0001 is set up" in proc.stderr
    assert not os.path.exists(folder / "ini_letter.pdf") and " taken " not in (folder / "ini_hia.txt").read_text()
    bank.knobs = ebics_bank.Knobs()
    n = len(bank.requests)
    proc = run("ebics-once")
    assert proc.returncode == 0 and "taken before" not in proc.stdout
    assert [r.order_type for r in bank.requests[n:]] == ["INI", "HIA"]
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == held_keys(folder)


def test_the_first_ebics_script_takes_an_answer_without_an_order_id(bank_walkthrough):
    """A bank whose answers to INI and HIA name no order id (the schema
    leaves it out as it may): both are taken all the same, the letter is
    made on the first run, and a second run sends nothing."""
    import re

    bank, folder, run = bank_walkthrough
    bank.knobs.answer_edit = lambda rec, answer: re.sub(rb"<OrderID>[^<]*</OrderID>", b"", answer)
    proc = run("ebics-once")
    assert proc.returncode == 0, proc.stderr
    assert [r.order_type for r in bank.requests] == ["INI", "HIA"] and os.path.exists(folder / "ini_letter.pdf")
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == held_keys(folder)
    n = len(bank.requests)
    assert run("ebics-once").returncode == 0 and len(bank.requests) == n


@pytest.mark.parametrize("record", [
    "INI taken MYBANKHOST PARTNER1 USER0002 A001\nHIA taken MYBANKHOST PARTNER1 USER0002 A002\n",
    "INI taken OTHERHOST PARTNER1 USER0001 A001\nHIA sent MYBANKHOST PARTNER2 USER0001\n",
    "INI A001\nHIA pending\n\nINI\n",
])
def test_the_first_ebics_script_takes_only_its_own_users_record(bank_walkthrough, record):
    """A record left by another user, partner or bank, or one edited by
    hand, is not this user's: the script makes keys and sends INI and HIA,
    and the bank ends with the keys of the key file."""
    bank, folder, run = bank_walkthrough
    (folder / "ini_hia.txt").write_text(record)
    proc = run("ebics-once")
    assert proc.returncode == 0, proc.stderr
    assert [r.order_type for r in bank.requests] == ["INI", "HIA"]
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == held_keys(folder)


def hia_refused(bank):
    import ebics_bank
    bank.knobs.codes = [ebics_bank.CodeRule(technical="EBICS_INTERNAL_ERROR", order_type="HIA")]


def ini_answer_lost(bank):
    bank.knobs.answer_edit = lose_the_answer_to("INI")


# HIA refused, or INI's answer lost: with the key file moved away, the script
# run again stops without new keys and sends nothing; with the key file
# back, it does what is left (INI's repeat counting as done) with the first
# keys.
@pytest.mark.parametrize("fail,then", [
    (hia_refused, lambda proc, sent: sent == ["HIA"]),
    (ini_answer_lost, lambda proc, sent: sent == ["INI", "HIA", "INI"] and proc.stdout.startswith("HIA ")
     and "\nINI taken before\n" in proc.stdout),
])
def test_the_first_ebics_script_makes_no_new_keys_once_the_bank_may_hold_some(bank_walkthrough, fail, then):
    import ebics_bank

    bank, folder, run = bank_walkthrough
    fail(bank)
    assert run("ebics-once").returncode != 0
    bank.knobs = ebics_bank.Knobs()
    first = held_keys(folder)
    os.rename(folder / "mykeys.json", folder / "elsewhere.json")
    n = len(bank.requests)
    proc = run("ebics-once")
    assert proc.returncode != 0 and "put it back" in proc.stderr and "Traceback" not in proc.stderr
    assert len(bank.requests) == n and not os.path.exists(folder / "mykeys.json")
    os.rename(folder / "elsewhere.json", folder / "mykeys.json")
    proc = run("ebics-once")
    assert proc.returncode == 0 and then(proc, [r.order_type for r in bank.requests[n:]])
    subscriber = bank.subscribers[("PARTNER1", "USER0001")]
    assert {t: k.public_numbers() for t, k in subscriber.keys.items()} == first == held_keys(folder)


def test_the_readme_says_how_long_the_passphrase_is(bank_walkthrough):
    """A passphrase of 7 characters is refused before anything is made; the
    README says so where the passphrase is first set."""
    bank, folder, run = bank_walkthrough
    proc = run("ebics-once", environ={"EBICS_PASSPHRASE": "1234567"})
    assert proc.returncode != 0 and "at least 8 characters" in proc.stderr and os.listdir(folder) == []
    assert "passphrase, at least 8 characters long, comes from" in paragraph("EBICS with a real bank")


def test_the_ebics_walkthrough_takes_the_banks_new_keys(bank_walkthrough):
    """The bank changes its keys: the daily script fails, the key script
    with the old hashes stops naming both keys, and with the new hashes it
    activates them, after which the daily script works again."""
    from cryptography.hazmat.primitives.asymmetric import rsa

    bank, folder, run = bank_walkthrough
    assert run("ebics-once").returncode == 0
    old = published_hashes(bank)
    assert run("ebics-unlocked", **old).returncode == 0
    assert run("ebics-daily").returncode == 0
    bank.auth_key = rsa.generate_private_key(65537, 2048)
    bank.enc_key = rsa.generate_private_key(65537, 2048)
    assert run("ebics-daily").returncode != 0
    proc = run("ebics-unlocked", **old)
    assert proc.returncode != 0 and "Bank keys NOT activated." in proc.stderr
    assert "X002 key does not" in proc.stderr and "E002 key does not" in proc.stderr
    assert run("ebics-daily").returncode != 0
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    assert run("ebics-daily").returncode == 0
    assert "run this one again" in text_before("ebics-unlocked")


def stored_statements(folder):
    """{file name: bytes} of the daily script's folder of statements."""
    return {p.name: p.read_bytes() for p in (folder / "statements").iterdir()}


def test_the_ebics_daily_script_gets_the_statements_again_without_receipt(bank_walkthrough):
    """The bank refuses the receipt: the daily run fails after it stored
    the statement, and the next run gets the same statement again, skips
    it as stored already and confirms it, as the README warns whoever
    books them."""
    import ebics_bank
    import ebics_bank_orders

    bank, folder, run = bank_walkthrough
    statement = ebics_bank_orders.camt_document("C53", 1)
    bank.queue_download("C53", ebics_bank_orders.zip_of([("c53_1.xml", statement)]))
    assert run("ebics-once").returncode == 0
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    bank.knobs.codes = [ebics_bank.CodeRule(technical="EBICS_TX_ABORT", phase="Receipt")]
    failed = run("ebics-daily")
    assert failed.returncode != 0 and failed.stdout.startswith("c53_1.xml DE")
    stored = stored_statements(folder)
    assert list(stored.values()) == [statement]          # kept before the receipt
    bank.knobs.codes = ()
    again = run("ebics-daily")
    (name,) = stored
    assert again.returncode == 0 and again.stdout == "c53_1.xml stored already as statements/%s\n" % name
    assert stored_statements(folder) == stored
    assert run("ebics-daily").stdout == "no new statements\n"
    assert "skip a statement whose `message_id` you have booked already" in text_before("ebics-daily")


def test_the_ebics_daily_script_stores_each_statement_once(bank_walkthrough):
    """Three days: two statements, then another one under a member name of
    the first day, then nothing. Each is stored once, in a file of its
    own, none overwritten; the README says how to fetch a day again."""
    import ebics_bank_orders

    bank, folder, run = bank_walkthrough
    first, second, third = (ebics_bank_orders.camt_document("C53", n) for n in (1, 2, 3))
    bank.queue_download("C53", ebics_bank_orders.zip_of([("c53_1.xml", first), ("c53_2.xml", second)]))
    bank.queue_download("C53", ebics_bank_orders.zip_of([("c53_1.xml", third)]))
    assert run("ebics-once").returncode == 0
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    days = [run("ebics-daily") for _ in range(3)]
    assert [d.returncode for d in days] == [0, 0, 0]
    assert [len(d.stdout.splitlines()) for d in days] == [2, 1, 1]
    assert days[2].stdout == "no new statements\n"
    assert sorted(stored_statements(folder).values()) == sorted([first, second, third])
    assert len(bank.receipts) == 2
    assert "`client.C53(start, end)`" in text_before("ebics-daily")


def test_the_ebics_daily_script_leaves_another_runs_file_alone(bank_walkthrough):
    """Another daily job at work has begun writing the same statement: this
    run writes a file of its own, stores the statement in full under its
    final name and leaves the other run's file as it is."""
    import hashlib

    import ebics_bank_orders

    bank, folder, run = bank_walkthrough
    statement = ebics_bank_orders.camt_document("C53", 1)
    bank.queue_download("C53", ebics_bank_orders.zip_of([("c53_1.xml", statement)]))
    assert run("ebics-once").returncode == 0
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    name = hashlib.sha256(statement).hexdigest()
    (folder / "statements").mkdir()
    others = [folder / "statements" / (name + suffix) for suffix in (".part", ".1.part")]
    for other in others:
        other.write_bytes(statement[:100])          # half-written by the other run
    assert run("ebics-daily").returncode == 0
    assert stored_statements(folder) == dict({name + ".xml": statement}, **{o.name: statement[:100] for o in others})
    assert len(bank.receipts) == 1


def test_the_ebics_transfer_sends_again_when_run_again(bank_walkthrough):
    """The bank takes the order but its answer is lost: the run fails with
    the WARNING of an unknown outcome, and running the script again sends
    the order a second time (the duplicate guard ends with the process).
    The README says so and sends the user to HAC/PTK before a second run."""
    bank, folder, run = bank_walkthrough
    assert run("ebics-once").returncode == 0
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    bank.knobs.answer_edit = lambda rec, answer: None if rec.completed else answer
    failed = run("ebics-transfer")
    assert failed.returncode != 0 and "outcome of the CCT upload" in failed.stderr
    bank.knobs.answer_edit = None
    assert run("ebics-transfer").returncode == 0
    assert [u.order_type for u in bank.uploads] == ["CCT", "CCT"]
    advice = text_before("ebics-transfer")
    assert "Each run sends a new order" in advice
    assert "(HAC or PTK) before you run the script again" in advice


@pytest.mark.parametrize("wrong", [("BANK_X002",), ("BANK_E002",), ("BANK_X002", "BANK_E002")])
def test_the_ebics_walkthrough_activates_only_the_published_bank_keys(bank_walkthrough, wrong):
    """A hash that differs from the bank's key stops the script, which names
    the key and activates nothing: orders stay refused until the right
    hashes are pasted in."""
    bank, folder, run = bank_walkthrough
    assert run("ebics-once").returncode == 0
    hashes = published_hashes(bank)
    for constant in wrong:
        first = "FF" if hashes[constant].startswith("00") else "00"
        hashes[constant] = first + hashes[constant][2:]
    proc = run("ebics-unlocked", **hashes)
    assert proc.returncode != 0 and proc.stdout == ""
    assert "Bank keys NOT activated." in proc.stderr and "Traceback" not in proc.stderr
    for constant in ("BANK_X002", "BANK_E002"):
        assert (("%s key does not have the published hash" % constant[5:]) in proc.stderr) == (constant in wrong)
    daily = run("ebics-daily")
    assert daily.returncode != 0 and "Bank public keys missing" in daily.stderr
    assert bank.requests and not bank.receipts
    assert run("ebics-unlocked", **published_hashes(bank)).returncode == 0
    assert run("ebics-daily").returncode == 0


@pytest.mark.parametrize("limit", [5000, 6013, 6014, None])
def test_the_readme_bounds_downloaded_archives_as_the_client_does(rec, limit):
    """The members of a downloaded archive are read up to the client's
    max_download_size of contents together, as the README says, and without
    bound for None."""
    import re
    import ebics_bank_orders as bo
    text = " ".join(all_text().split())
    (said,) = re.findall(r"Downloads are bounded: .*? ValueError\.", text)
    (default,) = re.findall(r"`EbicsClient\.max_download_size` bytes \(default (\d+),", said)
    assert type(rec).max_download_size == int(default)
    assert re.search(r"members of a ZIP archive that a download delivers \(`C52`, `C53`, `C54`, `CRZ`, `CDZ`\) "
                     r"are read up to the same `max_download_size` of contents together \(no bound with None\)", said)
    members = [("a.xml", b"<a>" + b" " * 3000 + b"</a>"), ("b.xml", b"<b>" + b" " * 3000 + b"</b>")]
    rec.answers["C53"] = bo.zip_of(members)
    rec.max_download_size = limit
    if limit is not None and limit < 6014:
        with pytest.raises(ValueError, match="^ZIP contents exceed %d bytes$" % limit):
            rec.C53()
    else:
        assert rec.C53() == dict(members)


def test_the_front_page_is_short_and_lists_every_page():
    """README.md is a front page: about a screenful or four, one example per
    module, and a line for each page of docs/, whose link leads to it; each
    page has a title and headings to scan."""
    import re

    front = README.read_text(encoding="utf-8")
    assert len(front.splitlines()) <= 250
    examples = [code for _, _, code in fenced_blocks(front)]
    for module in ("zelvo.iban", "zelvo.swift", "zelvo.datev", "zelvo.sepa", "zelvo.ebics"):
        assert any(re.search(r"^(from %s import|import %s\b)" % (module, module), code, re.M) for code in examples), module
    listed = set(re.findall(r"^- \[[^]]+\]\((docs/[^)#]+)\): \S", front, re.M))
    docs = {shown(path) for path in pages()[1:]}
    assert listed == docs
    for path in pages()[1:]:
        lines = page_text(path).splitlines()
        assert lines[0].startswith("# ") and any(line.startswith("## ") for line in lines), shown(path)


PARAGRAPH_WORDS = 150


def paragraphs(text):
    """(first line number, words) of each paragraph of prose in a page: a list
    item is a paragraph of its own, with the lines indented under it; blocks
    of code, headings and table rows are no prose."""
    import re

    found, words, start, fenced = [], [], 0, False
    for number, line in enumerate(text.splitlines() + [""], 1):
        stripped = line.strip()
        item = re.match(r"\s*([-*+]|\d+[.)])\s", line)
        if fenced or stripped.startswith("```") or not stripped or stripped.startswith(("#", "|")) or item:
            if words:
                found.append((start, words))
            words = []
            if stripped.startswith("```"):
                fenced = not fenced
            if fenced or stripped.startswith("```") or not item:
                continue
        if not words and line.startswith(("    ", "\t")) and not item:
            continue  # an indented block of code
        if not words:
            start = number
        words += stripped.split()[1:] if item else stripped.split()
    return found


@pytest.mark.parametrize("text, longest", [
    ("# T\n\nOne two.\nThree four five.\n\nSix.\n", [5, 1]),
    ("- one two\n  three\n- four\n1. five six\n", [3, 1, 2]),
    ("Lead:\n\n    a b c d\n\n```python\nx = 1 + 2\n```\n| a | b |\n", [1]),
], ids=["paragraphs", "list items", "code and tables"])
def test_paragraphs_are_counted_as_a_reader_meets_them(text, longest):
    assert [len(words) for _, words in paragraphs(text)] == longest


@pytest.mark.parametrize("path", pages(), ids=shown)
def test_no_paragraph_is_a_wall(path):
    """A page reads top down: no paragraph (or list item) a reader must hold
    in mind at once; a longer one becomes a list or short paragraphs."""
    walls = ["line %d: %d words" % (start, len(words)) for start, words in paragraphs(page_text(path))
             if len(words) > PARAGRAPH_WORDS]
    assert not walls, "%s: paragraphs over %d words (make them lists or short paragraphs): %s" % (
        shown(path), PARAGRAPH_WORDS, "; ".join(walls))


def test_every_link_between_the_pages_leads_to_one():
    for path in pages():
        for target in __import__("re").findall(r"\]\(([^)#:]+\.md)(?:#[^)]*)?\)", page_text(path)):
            assert (path.parent / target).is_file(), (shown(path), target)


MOVE_CHECK = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "readme-moved.py"
OLD_README = """# tool

Checks accounts. It never writes files.

## Usage

```python
print(1)
```

Keys are kept in a file:
it is 0600. Locks wait 5 s.
"""


@pytest.mark.parametrize("front, page, code, said", [
    # moved as it stands, lines wrapped anew, headings new
    ("# tool\n\nChecks accounts.\nIt never writes files.\n", "# Keys\n\n## Files\n\n```python\nprint(1)\n```\n\n"
     "Keys are kept in a file: it is 0600.\nLocks wait 5 s.\n", 0, "every sentence and block"),
    # a sentence reworded
    ("# tool\n\nChecks accounts. It never writes files.\n", "```python\nprint(1)\n```\n\n"
     "Keys are kept in a file: it is 0644. Locks wait 5 s.\n", 1, "missing: Keys are kept in a file: it is 0600."),
    # a sentence dropped
    ("# tool\n\nChecks accounts.\n", "```python\nprint(1)\n```\n\nKeys are kept in a file: it is 0600. Locks wait 5 s.\n",
     1, "missing: It never writes files."),
    # an example changed
    ("# tool\n\nChecks accounts. It never writes files.\n", "```python\nprint(2)\n```\n\n"
     "Keys are kept in a file: it is 0600. Locks wait 5 s.\n", 1, "missing: ```python print(1) ```"),
], ids=["moved", "reworded", "dropped", "example changed"])
def test_the_move_check_finds_every_sentence_or_names_the_missing(tmp_path, front, page, code, said):
    """scripts/readme-moved.py compares the README of a revision with the
    README and docs/ of the working tree, sentence by sentence."""
    import shutil

    (tmp_path / "scripts").mkdir()
    shutil.copy(MOVE_CHECK, tmp_path / "scripts")
    (tmp_path / "README.md").write_text(OLD_README)
    git = ["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "README.md"], check=True)
    subprocess.run(git + ["commit", "-qm", "old"], check=True)
    (tmp_path / "README.md").write_text(front)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "keys.md").write_text(page)
    proc = subprocess.run([sys.executable, str(tmp_path / "scripts" / "readme-moved.py"), "HEAD"],
                          capture_output=True, text=True)
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert said in proc.stdout
    absent = subprocess.run([sys.executable, str(tmp_path / "scripts" / "readme-moved.py"), "0" * 40],
                            capture_output=True, text=True)
    assert absent.returncode == 2 and "cannot read README.md at " + "0" * 40 in absent.stderr


def run_move_check(tmp_path, old, front, page, updated=None):
    """scripts/readme-moved.py run on a README committed as `old`, then
    replaced by `front` and the page docs/moved.md (with `updated` as its
    list of sentences corrected on purpose)."""
    import shutil

    (tmp_path / "scripts").mkdir()
    shutil.copy(MOVE_CHECK, tmp_path / "scripts")
    if updated is not None:
        (tmp_path / "scripts" / "readme-updated.txt").write_text(updated)
    (tmp_path / "README.md").write_text(old)
    git = ["git", "-C", str(tmp_path), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "README.md"], check=True)
    subprocess.run(git + ["commit", "-qm", "old"], check=True)
    (tmp_path / "README.md").write_text(front)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "moved.md").write_text(page)
    return subprocess.run([sys.executable, str(tmp_path / "scripts" / "readme-moved.py"), "HEAD"],
                          capture_output=True, text=True)


COMMAND_README = "# tool\n\nRun the tests:\n\n    bash run.sh\n\nThe tests that `bash run.sh` runs take 5 min.\n"
CODE_README = ("# tool\n\n```python\nwith open('x', 'w') as f:\n    f.write('1')\n    print('written')\n```\n\n"
               "- a list:\n\n  ```sh\n  make\n  ```\n")
TWICE_README = "# tool\n\nKeys are kept in a file. It is 0600.\n\n## Letters\n\nThe letter is a PDF. It is 0600.\n"
BARE_README = "# tool\n\nExit status: 0\n\nChecks accounts.\n"


@pytest.mark.parametrize("old, front, page, code, said", [
    # an indented command kept, and a list's block indented anew
    (COMMAND_README, "# tool\n", "Run the tests:\n\n    bash run.sh\n\nThe tests that `bash run.sh` runs take 5 min.\n",
     0, "every sentence and block"),
    (CODE_README, "# tool\n", "## Code\n\n```python\nwith open('x', 'w') as f:\n    f.write('1')\n    print('written')\n"
     "```\n\n- a list:\n\n    ```sh\n    make\n    ```\n", 0, "every sentence and block"),
    # an indented command dropped, though its words still stand in a sentence
    (COMMAND_README, "# tool\n", "Run the tests:\n\nThe tests that `bash run.sh` runs take 5 min.\n", 1, "missing: bash run.sh"),
    # an example's line moved out of its block: the same words, another program
    (CODE_README, "# tool\n", "```python\nwith open('x', 'w') as f:\n    f.write('1')\nprint('written')\n```\n\n"
     "- a list:\n\n  ```sh\n  make\n  ```\n", 1, "missing: ```python with open('x', 'w') as f:"),
    # a sentence the README held twice, kept once
    (TWICE_README, "# tool\n\nKeys are kept in a file. It is 0600.\n", "The letter is a PDF.\n", 1, "missing: It is 0600."),
    # a sentence kept only as the start of a longer one
    (BARE_README, "# tool\n\nExit status: 0 or 1\n\nChecks accounts.\n", "", 1, "missing: Exit status: 0"),
], ids=["command kept", "blocks kept", "command dropped", "example indented otherwise", "twice kept once",
        "sentence only begun"])
def test_the_move_check_takes_blocks_whole_and_sentences_as_they_stand(tmp_path, old, front, page, code, said):
    """A command shown as an indented block counts as that block, not as
    words that may stand in any sentence; an example counts line for line,
    its indentation kept; a sentence counts where it stands whole, as often
    as the README held it."""
    proc = run_move_check(tmp_path, old, front, page)
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert said in proc.stdout


FIGURE_README = "# tool\n\nA normal user's run skips 175 to 193 tests. Locks wait 5 s.\n"
FIGURE_UPDATE = ("old: A normal user's run skips 175 to 193 tests.\n"
                 "new: A normal user's run skips 200 tests.\n")
FIGURE_AGAIN = ("old: A normal user's run skips 200 tests.\n"
                "new: A normal user's run skips 237 tests.\n")


@pytest.mark.parametrize("front, updated, code, said", [
    # a figure corrected on purpose and listed: the new sentence stands
    ("# tool\n\nA normal user's run skips 200 tests.\nLocks wait 5 s.\n", FIGURE_UPDATE, 0,
     "updated: A normal user's run skips 175 to 193 tests."),
    # listed, but what stands now is neither sentence
    ("# tool\n\nA normal user's run skips some tests. Locks wait 5 s.\n", FIGURE_UPDATE, 1,
     "missing: A normal user's run skips 175 to 193 tests."),
    # corrected but not listed
    ("# tool\n\nA normal user's run skips 200 tests. Locks wait 5 s.\n", None, 1,
     "missing: A normal user's run skips 175 to 193 tests."),
    # corrected twice, each listed: followed to the wording that stands
    ("# tool\n\nA normal user's run skips 237 tests.\nLocks wait 5 s.\n", FIGURE_UPDATE + "\n" + FIGURE_AGAIN, 0,
     "updated: A normal user's run skips 175 to 193 tests.\n     as: A normal user's run skips 237 tests."),
    # the pairs go round in a circle, and neither wording stands
    ("# tool\n\nA normal user's run skips some tests. Locks wait 5 s.\n",
     FIGURE_UPDATE + "\n" + FIGURE_AGAIN + "\nold: A normal user's run skips 237 tests.\n"
     "new: A normal user's run skips 200 tests.\n", 1, "missing: A normal user's run skips 175 to 193 tests."),
], ids=["listed and standing", "listed, new one absent", "not listed", "corrected twice", "pairs in a circle"])
def test_the_move_check_takes_a_listed_correction_only_where_it_stands(tmp_path, front, updated, code, said):
    """A sentence corrected on purpose counts only where it is listed with
    its new wording in scripts/readme-updated.txt and that wording stands
    (the last of its corrections, where it was corrected again)."""
    proc = run_move_check(tmp_path, FIGURE_README, front, "", updated=updated)
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert said in proc.stdout


def test_the_end_of_a_program_leads_to_what_each_killed_save_leaves():
    """The end of a program leaves a save as a killed one: the page says where
    what each save leaves then is told, and those pages tell it."""
    import re

    text = page_with("When a program ends while daemon threads are inside zelvo")
    after = text[text.index("When a program ends while daemon threads"):]
    assert "(see below for what each save leaves then)" in " ".join(after.split())
    after = after[after.index("see below"):]
    linked = set(re.findall(r"\]\(([a-z-]+\.md)(?:#[a-z-]+)?\)", after))
    assert linked == {"key-files.md", "mandates.md", "datev.md"}
    for name in linked:
        assert re.search(r"\bkilled\b", page_text(README.parent / "docs" / name)), name
