# Sourced first (from the checkout's root) by every script of scripts/ and by .ci/run, before they
# build or install anything: -h or --help prints the script's own header (its usage, what it runs,
# how long it may take) and exits 0; a wrong option is named ("unknown option: --x") with exit 2.
# Scripts that pass pytest arguments through have them checked at once: by pytest's own parser where
# the interpreter has pytest, else (a fresh clone, before the set-up installs it) by the list of
# pytest's, pytest-xdist's and Hypothesis's options in scripts/pytest-options.txt.
#   bash scripts/options.sh --help      # this text; the file is sourced, not run
#   Takes: no time (prints, builds nothing).

script_name=$(basename "$(dirname "$0")")/$(basename "$0")
options_list=$(dirname "${BASH_SOURCE[0]}")/pytest-options.txt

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

# pytest arguments that pass through: a wrong one is named now, before minutes of set-up and
# builds, by pytest's own parser (it parses them, loading tests/conftest.py, and stops before it
# collects anything), or by the list where the interpreter has no pytest (or is not there yet).
check_pytest_args() {  # python [pytest arguments]
  local py=$1 out status=0
  shift
  [ $# -gt 0 ] || return 0
  if ! "$py" -c "import pytest" 2>/dev/null; then
    check_listed_pytest_options "$@"
    return 0
  fi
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

# The options among pytest arguments, by the list: a long one whole or with "=value", short ones
# alone or run together (-xvs, -n4, -kiban); the value of one that takes a value is passed over, and
# everything after "--". pytest checks the values themselves when it runs.
check_listed_pytest_options() {
  local option value arg rest value_next=
  local -A takes=()
  while read -r option value; do
    case $option in ""|"#"*) continue ;; esac
    takes[$option]=${value:+value}
    takes[$option]=${takes[$option]:-flag}
  done < "$options_list"
  for arg; do
    if [ -n "$value_next" ]; then
      value_next=
      continue
    fi
    case $arg in
      --) return 0 ;;
      --*=*) [ "${takes[${arg%%=*}]:-}" = value ] || unknown_option "$arg" ;;
      --*)
        case ${takes[$arg]:-} in
          value) value_next=1 ;;
          flag) ;;
          *) unknown_option "$arg" ;;
        esac ;;
      -|-[0-9]*|[!-]*) ;;
      *)
        rest=${arg#-}
        while [ -n "$rest" ]; do
          case ${takes[-${rest:0:1}]:-} in
            value) [ ${#rest} -gt 1 ] || value_next=1; break ;;
            flag) rest=${rest:1} ;;
            *) unknown_option "$arg" ;;
          esac
        done ;;
    esac
  done
}

# Run, not sourced: its own help.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  no_arguments "$@"
  echo "scripts/options.sh is sourced by the other scripts; bash scripts/options.sh --help says what it does" >&2
  exit 2
fi
