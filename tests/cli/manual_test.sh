#!/usr/bin/env bash
# The manual page renders (man -l, else groff) without a warning, and documents every command and
# option that `korvane --help` lists.
#   manual_test.sh PAGE KORVANE
set -euo pipefail
page=$1 korvane=$2

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
fi
if command -v man >/dev/null; then
  text=$(MANWIDTH=200 man --no-hyphenation --no-justification -l "$page" 2>&1) ||
    fail "man -l $page: $text"
elif command -v groff >/dev/null; then
  text=$(groff -man -Tutf8 -rLL=200n -P-cbou "$page")
else
  echo "neither man nor groff is installed (Debian package groff-base): skipped"
  exit 77
fi
# Rendered text may use a Unicode hyphen or minus for '-'.
text=$(printf '%s\n' "$text" | sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g')

help=$("$korvane" --help)
commands=$(printf '%s\n' "$help" | awk '/^Commands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }')
options=$(printf '%s\n' "$help" | grep -oE -- '--[a-z]+' | sort -u)
if [ -z "$commands" ] || [ -z "$options" ]; then fail "no commands or options in korvane --help"; fi
for command in $commands; do
  grep -q "^ *korvane $command " <<<"$text" || fail "the page's synopsis lacks korvane $command"
done
for option in $options; do
  grep -q -- "$option" <<<"$text" || fail "the page does not document $option"
done
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
  grep -q "^$heading" <<<"$text" || fail "the page has no $heading section"
done
echo "manual page: renders, documents $(wc -w <<<"$commands") commands and $(wc -w <<<"$options") options"
