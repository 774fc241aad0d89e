// The real remote scripts in a fake parent's working directory, with the
// settings that keep a test's runs to itself: its own state directory (and
// so its own known-hosts file and locks), its own temporary directory, no
// ~/.ssh/config.
#pragma once

#include <QStringList>

class FakeParent;

// Copies the scripts the build placed beside Kestrid into the parent's
// working directory and sets KESTRID_STATE_DIR, TMPDIR, KESTRID_SSH_CONFIG
// and a short KESTRID_CONNECT_TIMEOUT in its environment. False when a
// script could not be copied. XDG_RUNTIME_DIR is unset, so the agent's
// master connections live under the state directory (state/run/).
bool PlaceRealScripts(FakeParent &parent);

// The control sockets of the agent's master connections (one per
// user@host:port) under the parent's state directory.
QStringList MasterSockets(const FakeParent &parent);
// The processes whose command line names the parent's state directory's
// connections (the masters, "ssh: SOCKET [mux]", and their watcher).
QStringList ConnectionProcesses(const FakeParent &parent);
