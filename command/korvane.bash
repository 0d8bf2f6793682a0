# bash completion for korvane: its commands and options, FILE, and the sections and entries that
# FILE holds, as `korvane list` reports them. Installed as share/bash-completion/completions/korvane
# (loaded when korvane is first completed); sourcing this file works as well.
#
# A file's names are text that another user may have written, and they land on a line that is run,
# often as root. So a name is never put on the line as it is: what is added is `printf %q` of the
# rest of the name, outside any quote, which nothing on the line (expansion, history, globbing) can
# act on; a name that %q would spell as $'...' is not offered at all. The text the
# user typed stays as typed, and a word whose typed text the shell would expand is not completed.
# Reading, matching and quoting names runs in a child of the shell, bounded (1 second, 1 MiB of
# names) and stopped by Ctrl-C; the shell waits on it no longer than the bound.

# Splits the line up to the cursor into words as the shell will pass them: quotes and backslashes
# are undone, '=' and ':' do not split a word, and nothing is expanded or run. Sets _korvane_words
# (the last one is the word being completed, maybe empty), _korvane_quote (the quote that word ends
# inside, if any) and _korvane_literal (empty when that word holds something the shell would expand
# or give a meaning, so that its text here is not what the command would get). One byte is read at
# a time from a pipe, so the cost is linear in the line's length.
_korvane_split() {
  local LC_ALL=C c quote="" word="" started="" literal=1 escaped=""
  _korvane_words=()
  while IFS= read -r -n 1 -d '' c; do
    if [[ -n $escaped ]]; then
      escaped=""
      # Inside double quotes a backslash stays before anything but $ ` " \.
      [[ $quote == '"' && $c != [\$\`\"\\] ]] && word+="\\"
      word+=$c
    elif [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else word+=$c; fi
    elif [[ $c == "\\" ]]; then
      escaped=1
      started=1
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      else
        [[ $c == [\$\`!] ]] && literal=""
        word+=$c
      fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
      started=1
    elif [[ $c == [[:space:]] ]]; then
      [[ -n $started ]] && _korvane_words+=("$word")
      word="" started="" literal=1
    else
      # Unquoted, only these mean themselves wherever they stand in a word; bytes of other
      # scripts than ASCII do too.
      [[ $c == [[:alnum:]_.,:@%+=/-] || $c > $'\x7f' ]] || literal=""
      word+=$c
      started=1
    fi
  done < <(printf '%s' "$1")
  # A backslash left waiting for its character: whatever follows is not known yet.
  [[ -n $escaped ]] && literal=""
  _korvane_words+=("$word")
  _korvane_quote=$quote
  _korvane_literal=$literal
}

# Adds to COMPREPLY each of the names after the first two arguments that starts with $1, the word
# being completed as the command will get it; $2 is the part of the line readline replaces (the
# word as typed, after an opening quote or the last '=' or ':'). With -i first, letters of either
# case match, as section and entry names compare. Each reply is $2 followed by the rest of the
# name: in a quote the user left open and made only of characters that mean themselves there, as
# it is (readline closes the quote); else the quote is closed, the rest follows as `printf %q`
# spells it, and an empty pair of quotes ends the reply so that readline adds no quote of its own.
# So whatever the name holds, it is never inside a quote on the line.
_korvane_reply() {
  local fold=""
  [[ $1 == -i ]] && fold=1 && shift
  local cur=$1 typed=$2 name rest quoted key
  shift 2
  [[ -n $_korvane_literal ]] || return
  key=${cur,,}
  for name; do
    if [[ -n $fold ]]; then
      [[ ${name,,} == "$key"* ]] || continue
    else
      [[ $name == "$cur"* ]] || continue
    fi
    rest=${name:${#cur}}
    if [[ -z $rest ]]; then
      quoted=""
    elif [[ $rest != *[!a-zA-Z0-9_.,:@%+=/-]* ]]; then
      quoted=$rest # what %q would give, without its cost; in a quote, the same as in the next
    elif [[ -n $_korvane_quote && $rest != *[!a-zA-Z0-9\ _.,:@%+=/-]* ]]; then
      quoted=$rest
    else
      printf -v quoted '%q' "$rest"
      # A name that %q spells as $'...' (one holding a character that does not print, or, in some
      # versions of bash, any byte past ASCII) is left out: not every part of the shell (the
      # history expansion among them) reads that quoting alike.
      [[ $quoted == *"\$'"* ]] && continue
      if [[ -n $_korvane_quote ]]; then
        quoted=$_korvane_quote$quoted$_korvane_quote$_korvane_quote
        # A reply that starts with the quote takes the place of the user's opening one: so it
        # opens and closes that quote first.
        [[ -z $typed ]] && quoted=$_korvane_quote$quoted
      fi
    fi
    COMPREPLY+=("$typed$quoted")
  done
}

# Whether $1 is at most $2 bytes long.
_korvane_fits() {
  local LC_ALL=C
  ((${#1} <= $2))
}

# Writes, each followed by a NUL, the replies that _korvane_reply makes of the names that
# `korvane list FILE [SECTION]` prints, then a \1 that marks them complete. Runs in a child of the
# shell (see _korvane_ask): the lister is asked within a second (Ctrl-C ends it too), and nothing
# is written when its list fails, is cut, or passes 1 MiB. Only a regular file is asked (one it
# may not read fails the list): completing must never wait on standard input, a FIFO or a device.
_korvane_produce() {
  local program=$1 file=$2 cur=$3 typed=$4 limit=1048576 out status
  shift 4
  [[ $file == \~/* ]] && file=$HOME/${file#\~/}
  [[ -f $file ]] || return
  # In the foreground, so that the terminal's Ctrl-C reaches the command. A \1 and the lister's
  # status after what it printed tell a list that ended well from one that was cut or failed.
  out=$(timeout --foreground 1 "$program" list -- "$file" "$@" 2>/dev/null </dev/null |
    head -c $((limit + 1))
    printf '\1%s' "${PIPESTATUS[0]}")
  status=${out##*$'\1'}
  out=${out%$'\1'*}
  [[ $status == 0 && (-z $out || $out == *$'\n') ]] && _korvane_fits "$out" "$limit" || return
  local names=()
  [[ -n $out ]] && mapfile -t names <<<"${out%$'\n'}"
  COMPREPLY=()
  _korvane_reply -i "$cur" "$typed" "${names[@]}"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\0' "${COMPREPLY[@]}"
  printf '\1\0'
}

# Adds to COMPREPLY the replies _korvane_produce makes (its arguments), all of them or none: the
# whole of reading, matching and quoting the names runs in a child, which is given a second in
# all. The shell reads from it through `timeout cat` alone, so however long the lister is held
# (a read that stalls on a FUSE or NFS mount, or a lister that ignores signals), the shell waits no
# longer than that, and its own work is the one read of what the child wrote.
_korvane_ask() {
  command -v timeout >/dev/null || return # no bound: no names
  local replies=()
  mapfile -t -d '' replies < <(exec timeout --foreground 1 cat < <(_korvane_produce "$@"))
  ((${#replies[@]})) && [[ ${replies[-1]} == $'\1' ]] || return
  unset 'replies[-1]'
  COMPREPLY+=("${replies[@]}")
}

# FILE: the names that `compgen -f` gives for $1, each checked to be there, so that a name holding
# a line feed, which compgen's lines split, is left out rather than offered as pieces.
_korvane_files() {
  local cur=$1 name path
  while IFS= read -r name; do
    [[ $name == "$cur"* ]] || continue
    path=$name
    [[ $path == \~/* ]] && path=$HOME/${path#\~/}
    [[ -e $path || -L $path ]] && COMPREPLY+=("$name")
  done < <(compgen -f -- "$cur")
}

_korvane() {
  local line typed=${2-}
  COMPREPLY=()
  if [[ -n ${COMP_LINE:-} ]]; then
    line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
  else
    line="${COMP_WORDS[*]:0:COMP_CWORD+1}"
  fi
  _korvane_split "$line"
  local -a words=("${_korvane_words[@]}")
  local cword=$((${#words[@]} - 1)) cur=${words[-1]}
  local commands="get set delete list dump merge create-section delete-section help"
  # The korvane being completed is the one asked: the installed one, or a build's.
  local program=${words[0]}
  [[ $program == \~/* ]] && program=$HOME/${program#\~/}

  if ((cword == 1)); then
    # shellcheck disable=SC2086
    _korvane_reply "$cur" "$typed" $commands --help --version
    return
  fi
  local command=${words[1]}
  if [[ $command == help ]]; then
    # shellcheck disable=SC2086
    ((cword == 2)) && _korvane_reply "$cur" "$typed" $commands
    return
  fi
  case $command in
    get | set | delete | list | dump | merge | create-section | delete-section) ;;
    *) return ;;
  esac

  # The options come before FILE: the first operand, or '--', ends them.
  local i=2 ended="" operands=()
  while ((i < cword)); do
    if [[ -z $ended ]]; then
      case ${words[i]} in
        --) ended=1 ;;
        --default)
          ((i + 1 == cword)) && return # completing its VALUE: anything goes
          ((i++))
          ;;
        --format)
          if ((i + 1 == cword)); then
            _korvane_reply "$cur" "$typed" ini json sh lines
            return
          fi
          ((i++))
          ;;
        -?*) ;;
        *) ended=1 operands+=("${words[i]}") ;;
      esac
    else
      operands+=("${words[i]}")
    fi
    ((i++))
  done

  case ${#operands[@]} in
    0)
      if [[ -z $ended && $command == dump && $cur == --format=* ]]; then
        _korvane_reply "$cur" "$typed" --format=ini --format=json --format=sh --format=lines
      elif [[ -z $ended && $cur == -* ]]; then
        case $command in
          get) _korvane_reply "$cur" "$typed" --default --help -- ;;
          set) _korvane_reply "$cur" "$typed" --existing --help -- ;;
          dump) _korvane_reply "$cur" "$typed" --format --format= --json --help -- ;;
          *) _korvane_reply "$cur" "$typed" --help -- ;;
        esac
      else
        compopt -o filenames 2>/dev/null
        _korvane_files "$cur"
      fi
      ;;
    1)
      if [[ $command == merge ]]; then
        # FRAGMENT: another file
        _korvane_files "$cur"
        return
      fi
      _korvane_ask "$program" "${operands[0]}" "$cur" "$typed"
      ;;
    2)
      if [[ $command == get || $command == set || $command == delete ]]; then
        _korvane_ask "$program" "${operands[0]}" "$cur" "$typed" "${operands[1]}"
      fi
      ;;
  esac
}

complete -F _korvane korvane
