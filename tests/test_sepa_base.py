"""zelvo.sepa foundations: start-up, code tables, SEPA text, identifiers,
bank holidays and due dates."""
import datetime
import random
import re
import textwrap
import threading
import unicodedata
import uuid

import pytest

import zelvo
import zelvo.sepa as sepa

H = zelvo.__loader__._internals("zelvo.sepa")

CLASSES = ["Account", "Amount", "SEPATransaction", "SEPACreditTransfer", "SEPADirectDebit",
           "CAMTDocument", "Mandate", "MandateManager"]
TABLES = ["RETURN_CODES", "CATEGORY_PURPOSE_CODES", "EXTERNAL_PURPOSE_CODES", "MANDATE_TEMPLATES"]


# ---------------------------------------------------------------------------
# Module face and start-up

def test_module_attributes():
    assert sepa.__doc__ == ("\nSEPA module of the Python Zelvo package.\n\n"
                            "This module defines functions and classes to work with SEPA.\n")
    assert sepa.__package__ == "zelvo"
    assert "__load__" not in sepa.__all__
    # The exported classes keep their fixed order as they are added.
    assert sepa.__all__ == [c for c in CLASSES if c in sepa.__all__]
    for name in TABLES:
        assert isinstance(getattr(sepa, name), dict)
        assert name not in sepa.__all__


@pytest.mark.parametrize("name", ["SEPA_CHARS", "uid", "encode_sepa", "check_creditor_id",
                                  "check_creditor_reference", "get_due_date", "holiday_cache",
                                  "get_bank_holidays", "_create_instance", "SEPATransactionList",
                                  "SEPADocument", "scan_image", "_sepa_info", "get_sepa_info",
                                  "set_sepa_info", "get_pdf_path", "Image", "iban_", "logger"])
def test_internal_names_are_not_module_attributes(name):
    with pytest.raises(AttributeError):
        getattr(sepa, name)


def test_star_import_binds_no_table(run_fresh):
    out = run_fresh("""
        ns = {}
        exec("from zelvo.sepa import *", ns)
        print(sorted(k for k in ns if k != "__builtins__"))
        import zelvo.sepa
        print(sorted(zelvo.sepa.__all__))
    """).stdout.splitlines()
    assert out[0] == out[1]


LOG_CAPTURE = """
    import logging, sys
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.msg, record.args))
    logging.getLogger().addHandler(Keep())
    logging.getLogger("zelvo").setLevel(logging.DEBUG)
"""


def test_load_message_comes_before_iban_startup(run_fresh):
    out = run_fresh(textwrap.dedent(LOG_CAPTURE) + textwrap.dedent("""
        import zelvo.sepa
        first = list(records)
        import zelvo.sepa
        import importlib; importlib.import_module("zelvo.sepa")
        print(repr([r for r in first if r[0] in ("zelvo.sepa", "zelvo.iban")]))
        print(len(records) - len(first))
    """)).stdout.splitlines()
    recs = eval(out[0])
    sepa_recs = [r for r in recs if r[0] == "zelvo.sepa"]
    assert sepa_recs == [("zelvo.sepa", "load module %s", ("zelvo.sepa",))]
    assert recs[0] == sepa_recs[0]
    assert ("zelvo.iban", "load module %s", ("zelvo.iban",)) in recs[1:]
    assert out[1] == "0"


def test_iban_failure_fails_the_import_after_the_load_message(run_fresh):
    out = run_fresh(textwrap.dedent(LOG_CAPTURE) + textwrap.dedent("""
        import zelvo
        sys.modules["zelvo.iban"] = None
        try:
            import zelvo.sepa
        except ImportError as exc:
            print("ImportError")
        print(repr([r for r in records if r[0] == "zelvo.sepa"]))
    """)).stdout.splitlines()
    assert out[0] == "ImportError"
    assert eval(out[1]) == [("zelvo.sepa", "load module %s", ("zelvo.sepa",))]


IMAGE_PROBE = """
    import sys
    sys.path.insert(0, {path!r})
    {block}
    import zelvo
    try:
        import zelvo.sepa
    except Exception as exc:
        print("failed", type(exc).__name__, exc)
    else:
        image = zelvo.__loader__._internals("zelvo.sepa").Image
        print("ok", None if image is None else image.__name__, getattr(image, "MARK", None))
"""


def test_image_library_absent(run_fresh, tmp_path):
    code = IMAGE_PROBE.format(path=str(tmp_path), block='sys.modules["PIL"] = None; sys.modules["Image"] = None')
    assert run_fresh(code).stdout.split() == ["ok", "None", "None"]


def test_image_library_inside_its_package(run_fresh, tmp_path):
    (tmp_path / "PIL").mkdir()
    (tmp_path / "PIL" / "__init__.py").write_text("")
    (tmp_path / "PIL" / "Image.py").write_text("MARK = 'pil'\n")
    (tmp_path / "Image.py").write_text("MARK = 'top'\n")
    assert run_fresh(IMAGE_PROBE.format(path=str(tmp_path), block="")).stdout.split() == ["ok", "PIL.Image", "pil"]


