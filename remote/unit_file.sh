# shellcheck shell=bash
# The systemd unit file of an installed service (sourced by Varnholt.sh).
# Every word of its command line is written so that systemd passes it to the
# service exactly as given: nothing is globbed, expanded or split.

# One command-line word for a unit file: in double quotes, with backslash and
# double quote escaped, control characters as \xNN, and "%" and "$" doubled,
# since systemd expands specifiers ("%h") and variables ("$HOME") even inside
# quotes.
unit_quote_word() {
  local LC_ALL=C
  local word=$1 quoted='' char index
  for ((index = 0; index < ${#word}; index++)); do
    char=${word:index:1}
    case $char in
      \\ | '"') quoted+="\\$char" ;;
      '%') quoted+='%%' ;;
      '$') quoted+='$$' ;;
      [[:cntrl:]]) printf -v char '\\x%02x' "'$char"; quoted+=$char ;;
      *) quoted+=$char ;;
    esac
  done
  printf '"%s"' "$quoted"
}

# unit_file_text NAME DIRECTORY EXECUTABLE [ARG...]: the unit file of the
# service NAME whose files are in DIRECTORY.
unit_file_text() {
  local name=$1 directory=$2 word command
  shift 2
  command=$(unit_quote_word "$1")
  shift
  for word in "$@"; do
    command+=" $(unit_quote_word "$word")"
  done
  cat <<UNIT
[Unit]
Description=$name (installed by the TARVO suite)
After=network.target

[Service]
Type=simple
WorkingDirectory=$directory
ExecStart=$command
Restart=on-failure

[Install]
WantedBy=multi-user.target
UNIT
}
