#!/usr/bin/env bash
# The README's install into one's own project, from a checkout its user may
# not write (run by scripts/setup-check.sh): a copy of the checkout (its files
# as they are now, without build/ and .venv/) is made read-only, a fresh
# virtual environment of the system's own Python gets it with a plain
# `python -m pip install <copy>`, run by a user who may not write the copy
# (nobody, when this runs as root), and zelvo is imported from there. Every
# file of the copy must then be as it was (contents, mode, owner, times) and
# nothing may have been added. Fails where that interpreter is absent or has
# no venv module.
#   SYSTEM_PYTHON=/usr/bin/python3.12 bash scripts/install-check.sh   # another one
# Takes: the build of zelvo in pip's temporary folder, 1-2 minutes on 8 cores
# (CMAKE_BUILD_PARALLEL_LEVEL=N: N compile jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
no_arguments "$@"
system=${SYSTEM_PYTHON:-/usr/bin/python3}
# The test command runs this stage wherever that interpreter is there: it runs or it fails, never
# passes over (a bare name is looked up on PATH).
system=$(command -v "$system") || { echo "FAILED: ${SYSTEM_PYTHON:-/usr/bin/python3} is absent"; exit 1; }
if [ ! -x "$system" ] || ! "$system" -c "import ensurepip, venv" 2>/dev/null; then
  echo "FAILED: $system has no venv module with pip (Debian: apt-get install python3-venv)"
  exit 1
fi
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
copy=$work/zelvo home=$work/home
mkdir "$copy" "$home" "$home/tmp"
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null \
  | tar -xf - -C "$copy"
chmod 755 "$work"

# Everything of the copy a build could change: each entry's kind, mode, owner, size and times, and each
# file's contents.
listing() {
  (cd "$copy" && find . -printf '%y %m %U:%G %s %T@ %C@ %p -> %l\n' | LC_ALL=C sort \
     && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
chmod -R a+rX,a-w "$copy"
before=$(listing)

# The user: root may write anything, so root's install runs as nobody, whose home and temporary
# folder are the only places it may write (and whose compiler cache, if any, is in that home).
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody: "$home"
  as_user=(env -u CCACHE_DIR setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
fi
run() { (cd "$home" && env -u PYTHONPATH -u VIRTUAL_ENV -u PYTHONHOME HOME="$home" TMPDIR="$home/tmp" \
                         PIP_NO_CACHE_DIR=1 "${as_user[@]}" "$@"); }
log=$work/install.log
start=$SECONDS
if ! { run "$system" -m venv "$home/venv" && run "$home/venv/bin/python" -m pip install "$copy"; } > "$log" 2>&1; then
  tail -n 60 "$log"
  echo "FAILED: pip install of a read-only copy of the checkout into a fresh virtual environment of $system"
  exit 1
fi
echo "pip install of a read-only copy of the checkout as $(run id -un): $((SECONDS - start)) s"
run "$home/venv/bin/python" - "$home/venv" <<'PYEOF'
import os, sys
import zelvo, zelvo.iban
where = os.path.realpath(zelvo.__spec__.origin)     # the extension module
assert where.startswith(os.path.realpath(sys.argv[1]) + os.sep), where
assert zelvo.iban.check_iban("DE02120300000000202051")
print("zelvo", zelvo.__version__, "imported from the fresh virtual environment:", where.split(os.sep + "venv" + os.sep)[1])
PYEOF
after=$(listing)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") | head -n 40 || true
  echo "FAILED: the install changed the copy of the checkout"
  exit 1
fi
echo "the copy of the checkout is unchanged: $(grep -c ' -> ' <<<"$before") entries"