def test_image_library_as_top_level_module(run_fresh, tmp_path):
    (tmp_path / "Image.py").write_text("MARK = 'top'\n")
    code = IMAGE_PROBE.format(path=str(tmp_path), block='sys.modules["PIL"] = None')
    assert run_fresh(code).stdout.split() == ["ok", "Image", "top"]


def test_image_library_failing_otherwise_fails_the_import(run_fresh, tmp_path):
    (tmp_path / "PIL").mkdir()
    (tmp_path / "PIL" / "__init__.py").write_text("raise RuntimeError('broken image library')\n")
    out = run_fresh(IMAGE_PROBE.format(path=str(tmp_path), block="")).stdout
    assert out.strip() == "failed RuntimeError broken image library"


# ---------------------------------------------------------------------------
# Code tables

def test_table_sizes_and_keys():
    assert len(sepa.RETURN_CODES) == 65
    assert len(sepa.CATEGORY_PURPOSE_CODES) == 27
    assert len(sepa.EXTERNAL_PURPOSE_CODES) == 159
    for table in (sepa.RETURN_CODES, sepa.CATEGORY_PURPOSE_CODES, sepa.EXTERNAL_PURPOSE_CODES):
        assert all(re.fullmatch(r"[A-Z0-9]{4}", k) for k in table)
        assert all(isinstance(v, str) and v for v in table.values())
    assert all(re.fullmatch(r"[A-Z]{4}", k) for k in sepa.EXTERNAL_PURPOSE_CODES)
    assert list(sepa.RETURN_CODES)[:5] == ["AC01", "AC03", "AC04", "AC06", "AC13"]
    assert list(sepa.EXTERNAL_PURPOSE_CODES)[-3:] == ["WEBI", "WHLD", "WTER"]


def test_return_code_descriptions():
    given = {
        "AC01": "Account identifier incorrect (invalid IBAN)",
        "AC04": "Account closed",
        "AC13": "Invalid debtor account type (debtor is consumer)",
        "AM04": "Insufficient funds on the account",
        "AM05": "Duplicate payment/collection",
        "BE01": "Name does not match with the account holder's name",
        "FRAD": "Fraudulent origin. payment",
        "MD01": "No valid mandate",
        "MD06": "Refund by debtor",
        "MS02": "Refusal by the customer (reason not specified)",
        "MS03": "Refusal by the bank (reason not specified)",
        "NARR": "Reason not specified (see info text)",
        "RC01": "Bank identifier incorrect (invalid BIC)",
        "SL01": "Specific service offered by the debtor bank",
    }
    for code, text in given.items():
        assert sepa.RETURN_CODES[code] == text
    for text in sepa.RETURN_CODES.values():
        assert 12 <= len(text) <= 57 and text[0].isupper() and not text.endswith(".")


def test_purpose_tables():
    cat, ext = sepa.CATEGORY_PURPOSE_CODES, sepa.EXTERNAL_PURPOSE_CODES
    assert cat["TREA"] == "Transaction is related to treasury operations.  E.g. financial contract settlement."
    assert cat["EPAY"] == "Transaction is related to ePayment via Online-Banking"
    assert ext["ANNI"] == "Transaction settles annuity related to credit, insurance, investments, other.n"
    assert ext["DEPT"] == "Transaction is releted to a payment of deposit."
    assert ext["FCPM"] == "Transaction is the payment for late fees & charges. E.g Credit card charges"
    assert ext["TREA"] == "Transaction is related to treasury operations."
    common = set(cat) & set(ext)
    assert len(common) == 24
    assert {c for c in common if cat[c] != ext[c]} == {
        "BONU", "CCRD", "DCRD", "HEDG", "INTE", "LOAN", "TRAD", "TREA", "WHLD"}
    assert set(cat) - set(ext) == {"CORT", "DIVI", "EPAY"}
    assert "DIVD" in ext and "DIVD" not in cat
    assert "ccrd" not in ext


PLACEHOLDERS = ["CREDITOR_NAME", "CREDITOR_STREET", "CREDITOR_COUNTRY", "CREDITOR_POSTCODE",
                "CREDITOR_CITY", "CREDITOR_ID", "MANDATE_REF", "DEBTOR_ULTIMATE_NAME", "DEBTOR_NAME",
                "DEBTOR_STREET", "DEBTOR_COUNTRY", "DEBTOR_POSTCODE", "DEBTOR_CITY", "DEBTOR_IBAN",
                "DEBTOR_BIC", "SIGNATURE"]
ALIASES = {"at": "de", "ch": "de", "li": "de", "gb": "en", "ie": "en", "lu": "fr", "mc": "fr", "be": "nl"}


def test_mandate_template_keys_and_aliases():
    t = sepa.MANDATE_TEMPLATES
    assert list(t) == ["CORE", "B2B"]
    for scheme in t.values():
        assert list(scheme) == ["de", "en", "es", "fr", "it", "nl"] + list(ALIASES)
        for alias, source in ALIASES.items():
            assert scheme[alias] is scheme[source]
        assert "pt" not in scheme
    assert t["CORE"]["de"] != t["B2B"]["de"]


