"""check_iban from Python on 100,000 mixed IBANs, side by side with the pure
Python peers schwifty and python-stdnum (scripts/bench.sh installs them).

    bash scripts/bench.sh iban [--kontocheck] [-n 100000]

By default the kontocheck library is kept out, so every checker does the same
work (country format and MOD 97); with --kontocheck, zelvo hands IBANs that
pass the format test on to the library.
"""
import argparse
import random
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("-n", type=int, default=100_000)
parser.add_argument("--repeat", type=int, default=5)
parser.add_argument("--kontocheck", action="store_true")
opts = parser.parse_args()
if not opts.kontocheck:
    sys.modules["kontocheck"] = None

import zelvo.iban  # noqa: E402

EXAMPLES = """
AD1200012030200359100100 AE070331234567890123456 AL47212110090000000235698741 AT611904300234573201
AZ21NABZ00000000137010001944 BA391290079401028494 BE68539007547034 BG80BNBG96611020345678
BH67BMAG00001299123456 BR1800360305000010009795493C1 CH9300762011623852957 CY17002001280000001200527600
CZ6508000000192000145399 DE89370400440532013000 DK5000400440116243 DO28BAGR00000001212453611324
EE382200221020145685 ES9121000418450200051332 FI2112345600000785 FO6264600001631634
FR1420041010050500013M02606 GB29NWBK60161331926819 GE29NB0000000101904917 GI75NWBK000000007099453
GL8964710001000206 GR1601101250000000012300695 GT82TRAJ01020000001210029690 HR1210010051863000160
HU42117730161111101800000000 IE29AIBK93115212345678 IL620108000000099999999 IS140159260076545510730339
IT60X0542811101000000123456 KW81CBKU0000000000001234560101 KZ86125KZT5004100100 LB62099900000001001901229114
LI21088100002324013AA LT121000011101001000 LU280019400644750000 LV80BANK0000435195001
MC5811222000010123456789030 MD24AG000225100013104168 ME25505000012345678951 MK07250120000058984
MR1300020001010000123456753 MT84MALT011000012345MTLCAST001S MU17BOMM0101101030300200000MUR
NL91ABNA0417164300 NO9386011117947 PK36SCBL0000001123456702 PL61109010140000071219812874
PS92PALS000000000400123456702 PT50000201231234567890154 QA58DOHB00001234567890ABCDEFG RO49AAAA1B31007593840000
RS35260005601001611379 SA0380000000608010167519 SE4550000000058398257466 SI56263300012039086
SK3112000000198742637541 SM86U0322509800000000270100 TN5910006035183598478831 TR330006100519786457841326
VG96VPVG0000012345678901
""".split()


def with_check_digits(body):
    """A valid IBAN from country code + BBAN (check digits computed)."""
    text = body[2:] + body[:2] + "00"
    digits = "".join(str(int(c, 36)) for c in text)
    return body[:2] + "%02d" % (98 - int(digits) % 97) + body[2:]


def mixed(n, seed=2024):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        iban = rng.choice(EXAMPLES)
        roll = rng.random()
        if roll < 0.5:  # a fresh valid IBAN of the same country: new digits in the BBAN
            bban = "".join(str(rng.randrange(10)) if c.isdigit() else c for c in iban[4:])
            iban = with_check_digits(iban[:2] + bban)
        elif roll < 0.6:
            iban = iban.lower()
        elif roll < 0.8:  # one character changed
            i = rng.randrange(4, len(iban))
            c = iban[i]
            iban = iban[:i] + (str((int(c) + 1) % 10) if c.isdigit() else "Q" if c != "Q" else "R") + iban[i + 1:]
        elif roll < 0.9:  # cut short
            iban = iban[:-1]
        # else: the published example itself
        out.append(iban)
    return out


def run_once(func, data):
    t0 = time.perf_counter()
    result = [func(x) for x in data]
    return time.perf_counter() - t0, result


def main():
    data = mixed(opts.n)
    checkers = [("zelvo.iban.check_iban", zelvo.iban.check_iban)]
    try:
        import schwifty

        def schwifty_check(text):
            try:
                schwifty.IBAN(text)
                return True
            except ValueError:
                return False

        checkers.append(("schwifty.IBAN", schwifty_check))
    except ImportError:
        print("schwifty not installed (bash scripts/bench.sh iban installs it)")
    try:
        from stdnum import iban as stdnum_iban

        checkers.append(("stdnum.iban.is_valid", stdnum_iban.is_valid))
    except ImportError:
        print("python-stdnum not installed (bash scripts/bench.sh iban installs it)")

    print(f"{len(data):,} IBANs, best of {opts.repeat} runs, kontocheck {'on' if opts.kontocheck else 'off'}"
          f" (zelvo kontocheck_version: {zelvo.iban.kontocheck_version})")
    # Runs alternate between the checkers so that a busy machine slows all alike.
    best = {name: float("inf") for name, _ in checkers}
    results = {}
    for _ in range(opts.repeat):
        for name, func in checkers:
            secs, results[name] = run_once(func, data)
            best[name] = min(best[name], secs)
    base = None
    for name, _ in checkers:
        secs, res = best[name], results[name]
        per_call = secs / len(data) * 1e9
        base = base or per_call
        print(f"  {name:24s} {secs * 1000:9.1f} ms  {per_call:8.0f} ns/call  {per_call / base:6.1f}x zelvo"
              f"  valid: {sum(res):,}")
    # The cost of the loop and of calling a C built-in that does almost nothing.
    floor = min(run_once(len, data)[0] for _ in range(opts.repeat))
    print(f"  {'len (call cost only)':24s} {floor * 1000:9.1f} ms  {floor / len(data) * 1e9:8.0f} ns/call")
    ours = results["zelvo.iban.check_iban"]
    for name, res in results.items():
        differ = [d for d, a, b in zip(data, ours, res) if a != b]
        if differ and name != "zelvo.iban.check_iban":
            print(f"  {name} disagrees on {len(differ)} of {len(data)}, e.g. {sorted(set(differ))[:3]}")


if __name__ == "__main__":
    main()
