# bash completion for korvane: its commands and options, FILE, and the sections and entries that
# FILE holds, as `korvane list` reports them. Installed as share/bash-completion/completions/korvane
# (loaded when korvane is first completed); sourcing this file works as well.

# Splits the line up to the cursor into words as the shell will pass them: quotes and backslashes
# are undone, '=' and ':' do not split a word, and nothing is expanded or run. Sets _korvane_words
# (the last one is the word being completed, maybe empty) and _korvane_typed (that word as typed);
# when that word ends inside a quote, _korvane_quote is the quote and _korvane_quoted_from how much
# of the word came before it.
_korvane_split() {
  local line=$1 i c quote="" word="" typed="" started="" from=0
  _korvane_words=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      typed+=$c
      if [[ $c == "$quote" ]]; then
        quote=""
      elif [[ $quote == '"' && $c == "\\" && $((i + 1)) -lt ${#line} ]]; then
        ((i++))
        word+=${line:i:1}
        typed+=${line:i:1}
      else
        word+=$c
      fi
    elif [[ $c == "\\" ]]; then
      ((i++))
      word+=${line:i:1}
      typed+="\\${line:i:1}"
      started=1
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
      from=${#word}
      typed+=$c
      started=1
    elif [[ $c == [[:space:]] ]]; then
      [[ -n $started ]] && _korvane_words+=("$word")
      word="" typed="" started=""
    else
      word+=$c
      typed+=$c
      started=1
    fi
  done
  _korvane_words+=("$word")
  _korvane_typed=$typed
  _korvane_quote=$quote
  _korvane_quoted_from=$from
}

# Adds to COMPREPLY each of the names after $1 that starts with $1, quoted for the shell; with -i
# first, letters of either case match, as section and entry names compare. Readline replaces only
# the part of the word after its last '=' or ':' (when COMP_WORDBREAKS holds them), so that much of
# the front is cut. In a quote left open, readline replaces what follows the quote and closes it
# itself: the reply is the rest of the name as that quote spells it.
_korvane_reply() {
  local fold="" breaks="" rest=$_korvane_typed name quoted cut i c
  [[ $1 == -i ]] && fold=1 && shift
  local cur=$1
  shift
  [[ ${COMP_WORDBREAKS-} == *=* ]] && breaks+="="
  [[ ${COMP_WORDBREAKS-} == *:* ]] && breaks+=":"
  [[ -n $breaks ]] && rest=${rest##*["$breaks"]}
  cut=$((${#_korvane_typed} - ${#rest}))
  for name; do
    if [[ -n $fold ]]; then
      [[ ${name,,} == "${cur,,}"* ]] || continue
    else
      [[ $name == "$cur"* ]] || continue
    fi
    if [[ -n $_korvane_quote ]]; then
      # Character by character: what a pattern replacement does with '\' and '&' differs between
      # versions of bash.
      quoted=""
      for ((i = _korvane_quoted_from; i < ${#name}; i++)); do
        c=${name:i:1}
        if [[ $_korvane_quote == "'" ]]; then
          [[ $c == "'" ]] && c="'\\''"
        else
          [[ $c == [\"\$\`\\] ]] && c="\\$c"
        fi
        quoted+=$c
      done
      # Readline takes a reply that ends in the quote as closing it: close it for readline.
      [[ $quoted == *"$_korvane_quote" ]] && quoted+=$_korvane_quote
    else
      printf -v quoted '%q' "$name"
      [[ ${quoted:0:cut} == "${_korvane_typed:0:cut}" ]] && quoted=${quoted:cut}
    fi
    COMPREPLY+=("$quoted")
  done
}

# The names that `korvane list FILE [SECTION]` prints, one per array element. Only a regular file
# that can be read is asked: completing must never wait on standard input, a FIFO or a device.
_korvane_names() {
  local program=$1 file=$2
  shift 2
  [[ $file == \~/* ]] && file=$HOME/${file#\~/}
  [[ $file != - && -f $file && -r $file ]] || return
  mapfile -t _korvane_found < <("$program" list -- "$file" "$@" 2>/dev/null)
}

_korvane() {
  local line
  COMPREPLY=()
  if [[ -n ${COMP_LINE:-} ]]; then
    line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
  else
    line="${COMP_WORDS[*]:0:COMP_CWORD+1}"
  fi
  _korvane_split "$line"
  local -a words=("${_korvane_words[@]}")
  local cword=$((${#words[@]} - 1)) cur=${words[-1]}
  local commands="get set delete list create-section delete-section help"
  # The korvane being completed is the one asked: the installed one, or a build's.
  local program=${words[0]}
  [[ $program == \~/* ]] && program=$HOME/${program#\~/}

  if ((cword == 1)); then
    # shellcheck disable=SC2086
    _korvane_reply "$cur" $commands --help --version
    return
  fi
  local command=${words[1]}
  if [[ $command == help ]]; then
    # shellcheck disable=SC2086
    ((cword == 2)) && _korvane_reply "$cur" $commands
    return
  fi
  case $command in
    get | set | delete | list | create-section | delete-section) ;;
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
        -?*) ;;
        *) ended=1 operands+=("${words[i]}") ;;
      esac
    else
      operands+=("${words[i]}")
    fi
    ((i++))
  done

  local _korvane_found=()
  case ${#operands[@]} in
    0)
      if [[ -z $ended && $cur == -* ]]; then
        if [[ $command == get ]]; then
          _korvane_reply "$cur" --default --help --
        else
          _korvane_reply "$cur" --help --
        fi
      else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      ;;
    1)
      _korvane_names "$program" "${operands[0]}"
      _korvane_reply -i "$cur" "${_korvane_found[@]}"
      ;;
    2)
      if [[ $command == get || $command == set || $command == delete ]]; then
        _korvane_names "$program" "${operands[0]}" "${operands[1]}"
        _korvane_reply -i "$cur" "${_korvane_found[@]}"
      fi
      ;;
  esac
}

complete -F _korvane korvane