@pytest.mark.parametrize("scheme", ["CORE", "B2B"])
@pytest.mark.parametrize("lang", ["de", "en", "es", "fr", "it", "nl"])
def test_mandate_template_form(scheme, lang):
    text = sepa.MANDATE_TEMPLATES[scheme][lang]
    assert text.startswith("\n") and text.endswith("\n")
    lines = text.split("\n")[:-1]
    assert lines[0] == ""
    assert lines[2] == "=" * len(lines[1])
    assert all(len(line) <= 80 for line in lines)
    assert re.findall(r"\{(\w+)\}", text) == PLACEHOLDERS
    filled = text.format(**{p: p.lower() for p in PLACEHOLDERS})
    assert "{" not in filled and "}" not in filled
    assert lines[-3:] == ["{SIGNATURE}", "_" * 57, lines[-1]]
    assert lines[-8:-3] == ["IBAN: {DEBTOR_IBAN}", "BIC: {DEBTOR_BIC}", "", "", ""]
    assert lines[6:9] == ["{CREDITOR_NAME}", "{CREDITOR_STREET}",
                          "{CREDITOR_COUNTRY} - {CREDITOR_POSTCODE} {CREDITOR_CITY}"]


def test_mandate_template_texts():
    t = sepa.MANDATE_TEMPLATES
    assert t["CORE"]["es"].split("\n")[2] == "=" * 45
    assert t["B2B"]["en"].split("\n")[2] == "=" * 46
    assert "\nSEPA-Firmenlastschrift-Mandat\n" in t["B2B"]["de"]
    assert "\nGläubiger-ID: {CREDITOR_ID}\nMandatsreferenz: {MANDATE_REF}\n\n\nIch/Wir" in t["CORE"]["de"]
    assert ("gezogenen Lastschriften einzulösen.\n\nHinweis: Ich/Wir kann/können innerhalb von acht Wochen, "
            "beginnend mit dem\n") in t["CORE"]["de"]
    assert "\nbis zum Fälligkeitstag anzuweisen, Lastschriften nicht einzulösen.\n\n\n" \
           "Dieses Mandat gilt für die Vereinbarung bzw. den Vertrag mit:\n{DEBTOR_ULTIMATE_NAME}\n\n" \
           "Kontoinhaber:\n" in t["B2B"]["de"]
    assert "\na la fecha de adeudo en cuenta. \n" in t["CORE"]["es"]
    assert "entre empresas y/o autónomos. El deudor no tiene derecho a  que su entidad le\n" in t["B2B"]["es"]
    assert "instructions à votre banque pour débiter votre compte, et votre banque à\n" in t["B2B"]["fr"]
    assert "instructions à votre banque pour débiter votre compte, et votre banque à débiter\n" in t["CORE"]["fr"]
    assert "\ndalla data di addebito in conto. \n" in t["CORE"]["it"]
    assert "laten boeken,  maar u hebt tot en met de vervaldatum van de betaling wel het\n" in t["B2B"]["nl"]
    assert t["CORE"]["en"].endswith("\nPlace, date and signature of the account holder\n")


def test_tables_are_read_from_the_module_at_every_call(monkeypatch):
    assert sepa.EXTERNAL_PURPOSE_CODES is sepa.EXTERNAL_PURPOSE_CODES
    # Changed in place on a copy: a key taken out and put back by the undo
    # would move to the end of the module's own table.
    monkeypatch.setattr(sepa, "EXTERNAL_PURPOSE_CODES", dict(sepa.EXTERNAL_PURPOSE_CODES))
    assert H.table_has("EXTERNAL_PURPOSE_CODES", "OTHR")
    assert not H.table_has("EXTERNAL_PURPOSE_CODES", "ZZZZ")
    monkeypatch.setitem(sepa.EXTERNAL_PURPOSE_CODES, "ZZZZ", "Added by the host.")
    assert H.table_has("EXTERNAL_PURPOSE_CODES", "ZZZZ")
    monkeypatch.delitem(sepa.EXTERNAL_PURPOSE_CODES, "OTHR")
    assert not H.table_has("EXTERNAL_PURPOSE_CODES", "OTHR")
    monkeypatch.setattr(sepa, "CATEGORY_PURPOSE_CODES", {"ABCD": "x"})
    assert H.table_has("CATEGORY_PURPOSE_CODES", "ABCD")
    assert not H.table_has("CATEGORY_PURPOSE_CODES", "SALA")


# ---------------------------------------------------------------------------
# encode_sepa

SEPA_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz':?,-(+.)/ "


# Punctuation the set has no place for, by its SEPA spelling: apostrophes,
# quotes and primes as "'", dashes, hyphens and minus signs as "-", white
# space but the line feed as a blank. The straight double quote is dropped.
APOSTROPHES = ("`\u00ab\u00b4\u00bb\u02b9\u02ba\u02bc\u2018\u2019\u201a\u201b\u201c\u201d\u201e\u201f"
               "\u2032\u2033\u2034\u2035\u2036\u2037\u2039\u203a\u2057\u301d\u301e\u301f")
DASHES = "\u02d7\u2010\u2011\u2012\u2013\u2014\u2015\u2043\u2212\u2e17\u2e1a\u2e3a\u2e3b\u2e40\ufe58\ufe63\uff0d"


def punctuation(s):
    return "".join("'" if c in APOSTROPHES else "-" if c in DASHES else " " if c.isspace() and c != "\n" else c
                   for c in s)


