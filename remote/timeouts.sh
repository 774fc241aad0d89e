# The time bounds of a run, in seconds (sourced by transport.sh, never run):
# their one home. The console's constants are generated from the "readonly
# NAME=NUMBER" lines below (src/console/CMakeLists.txt), so what it shows as
# a run's limit is what the scripts bound; keep those lines in that form.
#
# A connection attempt (ssh's ConnectTimeout), unless KESTRID_CONNECT_TIMEOUT.
readonly TRANSPORT_DEFAULT_CONNECT_TIMEOUT=10
# A run's remote command, unless KESTRID_COMMAND_TIMEOUT.
readonly TRANSPORT_DEFAULT_COMMAND_TIMEOUT=120
# How long a run waits for another run's lock on its target, unless KESTRID_LOCK_WAIT.
readonly TRANSPORT_DEFAULT_LOCK_WAIT=900
# A login is bounded by this many connection attempts (the master's, a
# jump's, the session's own).
readonly TRANSPORT_LOGIN_CONNECTS=3

# transport_bound NAME CONNECT [COMMAND]: into the variable NAME the bound of
# a login whose attempts are bounded by CONNECT, and of the COMMAND after it:
# a single session's whole run is transport_bound NAME connect command.
transport_bound() {
  printf -v "$1" %d "$((TRANSPORT_LOGIN_CONNECTS * $2 + ${3:-0}))"
}
