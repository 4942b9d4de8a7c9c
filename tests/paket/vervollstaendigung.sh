# Offers completions from a bash with bash-completion loaded, the way an
# operator's shell does. Sourced after lib.sh; needs $quelle (the source tree).

# complete LINE: the candidates bash would offer at the end of LINE, sorted,
# space-separated. Words are split at blanks; bash-completion joins
# "--opt=value" itself.
complete_line() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion || exit 3
    source "$1" || exit 3
    # compopt works only while bash itself runs a completion; here the
    # options it sets are noted instead.
    compopt() { printf "compopt %s\n" "$*" >&2; }
    line=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " || ${#COMP_WORDS[@]} -eq 0 ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _marloxctl marloxctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " " | sed "s/ $//"
  ' bash "$quelle/packaging/bash-completion/marloxctl" "$1" 2>"$tmp/complete.err"
}
