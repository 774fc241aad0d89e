// The real remote scripts in a fake parent's working directory, with the
// settings that keep a test's runs to itself: its own state directory (and
// so its own known-hosts file and locks), its own temporary directory, no
// ~/.ssh/config.
#pragma once

class FakeParent;

// Copies the scripts the build placed beside Kestrid into the parent's
// working directory and sets KESTRID_STATE_DIR, TMPDIR, KESTRID_SSH_CONFIG
// and a short KESTRID_CONNECT_TIMEOUT in its environment. False when a
// script could not be copied.
bool PlaceRealScripts(FakeParent &parent);