def reference_encode(s):
    s = punctuation(s.strip().replace("\r\n", "\n"))
    for a, b in (("Ä", "Ae"), ("Ö", "Oe"), ("Ü", "Ue"), ("ä", "ae"), ("ö", "oe"), ("ü", "ue"),
                 ("ß", "ss"), ("\n", ", ")):
        s = s.replace(a, b)
    s = punctuation(unicodedata.normalize("NFKD", s))
    return "".join(c for c in s if c in SEPA_CHARS).strip()


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("\n", ""),
    ("   ", ""),
    ("  Müller  ", "Mueller"),
    ("Größe", "Groesse"),
    ("ÄÖÜ", "AeOeUe"),
    ("Straße 5\nHinterhaus", "Strasse 5, Hinterhaus"),
    ("Straße 5\r\nHinterhaus", "Strasse 5, Hinterhaus"),
    ("a\n\nb", "a, , b"),
    ("\nab\n", "ab"),
    ("Café", "Cafe"),
    ("Señor", "Senor"),
    ("Müller GmbH & Co. KG", "Mueller GmbH  Co. KG"),
    ("100 €", "100"),
    ("50%", "50"),
    ('"Wort"', "Wort"),
    ("x\t y", "x  y"),
    ("\u00a0x\u00a0", "x"),
    ("\uff2düller", "Mueller"),
    ("\u00bd", "12"),
    ("u\u0308", "u"),
    ("\ufb01le", "file"),
    ("x\u00b2", "x2"),
    ("A_B;C", "ABC"),
    ("Tom's (a+b).c/d?e:f,g-h", "Tom's (a+b).c/d?e:f,g-h"),
    ("a\ud800b", "ab"),
])
def test_encode_sepa(text, expected):
    assert H.encode_sepa(text) == expected
    assert reference_encode(text) == expected


# Punctuation with a SEPA spelling keeps it (it was dropped, joining words).
@pytest.mark.parametrize("text, expected", [
    ("O\u2019Brien", "O'Brien"),
    ("O\u00b4Brien, D\u2018Arcy", "O'Brien, D'Arcy"),
    ("\u201eZur Post\u201c \u201cThe Inn\u201d \u00abLe Coq\u00bb", "'Zur Post' 'The Inn' 'Le Coq'"),
    ("Meyer\u2010Landrut", "Meyer-Landrut"),
    ("M\u00fcller\u2013L\u00fcdenscheidt", "Mueller-Luedenscheidt"),
    ("1975\u20141980 \u22125 x\u207by", "1975-1980 -5 x-y"),
    ("Firma M\u00fcller\rAbt. Buchhaltung", "Firma Mueller Abt. Buchhaltung"),
    ("Firma\rAbt.", "Firma Abt."),
    ("a\u2028b\u2029c\x85d", "a b c d"),
    ("a\tb\x0bc\x0cd", "a b c d"),
    ("a\u2003b\u202fc\u3000d", "a b c d"),
    ("Stra\u00dfe 5\r\nHinterhaus", "Strasse 5, Hinterhaus"),
])
def test_encode_sepa_spells_punctuation(text, expected):
    assert H.encode_sepa(text) == expected
    assert reference_encode(text) == expected


# Letters beyond the SEPA set keep their Latin spelling (EPC SEPA conversion
# table: Greek by ELOT 743, Bulgarian by its official system, other letters as
# ICU's Latin-ASCII spells them); the umlauts and the sharp s keep their own
# rule, accents still go by NFKD.
NAMES = [
    ("Søren Ågård", "Soren Agard"),                                    # Danish
    ("Ærø Æbler ApS", "Aero Aebler ApS"),
    ("Bjørn Østergård, Tromsø", "Bjorn Ostergard, Tromso"),            # Norwegian
    ("Łódź, Paweł Świętochowski", "Lodz, Pawel Swietochowski"),        # Polish
    ("Đorđe Đurić, Čakovec", "Dorde Duric, Cakovec"),                  # Croatian
    ("Þóra Guðmundsdóttir", "Thora Gudmundsdottir"),                   # Icelandic
    ("Đorđe Þórsson", "Dorde Thorsson"),
    ("Œuvre de Cœur", "Oeuvre de Coeur"),                              # French
    ("ŒUVRE", "OEUVRE"),
    ("Ħal Għargħur, Ċensu Żammit", "Hal Gharghur, Censu Zammit"),      # Maltese
    ("Γεώργιος Παπαδόπουλος", "Georgios Papadopoulos"),                # Greek
    ("ΘΕΟΔΩΡΑΚΗΣ Χρυσούλα", "THEODORAKIS Chrysoula"),
    ("Ευάγγελος Ψαρρός", "Evangelos Psarros"),
    ("Йордан Жечев", "Yordan Zhechev"),                                # Bulgarian
    ("Щерьо Ъгълов, България", "Shteryo Agalov, Balgariya"),
    ("ЦВЕТАНА ЮРУКОВА", "TSVETANA YURUKOVA"),
    ("И\u0306ордан", "Yordan"),                                        # a decomposed short i
    ("Müller-Lüdenscheidt, Straße", "Mueller-Luedenscheidt, Strasse"),  # German: unchanged
    ("Søren", "Soren"),
    ("Łódź", "Lodz"),
    ("\u1e9e", "SS"),
    ("æœ ÆŒ ø", "aeoe AEOE o"),
    ("ΑΒΓ Жук", "AVG Zhuk"),
]


