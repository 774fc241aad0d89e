// How a session launches its agents: the main agent's launch (each host
// agent's is a copy), with the word that stands for the agent user's own
// keys in a password field, and the ssh configuration of the console's
// own through which the targets' ports, keys and jump hosts reach ssh.
#pragma once

#include "agentlink.h"
#include "inventory.h"
#include "options.h"

#include <QByteArray>

class SshConfigFile;

// A new random word for the password field of the agent user's own keys.
QByteArray RandomKeysWord();
// The main agent's launch; `sshConfig` is created in the private directory
// (and left out of the launch when it cannot be).
AgentLaunch SessionLaunch(const ConsoleSettings &settings, const Inventory &inventory, const QByteArray &keysWord,
                          SshConfigFile *sshConfig);
