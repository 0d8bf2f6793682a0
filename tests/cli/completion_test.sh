#!/usr/bin/env bash
# The bash completion as the shell drives it: COMP_WORDS split as readline splits them (at '=' and
# ':' too), COMP_CWORD, COMP_LINE and COMP_POINT set, and COMPREPLY checked.
#   completion_test.sh COMPLETION KORVANE
set -uo pipefail
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
korvane=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

cat >app.ini <<'EOF'
[General]
Title=Untitled
[Window Settings]
Width=1024
Wide Mode=on
[Host:1]
port=80
[Price $5 'each']
[Say "hi"]
[It's]
EOF
touch apple.txt

# shellcheck source=/dev/null
source "$completion"
# The command as typed: the completion asks that very korvane for the names.
PATH=$(dirname "$korvane"):$PATH

failures=0
# expect LINE WORD... '|' REPLY...: completes LINE (the cursor at its end), given the words
# readline made of it, and compares the replies in order.
expect() {
  local line=$1 words=() replies=()
  shift
  while [ "$1" != '|' ]; do
    words+=("$1")
    shift
  done
  shift
  replies=("$@")
  COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _korvane "${words[0]}" "${words[-1]}" "${words[-2]:-}"
  # Readline shows the replies sorted; files come in the folder's order.
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "${replies[@]}" | sort)
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line': expected [${replies[*]-}], got [${COMPREPLY[*]-}]"
    failures=$((failures + 1))
  fi
}

expect "korvane " korvane "" '|' \
  get set delete list create-section delete-section help --help --version
expect "korvane de" korvane de '|' delete delete-section
expect "korvane help l" korvane help l '|' list
expect "korvane get -" korvane get - '|' --default --help --
expect "korvane list -" korvane list - '|' --help --
expect "korvane get ap" korvane get ap '|' app.ini apple.txt
# Sections of FILE, quoted for the shell, and after ':' only the part readline replaces.
expect "korvane get app.ini " korvane get app.ini "" '|' General 'Window\ Settings' Host:1 \
  "Price\\ \\\$5\\ \\'each\\'" 'Say\ \"hi\"' "It\\'s"
expect "korvane list app.ini W" korvane list app.ini W '|' 'Window\ Settings'
expect "korvane get app.ini Host:" korvane get app.ini Host : '|' 1
# Entries of SECTION, however it was quoted, with options and '--' before FILE; names match in
# either case, as the library compares them.
expect "korvane get app.ini Window\\ Settings W" korvane get app.ini "Window\\ Settings" W '|' \
  Width 'Wide\ Mode'
expect "korvane set app.ini 'Window Settings' Wi" korvane set app.ini "'Window Settings'" Wi '|' \
  Width 'Wide\ Mode'
expect "korvane get --default=0 app.ini Host:1 " \
  korvane get --default = 0 app.ini Host : 1 "" '|' port
expect "korvane get --default 0 -- app.ini general t" \
  korvane get --default 0 -- app.ini general t '|' Title
expect "korvane list app.ini win" korvane list app.ini win '|' 'Window\ Settings'
# Inside a quote the user opened, readline replaces what follows the quote and closes it itself:
# the rest of the name as that quote spells it, with no cut at ':'.
expect "korvane get app.ini \"Window S" korvane get app.ini '"Window S' '|' 'Window Settings'
expect "korvane get app.ini Window\" S" korvane get app.ini 'Window" S' '|' ' Settings'
expect "korvane get app.ini \"Pr" korvane get app.ini '"Pr' '|' "Price \\\$5 'each'"
expect "korvane get app.ini 'Pr" korvane get app.ini "'Pr" '|' "Price \$5 '\\''each'\\'''"
expect "korvane get app.ini \"Host:" korvane get app.ini '"Host:' '|' 'Host:1'
expect "korvane get app.ini \"Say" korvane get app.ini '"Say' '|' 'Say \"hi\""'
expect "korvane get app.ini 'It" korvane get app.ini "'It" '|' "It'\\''s"
expect "korvane get app.ini 'Window Settings' 'W" korvane get app.ini "'Window Settings'" "'W" '|' \
  Width 'Wide Mode'
# Nothing to offer: the value of --default, the VALUE of set, a missing FILE, and standard input
# (never read while completing).
expect "korvane get --default " korvane get --default "" '|'
expect "korvane set app.ini General Title " korvane set app.ini General Title "" '|'
expect "korvane get missing.ini " korvane get missing.ini "" '|'
expect "korvane list - " korvane list - "" '|'

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
