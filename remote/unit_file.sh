# shellcheck shell=bash
# The systemd unit file of an installed service (sourced by Varnholt.sh).
# Every word of its command line is written so that systemd passes it to the
# service exactly as given: nothing is globbed, expanded or split.

# unit_quote_word VARIABLE WORD: into VARIABLE one command-line word for a
# unit file: in double quotes, with backslash and double quote escaped,
# control characters as \xNN, and "%" and "$" doubled, since systemd
# expands specifiers ("%h") and variables ("$HOME") even inside quotes. No
# subshell.
unit_quote_word() {
  local LC_ALL=C
  # Its own names are not the caller's VARIABLE.
  local uq_word=$2 uq_quoted='' uq_char uq_index
  # Without control characters, four substitutions do what the loop does
  # a character at a time (about 130 commands for a path).
  if [[ $uq_word != *[[:cntrl:]]* ]]; then
    uq_word=${uq_word//\\/\\\\}
    uq_word=${uq_word//\"/\\\"}
    uq_word=${uq_word//%/%%}
    printf -v "$1" '"%s"' "${uq_word//\$/\$\$}"
    return 0
  fi
  for ((uq_index = 0; uq_index < ${#uq_word}; uq_index++)); do
    uq_char=${uq_word:uq_index:1}
    case $uq_char in
      \\ | '"') uq_quoted+="\\$uq_char" ;;
      '%') uq_quoted+='%%' ;;
      '$') uq_quoted+='$$' ;;
      [[:cntrl:]]) printf -v uq_char '\\x%02x' "'$uq_char"; uq_quoted+=$uq_char ;;
      *) uq_quoted+=$uq_char ;;
    esac
  done
  printf -v "$1" '"%s"' "$uq_quoted"
}

# unit_file_text VARIABLE NAME DIRECTORY EXECUTABLE [ARG...]: into VARIABLE
# the unit file of the service NAME whose files are in DIRECTORY. No
# process.
unit_file_text() {
  local into=$1 name=$2 directory=$3 word command one text
  shift 3
  unit_quote_word command "$1"
  shift
  for word in "$@"; do
    unit_quote_word one "$word"
    command+=" $one"
  done
  printf -v text '%s\n' "[Unit]" "Description=$name (installed by the TARVO suite)" "After=network.target" "" \
    "[Service]" "Type=simple" "WorkingDirectory=$directory" "ExecStart=$command" "Restart=on-failure" "" \
    "[Install]" "WantedBy=multi-user.target"
  printf -v "$into" '%s' "${text%$'\n'}"
}
