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
// The same for KESTRID_RESULT_DIR, where the discovery results land: made,
// made canonical and checked exactly as the output directory, so that no
// other user can replace a result before the console reads it.
QString PrepareResultDirectory(QString *dir);

// The directory of one host's agent, hosts/NAME in the output directory
// (NAME one name, USER@HOST), made one level at a time from the output
// directory's descriptor once it was checked again: each level this
// user's and owner-only, none a link. Its path, or empty with `*refusal`
// saying why.
QString MakeHostDirectory(const QString &outputDir, const QByteArray &name, QString *refusal);

// At most `limit` bytes of the file at `path` (a canonical directory and
// a name), read by descriptor: the directory checked as the output
// directory is, the file opened from it without following a link, and
// taken only when it is a regular file of this user's that no one else
// may write to. Gives why it is refused (with `*missing` when there is no
// such file), or empty.
QString ReadTrustedFile(const QString &path, qint64 limit, QByteArray *bytes, bool *missing);

// The session's private directory (owner-only, removed with the object)
// in $XDG_RUNTIME_DIR/kestrid when that is this user's alone, else in the
// state directory's run/, where the agent's connection masters live too.
// Null, with `*refusal` saying why, when neither can be trusted.
std::unique_ptr<QTemporaryDir> MakePrivateDirectory(QString *refusal);
