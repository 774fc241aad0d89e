// The scripts' settings (remote/README.md) that the console's options
// stand for, given to every agent it starts:
//   --host-keys strict (and ask, where the console records the key first)
//                        KESTRID_STRICT_HOST_KEYS=yes
//   --known-hosts FILE   KESTRID_KNOWN_HOSTS=FILE
//   --user-known-hosts   KESTRID_READ_KNOWN_HOSTS=~/.ssh/known_hosts (blank-separated
//                        known-hosts files ssh reads too, never writes)
//   -vvv                 KESTRID_SSH_LOG_LEVEL=DEBUG1 (ssh -v; its messages go to the trace)
#pragma once

#include "options.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

QList<QPair<QString, QString>> ScriptSettings(const ConsoleSettings &settings);
// What -v shows of them, one line each.
QStringList DescribeScriptSettings(const QList<QPair<QString, QString>> &entries, const QString &sshConfig);
