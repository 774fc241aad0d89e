// The directories the console hands its agent, and why it may trust them:
// the output directory (the agent's trace, the discovery results) and the
// session's private directory (the status records, the ssh configuration
// for the inventory's ports). Another user who could change either could
// plant a record, a configuration that runs a command, or a link the trace
// would follow, so each is refused unless no one but this user (and root)
// can change it or any directory on its way.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// $XDG_STATE_HOME when it is absolute, else ~/.local/state.
QString StateHome();
// Where the output goes without -o: <state home>/tarvo/kestrid-out.
QString DefaultOutputDirectory();

// Makes `*dir` if missing (owner-only) and turns it into its canonical
// path; gives why it is refused, or empty when it is trusted.
QString PrepareOutputDirectory(QString *dir);

// The session's private directory (owner-only, removed with the object)
// in $XDG_RUNTIME_DIR/kestrid when that is this user's alone, else in the
// state directory's run/, where the agent's connection masters live too.
// Null, with `*refusal` saying why, when neither can be trusted.
std::unique_ptr<QTemporaryDir> MakePrivateDirectory(QString *refusal);
