#!/usr/bin/env bash
# The bash completion's replies: COMP_LINE and COMP_POINT set, the word readline replaces given, and
# COMPREPLY checked. completion_shell_test.py drives it through readline in an interactive bash.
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
[Ge*x]
[Ge$x]
[Ge!x]
[Tab	here]
[Esc[2J]
[Q]
say "x"=1
EOF
# Names that hold a line feed, each line of them the name of no file: offered whole or not at all.
touch apple.txt $'cfg.ini\ncfg.ini' $'apt\nget' $'apq\nfifo.ini'
mkfifo fifo.ini
# A korvane that notes each time it is asked: the completion runs the one typed.
printf '#!/bin/sh\necho "$@" >>asked\nexec "%s" "$@"\n' "$korvane" >spy
chmod +x spy

# shellcheck source=/dev/null
source "$completion"
# The command as typed: the completion asks that very korvane for the names.
PATH=$(dirname "$korvane"):$PATH

failures=0
# expect LINE TYPED '|' REPLY...: completes LINE (the cursor at its end), TYPED being the part of it
# that readline replaces (after an opening quote or the last '=' or ':'), and compares the replies.
expect() {
  local line=$1 typed=$2 replies=()
  shift 3
  replies=("$@")
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _korvane korvane "$typed" ""
  # Readline shows the replies sorted; files come in the folder's order.
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "${replies[@]}" | sort)
  if [ "$got" != "$want" ]; then
    got="${COMPREPLY[*]-}"
    echo "FAILED: '$line': expected [${replies[*]-}], got [${got:0:300}]"
    failures=$((failures + 1))
  fi
}

expect "korvane " "" '|' \
  get set delete list dump merge create-section delete-section help --help --version
expect "korvane de" de '|' delete delete-section
expect "korvane help l" l '|' list
expect "korvane get -" - '|' --default --help --
expect "korvane dump -" - '|' --format --format= --json --help --
expect "korvane dump --format=" "" '|' ini json sh lines
expect "korvane dump --format=l" l '|' lines
expect "korvane dump --format " "" '|' ini json sh lines
expect "korvane dump --format sh app.ini W" W '|' 'Window\ Settings'
expect "korvane set --e" --e '|' --existing
expect "korvane merge app.ini ap" ap '|' app.ini apple.txt
expect "korvane list -" - '|' --help --
expect "korvane get ap" ap '|' app.ini apple.txt
expect "korvane get cf" cf '|'
# Sections of FILE, quoted for the shell, and after ':' only the part readline replaces.
expect "korvane get app.ini " "" '|' General 'Window\ Settings' Host:1 \
  "Price\\ \\\$5\\ \\'each\\'" 'Say\ \"hi\"' "It\\'s" 'Ge\*x' 'Ge\$x' 'Ge\!x' Q
# A name that does not print whole (%q would write it as $'...') is left out.
expect "korvane get app.ini Ta" Ta '|'
expect "korvane get app.ini Es" Es '|'
expect "korvane list app.ini W" W '|' 'Window\ Settings'
expect "korvane dump app.ini W" W '|' 'Window\ Settings'
expect "korvane get app.ini Host:" "" '|' 1
# Entries of SECTION, however it was quoted, with options and '--' before FILE; names match in
# either case, as the library compares them, and what was typed stays as typed.
expect "korvane get app.ini Window\\ Settings W" W '|' Width 'Wide\ Mode'
expect "korvane set app.ini 'Window Settings' Wi" Wi '|' Width 'Wide\ Mode'
expect "korvane get --default=0 app.ini Host:1 " "" '|' port
expect "korvane get --default 0 -- app.ini general t" t '|' title
expect "korvane list app.ini win" win '|' 'window\ Settings'
# Inside a quote the user opened, readline replaces what follows the quote and closes it itself: a
# rest of plain characters goes inside it; any other rest follows the quote closed, as %q spells
# it, and an empty pair of quotes ends it.
expect "korvane get app.ini \"Window S" "Window S" '|' 'Window Settings'
expect "korvane get app.ini Window\" S" " S" '|' ' Settings'
expect "korvane get app.ini \"Pr" Pr '|' "Pr\"ice\\ \\\$5\\ \\'each\\'\"\""
expect "korvane get app.ini 'Pr" Pr '|' "Pr'ice\\ \\\$5\\ \\'each\\'''"
expect "korvane get app.ini \"Host:" Host: '|' 'Host:1'
expect "korvane get app.ini \"Say" Say '|' 'Say"\ \"hi\"""'
expect "korvane get app.ini 'It" It '|' "It'\\'s''"
expect "korvane get app.ini 'Window Settings' 'W" W '|' Width 'Wide Mode'
# Right after the quote, a reply that closes it opens it again first.
expect "korvane get app.ini Q '" "" '|' "''say\\ \\\"x\\\"''"
# Nothing to offer: the value of --default, the VALUE of set, a missing FILE, standard input
# (never read while completing), and a word that the shell would expand.
expect "korvane get --default " "" '|'
expect "korvane set app.ini General Title " "" '|'
expect "korvane get missing.ini " "" '|'
expect "korvane list - " "" '|'
# Ge*x, Ge$x and Ge!x would be offered were such a word taken literally.
expect "korvane get app.ini Ge*" 'Ge*' '|'
expect "korvane get app.ini \"Ge\$" 'Ge$' '|'
expect "korvane get app.ini \"Ge!" 'Ge!' '|'
expect "korvane get app.ini Ge\\" 'Ge\' '|'
expect "korvane get app.ini Ge\\*" 'Ge\*' '|' 'Ge\*x'
expect "korvane get app.ini 'Ge\$" 'Ge$' '|' 'Ge$x'
# Only a regular file is asked for its names: never a FIFO, standard input or a folder.
for file in fifo.ini - .; do
  expect "./spy get $file " "" '|'
done
if [ -e asked ]; then
  echo "FAILED: the completion asked korvane $(cat asked)"
  failures=$((failures + 1))
fi
expect "./spy get app.ini Wi" Wi '|' 'Window\ Settings'
# A list that is not known whole offers nothing: its lister failed, it passed 1 MiB though the
# lister ended well, its last line was cut, or the replies were cut on their way to the shell.
printf '#!/bin/sh\necho Gen-partial\nexit 1\n' >failing
# 1 MiB and a byte, all of it read before the lister ends well.
printf '#!/bin/sh\nseq -f "Gen%%097.0f" 10381\nprintf "Gen%%092d\\n" 0\n' >oversized
printf '#!/bin/sh\nprintf Gen-cut\n' >unended
mkdir cut-bin
printf '#!/bin/sh\nexec head -c 12\n' >cut-bin/cat
chmod +x failing oversized unended cut-bin/cat
for lister in failing oversized unended; do
  expect "./$lister get app.ini Ge" Ge '|'
done
PATH=$PWD/cut-bin:$PATH expect "korvane get app.ini " "" '|'
if [ ! -s asked ]; then
  echo "FAILED: the completion did not ask the korvane typed"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