@pytest.mark.parametrize("text, expected", NAMES)
def test_encode_sepa_keeps_every_letter(text, expected):
    assert H.encode_sepa(text) == expected
    # No letter dropped: each gives at least one.
    letters = [c for c in unicodedata.normalize("NFC", text) if unicodedata.category(c).startswith("L")]
    assert sum(c.isalpha() for c in expected) >= len(letters)


# Cyrillic beyond Bulgarian: the letters of Serbian, Macedonian and Ukrainian
# keep their whole Latin spelling (Lj, Nj, Dz, Gj, Kj, Ye, Yi), and the soft
# sign, which the national systems of Russian, Ukrainian and Belarusian leave
# out, adds no letter to a name (Bulgarian ьо is still yo).
CYRILLIC_NAMES = [
    ("Ольга Игорь Наталья", "Olga Igor Natalya"),                      # Russian
    ("ОЛЬГА ВАСИЛЬЕВА", "OLGA VASILEVA"),
    ("Васильченко Ільченко", "Vasilchenko Ilchenko"),                  # Ukrainian
    ("Євген Їжак ЄВГЕН", "Yevgen Yizhak YEVGEN"),
    ("Љубица Његош Џаја", "Ljubitsa Njegosh Dzaja"),                   # Serbian
    ("ЉУБИЦА ЊЕГОШ ЏАЈА", "LJUBITSA NJEGOSH DZAJA"),
    ("Ѓорѓи Ќосе Ѕвезда", "Gjorgji Kjose Dzvezda"),                     # Macedonian
    ("Щерьо Кьосев", "Shteryo Kyosev"),                                # Bulgarian
]


@pytest.mark.parametrize("text, expected", CYRILLIC_NAMES)
def test_encode_sepa_spells_cyrillic_letters_whole(text, expected):
    assert H.encode_sepa(text) == expected


# Punctuation is spelled where the caller typed it (or a compatibility form
# of it); an apostrophe or a grave that a letter of another script is
# transliterated to is no typed punctuation, and the letter keeps its
# spelling (Thaana alifu, the Thai repetition mark).
@pytest.mark.parametrize("text, expected", [
    ("a\u0787b", "ab"),
    ("\u0786\u0787\u0797\u07b2\u07b9\u07a8\u078e", "kcg"),
    ("\u0e1f\u0e5b\u0e0e\u0e40\u0e46\u0e61\u0e66", "fde"),
    ("\u0e46\u0e46\u0e72", ""),
    ("x\u207by\u208bz", "x-y-z"),
    ("a\ufe31b\ufe32c", "a-b-c"),
    ("a\u1fefb\uff40c", "a'b'c"),
    ("\u0391\u207b\u0392 \u0416\ufe31\u0416", "A-V ZH-ZH"),
])
def test_encode_sepa_spells_only_typed_punctuation(text, expected):
    assert H.encode_sepa(text) == expected


