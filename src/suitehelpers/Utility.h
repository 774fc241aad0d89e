// The suite's shared utilities: copying files into directories, removing and
// creating directory trees, spelled-out durations, the current user's name
// for logging, Windows folder variables in paths, IP-address and date-time
// texts. No state between calls; problems come back as a false or empty
// result and, where noted, as a trace line. Nothing here throws.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// Copies `source` (not open) into `destination` under its own file name,
// destination permissions and times as creation gives them. True when the
// copy was made, or was not needed because the destination already is the
// source file; false when a file fails to open or the copy falls short.
bool CopyFileToDir(QFile &source, const QDir &destination);
// Removes the directory with everything below it, depth first; symbolic links
// are removed as links. Hidden entries and special files are left, so their
// directory stays and the result is false. What was removed stays removed.
bool RemoveDirTree(const QDir &dir);
// Creates every missing directory along the path, one level at a time.
// Everything up to the first colon is a drive prefix that must exist.
// True when the directory exists at the end.
bool MakeDirPath(const QDir &dir);
// "2 Hours, 2 Minutes, 2 Seconds"; the unit texts pass through translation.
QString FormatDuration(quint32 seconds);
// The name of the effective user, traced; empty on failure.
QString GetCurrentUserId();
// Expands %systemroot%, %systemdrive%, %programfiles(x86)% and
// %programfiles% (any case, in this order), turns "/" into "\", drops one
// trailing "\" and lower-cases the whole path.
void ExpandWindowsPath(QString &path, const QString &systemRoot, const QString &systemDrive,
                       const QString &programFilesX86, const QString &programFiles);
bool IsIPAddress(const QString &text);
// The canonical text of the address; empty when the text is no address.
QString NormalizeIPAddress(const QString &text);
// ISO 8601 ("2011-02-23T11:36:48") from the textual date-time form; a text
// that already looks like ISO ("-" at positions 4 and 7) and an empty text are
// returned unchanged, an unparsable one gives an empty text.
QString NormalizeDateTime(const QString &text);
