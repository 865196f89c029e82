#!/usr/bin/env bash
# Cross-check of the EBICS test bank (tests/support/ebics_bank.py) with an
# independent client: the npm package ebics-client (Node), protocol H004,
# keys A006/X002/E002. Run by hand; CI does not need Node.
#
#   bash scripts/ebics-crosscheck.sh
#   Takes: under a minute (npm ci the first time: some seconds more).
#
# The bank runs with the interpreter the set-up chose (scripts/interpreter.sh:
# $PYTHON, or the checkout's .venv for a system Python refusing installs), which
# has its lxml and cryptography after the demo's set-up (bash scripts/setup.sh).
# Installs the pinned client into scripts/ebics-crosscheck/node_modules
# (npm ci, package-lock.json), starts the bank as a process of its own
# (tests/support/ebics_bank_server.py), makes Node trust the bank's test CA
# (NODE_EXTRA_CA_CERTS) and runs INI, HIA, HPB, a download (STA, with its
# receipt) and an upload (CCT) with scripts/ebics-crosscheck/crosscheck.js.
# Passes when the client accepts every answer and the bank found every
# request valid: schema, order data, authentication and order signatures.
#
# Result (2026-12-12, ebics-client 5.0.0, Node v20.20.2, no --security-revert
# needed: the client decrypts with node-rsa, not with Node's crypto): passed.
# The bank found every request valid (schema, order data, X002 authentication
# signatures, the bank key digests, the A006 order signature of the upload);
# the client accepted every answer: INI, HIA, HPB (bank keys X002/E002),
# STA download with its receipt (data identical to what the bank queued),
# CCT upload (one segment). No disagreement about the standard.
# What the npm client does not do, so is not covered here: HEV, H003,
# segmented downloads (it reads the first segment only: a download of more
# than one segment fails with "wrong final block length"), uploads of more
# than one segment, checking the bank's X002 signatures on answers, checking
# the return codes of uploads. It removes CR and LF from an uploaded document
# before it compresses and signs it (the standard leaves them out only of the
# data the signature is computed over; the bank accepts either).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
no_arguments "$@"
source scripts/interpreter.sh
here=scripts/ebics-crosscheck
command -v node >/dev/null || { echo "needs Node.js (and npm)" >&2; exit 2; }
if ! "$PY" -c "import lxml, cryptography" 2>/dev/null; then
  echo "the test bank needs lxml and cryptography in $PY: run bash scripts/setup.sh first" >&2
  exit 2
fi
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
coproc BANK { exec "$PY" tests/support/ebics_bank_server.py "$work/certs" --user PARTNER:NODE1 \
                   --download STA=tests/data/mt940_sparkasse.sta; }
bank_out=${BANK[0]}
bank_in=${BANK[1]}
bank_pid=$BANK_PID
read -r ready <&"$bank_out"
field() { "$PY" -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }
echo "bank: $(field url) (ebics-client $(node -p "require('./$here/node_modules/ebics-client/package.json').version"), node $(node --version))"

status=0
NODE_EXTRA_CA_CERTS=$(field ca) EBICS_URL=$(field url) EBICS_HOST_ID=$(field host_id) \
  EBICS_PARTNER=PARTNER EBICS_USER=NODE1 KEYS_FILE="$work/keys.json" \
  STA_FILE=tests/data/mt940_sparkasse.sta CCT_FILE=$here/cct.xml \
  node "$here/crosscheck.js" || status=1

exec {bank_in}>&-
report=$(cat <&"$bank_out")
wait "$bank_pid" || status=1
"$PY" - "$report" "$here/cct.xml" <<'EOF' || status=1
import hashlib, json, sys
report = json.loads(sys.argv[1])
print("what the bank saw:")
for r in report["requests"]:
    what = " ".join(x for x in (r.get("kind"), r.get("order_type"), r.get("phase"), r.get("segment")) if x)
    auth = r.get("auth")
    auth = "" if auth is None else (" auth ok" if auth["digest_ok"] and auth["signature_ok"] else " AUTH FAILED %s" % auth)
    auth += {None: "", True: ", key digests ok", False: ", KEY DIGESTS WRONG"}[r.get("key_digests_ok")]
    errors = r.get("schema_errors", []) + r.get("order_data_errors", []) + r.get("signature_data_errors", [])
    print("  %-44s %s/%s%s%s" % (what, r.get("technical"), r.get("business"), auth,
                                 "" if not errors else " SCHEMA: " + "; ".join(errors)))
# The client sends its document without line breaks (and signs it so).
sent = open(sys.argv[2], "rb").read().replace(b"\r", b"").replace(b"\n", b"")
for u in report["uploads"]:
    same = sent and u.get("data_sha256") == hashlib.sha256(sent).hexdigest()
    print("  upload: %s" % ", ".join("%s=%s" % kv for kv in sorted(u.items()) if not kv[0].endswith("sha256")),
          "(the document as sent)" if same else "")
# The npm client does not check every answer's return codes itself.
refused = [r for r in report["requests"] if r.get("status") != 200 or r.get("technical") not in ("000000", "011000")
           or r.get("business") != "000000"]
if refused or report["faults"]:
    print("REFUSED:", refused, "FAULTS:", report["faults"])
    sys.exit(1)
EOF
[ $status = 0 ] && echo "cross-check passed" || echo "cross-check FAILED"
exit $status