def test_encode_sepa_of_other_scripts_takes_time_in_proportion_to_the_text():
    from timing import assert_linear

    def text(n):
        return "Йордан Жечев Παπαδόπουλος " * (n // 26)
    # Sixteen times the text: some sixteen times the time, not 256.
    assert_linear(H.encode_sepa, text(4000), text(64000))


def test_encode_sepa_in_many_threads():
    texts = [t for t, _ in NAMES] * 20
    want = [H.encode_sepa(t) for t in texts]
    results = [None] * 8

    def work(k):
        results[k] = [H.encode_sepa(t) for t in texts]
    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 8


def test_sepa_chars():
    assert H.SEPA_CHARS == SEPA_CHARS
    assert len(SEPA_CHARS) == 73


def spelled(c):
    """Whether encode_sepa spells a character by its letters: a letter
    itself, or one that NFKD turns into letters beyond the SEPA set."""
    if unicodedata.category(c).startswith("L"):
        return True
    d = unicodedata.normalize("NFKD", reference_encode_table(c))
    return any(unicodedata.category(x).startswith("L") and x not in SEPA_CHARS for x in d)


def reference_encode_table(s):
    for a, b in (("Ä", "Ae"), ("Ö", "Oe"), ("Ü", "Ue"), ("ä", "ae"), ("ö", "oe"), ("ü", "ue"), ("ß", "ss")):
        s = s.replace(a, b)
    return s


def test_encode_sepa_matches_the_host_over_all_characters():
    assigned = [c for c in range(0x110000)
                if not 0xD800 <= c < 0xE000 and unicodedata.category(chr(c)) != "Cn"]
    # Every character but the letters goes as before: by the table, NFKD and
    # the SEPA set.
    plain = [c for c in assigned if not spelled(chr(c))]
    for i in range(0, len(plain), 512):
        chunk = "".join(chr(c) for c in plain[i:i + 512])
        assert H.encode_sepa(chunk) == reference_encode(chunk), hex(plain[i])
        # Each character alone, framed, exercises the stripping at both ends.
        for c in plain[i:i + 512:37]:
            s = chr(c) + "x" + chr(c)
            assert H.encode_sepa(s) == reference_encode(s), hex(c)
    # Letters give SEPA characters only, at both ends of a text as well.
    letters = [c for c in assigned if spelled(chr(c))]
    for i in range(0, len(letters), 512):
        chunk = "".join(chr(c) for c in letters[i:i + 512])
        assert set(H.encode_sepa(chunk)) <= set(SEPA_CHARS), hex(letters[i])
        for c in letters[i:i + 512:37]:
            out = H.encode_sepa(chr(c) + "x" + chr(c))
            assert set(out) <= set(SEPA_CHARS) and "x" in out and out == out.strip(), hex(c)


def test_encode_sepa_argument_errors():
    with pytest.raises(TypeError):
        H.encode_sepa(5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        H.encode_sepa(s="a", x=1)
    assert H.encode_sepa(s=" a ") == "a"


# ---------------------------------------------------------------------------
# uid

def reference_uid(ns, *args):
    name = "".join("".join(args).split()).upper()
    return uuid.uuid5(ns, name).hex.upper()


def test_uid_matches_uuid5():
    ns = uuid.UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8")
    for args in [(), ("",), ("abc",), ("ab c",), ("A", "BC"), ("ß",), ("Straße",), ("ǆ\u1f80",),
                 ("x\u3000y\u2028z",), ("ŉ", "ﬀ", "ı"), ("ä" * 1000,)]:
        assert H.uid(ns, *args) == reference_uid(ns, *args)
    assert H.uid(ns) == uuid.uuid5(ns, "").hex.upper()


def test_uid_same_and_different():
    ns, other = uuid.uuid4(), uuid.uuid4()
    assert H.uid(ns, "ab c") == H.uid(ns, "ABC") == H.uid(ns, "A", "BC") == H.uid(ns, "a", "", " b\tc ")
    assert H.uid(ns, "ß") == H.uid(ns, "SS")
    assert H.uid(ns, "abc") != H.uid(other, "abc")
    assert re.fullmatch(r"[0-9A-F]{32}", H.uid(ns, "x"))


def test_uid_matches_the_host_over_all_characters():
    ns = uuid.uuid4()
    assigned = [c for c in range(0x110000)
                if not 0xD800 <= c < 0xE000 and unicodedata.category(chr(c)) != "Cn"]
    for i in range(0, len(assigned), 256):
        chunk = "".join(chr(c) for c in assigned[i:i + 256])
        assert H.uid(ns, chunk) == reference_uid(ns, chunk), hex(assigned[i])


def test_uid_argument_errors():
    ns = uuid.uuid4()
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        H.uid(ns, "a", 1)
    with pytest.raises(TypeError):
        H.uid("not a uuid", "a")
    with pytest.raises(TypeError, match="unexpected keyword argument 'args'"):
        H.uid(ns, args="a")
    with pytest.raises(UnicodeEncodeError):
        H.uid(ns, "\ud800")


# ---------------------------------------------------------------------------
# Creditor identifiers and references

@pytest.mark.parametrize("cid, country, expected", [
    ("", None, False),
    ("DE98ZZZ", None, False),
    ("X" * 36, None, False),
    ("--------" + "-" * 28, None, False),
    ("DE98ZZZ09999999999", None, True),
    ("DE98ZZZ09999999999", "", True),
    ("de98zzz09999999999", None, True),
    ("DE98ABC09999999999", None, True),
    ("DE97ZZZ09999999999", None, False),
    ("DE98ZZZ09999999998", None, False),
    ("DE98ZZZ0999999999", None, False),
    ("DE98ZZZ09999999999", "DE", True),
    ("DE98ZZZ09999999999", "AT", False),
    ("DE98ZZZ09999999999", "de", False),
    ("DE98ZZZ 09999999999", None, True),
    ("DE98ZZZ0-9-9-9-9-9-9-9-9-9-9", None, True),
    ("DE98 ZZZ09999999999", None, False),
    ("AT61ZZZ01234567890", None, True),
    ("AT61ZZZ01234567890", "AT", True),
])
def test_check_creditor_id(cid, country, expected):
    assert H.check_creditor_id(cid, country) is expected
    assert H.check_creditor_id(cid=cid, country=country) is expected


def test_check_creditor_id_lengths():
    # 8 and 35 characters are computed, 7 and 36 are not.
    valid35 = "DE98ZZZ" + "-" * 17 + "09999999999"
    assert len(valid35) == 35 and H.check_creditor_id(valid35)
    assert not H.check_creditor_id(valid35 + "-")
    with pytest.raises(ValueError):
        H.check_creditor_id("-" * 8)
    assert not H.check_creditor_id("-" * 7)


@pytest.mark.parametrize("cref, expected", [
    ("RF18539007547034", True),
    ("rf18539007547034", True),
    ("RF18 5390 0754 7034", True),
    ("RF 18539007547034", False),
    ("RF19539007547034", False),
    ("RF18", False),
    ("", False),
    ("XY18539007547034", False),
    ("18539007547034RF", False),
    ("RF712348231", True),
    ("RF71 2348 231", True),
    ("RF04" + "1" * 30, H.check_creditor_reference("RF04" + "1" * 30)),
])
def test_check_creditor_reference(cref, expected):
    assert H.check_creditor_reference(cref) is expected


def test_creditor_reference_matches_the_standard_rule():
    rng = random.Random(11649)
    for _ in range(300):
        body = "".join(rng.choice("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(rng.randint(1, 21)))
        digits = 98 - int("".join(str(int(c, 36)) for c in body + "RF00")) % 97
        good = "RF%02d%s" % (digits, body)
        assert H.check_creditor_reference(good)
        assert not H.check_creditor_reference("RF%02d%s" % ((digits + 1) % 100, body))


def test_creditor_argument_errors():
    with pytest.raises(TypeError):
        H.check_creditor_id(123456789)
    with pytest.raises(TypeError):
        H.check_creditor_reference(None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'cid'"):
        H.check_creditor_id()


# ---------------------------------------------------------------------------
# Bank holidays and due dates

D = datetime.date


def easter_meeus(y):
    a, b, c = y % 19, y // 100, y % 100
    d, e = b // 4, b % 4
    f = (b + 8) // 25
    g = (b - f + 1) // 3
    h = (19 * a + b - d - g + 15) % 30
    i, k = c // 4, c % 4
    l = (32 + 2 * e + 2 * i - h - k) % 7
    m = (a + 11 * h + 22 * l) // 451
    month = (h + l - 7 * m + 114) // 31
    day = (h + l - 7 * m + 114) % 31 + 1
    return D(y, month, day)


def reference_holidays(y):
    e = easter_meeus(y)
    t = datetime.timedelta
    nov = D(y, 11, 16)
    while nov.isoweekday() != 3:
        nov += t(1)
    return sorted([D(y, 1, 1), D(y, 1, 6), e - t(2), e, e + t(1), D(y, 5, 1), e + t(39), e + t(49),
                   e + t(50), e + t(60), D(y, 8, 15), D(y, 10, 3), D(y, 10, 31), D(y, 11, 1), nov,
                   D(y, 12, 24), D(y, 12, 25), D(y, 12, 26), D(y, 12, 31)])


@pytest.mark.parametrize("year, easter", [
    (2285, D(2285, 3, 22)), (1943, D(1943, 4, 25)), (2038, D(2038, 4, 25)), (1981, D(1981, 4, 19)),
    (2076, D(2076, 4, 19)), (2049, D(2049, 4, 18)), (2008, D(2008, 3, 23)), (2025, D(2025, 4, 20)),
    (1700, D(1700, 4, 11)), (1818, D(1818, 3, 22)), (1954, D(1954, 4, 18)), (2000, D(2000, 4, 23)),
    (2100, D(2100, 3, 28)), (3000, D(3000, 4, 13)),
])
def test_easter_sunday(year, easter):
    holidays = H.get_bank_holidays(year)
    assert easter in holidays
    assert easter - datetime.timedelta(2) in holidays and easter + datetime.timedelta(60) in holidays
    assert easter_meeus(year) == easter


def test_holidays_match_an_independent_easter_rule_over_centuries():
    for year in list(range(1583, 2700)) + [4000, 5555, 9999]:
        assert H.get_bank_holidays(year) == reference_holidays(year), year


def test_holidays_2025():
    assert H.get_bank_holidays(2025) == [
        D(2025, 1, 1), D(2025, 1, 6), D(2025, 4, 18), D(2025, 4, 20), D(2025, 4, 21), D(2025, 5, 1),
        D(2025, 5, 29), D(2025, 6, 8), D(2025, 6, 9), D(2025, 6, 19), D(2025, 8, 15), D(2025, 10, 3),
        D(2025, 10, 31), D(2025, 11, 1), D(2025, 11, 19), D(2025, 12, 24), D(2025, 12, 25),
        D(2025, 12, 26), D(2025, 12, 31)]
    assert H.get_bank_holidays("2025") == H.get_bank_holidays(2025) == H.get_bank_holidays(2025.7)


def test_holidays_may_hold_a_date_twice():
    h = H.get_bank_holidays(2008)
    assert len(h) == 19 and h.count(D(2008, 5, 1)) == 2


@pytest.mark.parametrize("year, exc, message", [
    (0, ValueError, "year 0 is out of range"),
    (10000, ValueError, "year 10000 is out of range"),
    (-5, ValueError, "year -5 is out of range"),
    (2 ** 40, OverflowError, "signed integer is greater than maximum"),
    ("abc", ValueError, "invalid literal"),
    (None, TypeError, "int"),
])
def test_holiday_year_errors(year, exc, message):
    with pytest.raises(exc, match=message):
        H.get_bank_holidays(year)


@pytest.fixture
def clock():
    def set_now(*args):
        H.set_clock(datetime.datetime(*args))
    yield set_now
    H.set_clock(None)


def reference_due_date(now, lead_days, cutoff=None):
    if cutoff:
        days = cutoff // 24
        hour = cutoff - 24 * days
        lead_days += days
        if now.hour + now.minute / 60.0 >= hour:
            lead_days += 1
    cand, year, holidays = now.date(), 0, []
    while lead_days > -1:
        if cand.year > year:
            holidays, year = reference_holidays(cand.year), cand.year
        if cand not in holidays and cand.isoweekday() < 6:
            if lead_days == 0:
                return cand
            lead_days -= 1
        cand += datetime.timedelta(1)
    return None


@pytest.mark.parametrize("now, lead_days, cutoff, expected", [
    ((2025, 6, 4, 12, 0), 0, None, D(2025, 6, 4)),           # a business day counts as day 0
    ((2025, 6, 7, 12, 0), 0, None, D(2025, 6, 10)),          # Saturday, then Whit Monday
    ((2025, 6, 4, 10, 0), 0, 10, D(2025, 6, 5)),             # the cut-off hour reached
    ((2025, 6, 4, 9, 59, 59), 0, 10, D(2025, 6, 4)),         # seconds do not count
    ((2025, 6, 4, 9, 30), 0, 9.5, D(2025, 6, 5)),            # a real cut-off hour
    ((2025, 6, 4, 9, 29), 0, 9.5, D(2025, 6, 4)),
    ((2025, 6, 4, 0, 0), 0, 24, D(2025, 6, 6)),              # a whole day plus hour 0
    ((2025, 6, 4, 9, 0), 0, 34, D(2025, 6, 5)),              # a day, before 10 o'clock
    ((2025, 6, 4, 10, 0), 0, 34, D(2025, 6, 6)),             # a day, after 10 o'clock
    ((2025, 6, 4, 23, 59), 1, 0, D(2025, 6, 5)),             # cut-off 0 has no effect
    ((2025, 6, 4, 23, 59), 1, None, D(2025, 6, 5)),
    ((2025, 12, 29, 8, 0), 2, None, D(2026, 1, 2)),          # across the year end
    ((2025, 12, 23, 8, 0), 1, None, D(2025, 12, 29)),        # 24, 25, 26 December
    ((2025, 12, 30, 8, 0), 1, None, D(2026, 1, 2)),          # 31 December and 1 January
    ((2025, 4, 17, 8, 0), 1, None, D(2025, 4, 22)),          # Easter
    ((2025, 11, 18, 8, 0), 1, None, D(2025, 11, 20)),        # Day of Repentance and Prayer
    ((2025, 6, 4, 8, 0), -1, None, None),                    # negative counts never end
    ((2025, 6, 4, 8, 0), 1.5, None, None),                   # nor do fractional ones
    ((2025, 6, 4, 8, 0), 2.0, None, D(2025, 6, 6)),
    ((2025, 6, 4, 8, 0), 5, -30, D(2025, 6, 10)),            # a negative cut-off takes days off
    ((2025, 6, 4, 8, 0), True, None, D(2025, 6, 5)),
])
def test_get_due_date(clock, now, lead_days, cutoff, expected):
    clock(*now)
    assert H.get_due_date(lead_days, cutoff) == expected
    assert H.get_due_date(lead_days=lead_days, cutoff=cutoff) == expected
    assert reference_due_date(datetime.datetime(*now), lead_days, cutoff) == expected


def test_get_due_date_against_the_reference(clock):
    rng = random.Random(5106)
    for _ in range(400):
        now = datetime.datetime(rng.randint(1990, 2090), rng.randint(1, 12), rng.randint(1, 28),
                                rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
        lead = rng.choice([0, 1, 2, 3, 5, 10, 40, 300])
        cutoff = rng.choice([None, 0, 10, 14, 23, 24, 34, 48, 10.5, 16.25])
        clock(now.year, now.month, now.day, now.hour, now.minute, now.second)
        assert H.get_due_date(lead, cutoff) == reference_due_date(now, lead, cutoff), (now, lead, cutoff)


def test_get_due_date_on_the_local_clock():
    H.set_clock(None)
    before = datetime.date.today()
    due = H.get_due_date(0)
    after = datetime.date.today()
    assert before <= due and due.isoweekday() < 6 and due - after < datetime.timedelta(days=10)


def test_get_due_date_at_the_end_of_the_calendar(clock):
    clock(9999, 12, 20, 8, 0)
    assert H.get_due_date(0) == D(9999, 12, 20)
    with pytest.raises(OverflowError, match="date value out of range"):
        H.get_due_date(100)
    clock(2025, 6, 4, 8, 0)
    for huge in (10 ** 30, float("inf"), 2 ** 62):
        with pytest.raises(OverflowError):
            H.get_due_date(huge)
    assert H.get_due_date(-10 ** 30) is None
    assert H.get_due_date(float("nan")) is None
    for huge in (10 ** 30 + 7, 24 * 10 ** 30):
        with pytest.raises(OverflowError):
            H.get_due_date(0, huge)
    assert H.get_due_date(3, -24 * 10 ** 30) is None


def test_get_due_date_argument_errors(clock):
    clock(2025, 6, 4, 8, 0)
    with pytest.raises(TypeError, match="'>' not supported"):
        H.get_due_date("1")
    with pytest.raises(TypeError, match="unsupported operand"):
        H.get_due_date(1, "10")
    with pytest.raises(TypeError, match="unsupported operand"):
        H.get_due_date("1", 10)
    assert H.get_due_date(0, "") == D(2025, 6, 4)   # a false cut-off is no cut-off
    # Other real numbers take part in the same arithmetic.
    from decimal import Decimal
    from fractions import Fraction
    assert H.get_due_date(Decimal(2), Decimal("10")) == D(2025, 6, 6)
    assert H.get_due_date(Fraction(3, 2)) is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'cut'"):
        H.get_due_date(1, cut=10)
