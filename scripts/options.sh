# Sourced first (from the checkout's root) by every script of scripts/ and by .ci/run, before they
# build or install anything: -h or --help prints the script's own header (its usage, what it runs,
# how long it may take) and exits 0; a wrong option is named ("unknown option: --x") with exit 2.
# Scripts that pass pytest arguments through have them checked by pytest's own parser at once (where
# the interpreter has pytest; otherwise pytest names a wrong one when it runs).
#   bash scripts/options.sh --help      # this text; the file is sourced, not run
#   Takes: no time (prints, builds nothing).

script_name=$(basename "$(dirname "$0")")/$(basename "$0")

# The script's header: its comment lines (after the #! line), up to the first line of code.
script_help() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
}

# Exits 0 with the header when -h or --help is among the arguments.
answer_help() {
  local arg
  for arg; do
    case $arg in
      -h|--help) script_help; exit 0 ;;
    esac
  done
}

unknown_option() {
  echo "unknown option: $1 (bash $script_name --help says what it takes)" >&2
  exit 2
}

# A script that takes no arguments: -h/--help answered, any other argument refused.
no_arguments() {
  answer_help "$@"
  [ $# -eq 0 ] || unknown_option "$1"
}

# pytest arguments that pass through: a wrong one is named now, by pytest's own parser, before
# minutes of set-up and builds (it parses them, loading tests/conftest.py, and stops before it
# collects anything).
check_pytest_args() {  # python [pytest arguments]
  local py=$1 out status=0
  shift
  [ $# -gt 0 ] && "$py" -c "import pytest" 2>/dev/null || return 0
  out=$("$py" - tests -p no:cacheprovider "$@" 2>&1 <<'PYEOF'
import sys
import pytest

class StopAfterParsing:
    @pytest.hookimpl(tryfirst=True)
    def pytest_cmdline_main(self, config):
        return 0

sys.exit(pytest.main(sys.argv[1:], plugins=[StopAfterParsing()]))
PYEOF
) || status=$?
  [ "$status" = 4 ] || return 0
  out=$(grep -m1 "error: " <<<"$out" | sed 's/^.*error: //') || return 0  # not a usage error
  case $out in
    "unrecognized arguments: "*) unknown_option "${out#unrecognized arguments: }" ;;
    *) echo "wrong pytest arguments: $out (bash $script_name --help says what it takes)" >&2; exit 2 ;;
  esac
}

# Run, not sourced: its own help.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  no_arguments "$@"
  echo "scripts/options.sh is sourced by the other scripts; bash scripts/options.sh --help says what it does" >&2
  exit 2
fi
