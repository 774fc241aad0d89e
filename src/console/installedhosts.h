// The hosts this session installed on, each with the service its last
// install placed there: what the bare remove acts on. An install that
// placed its service adds its host; a removal that succeeded takes it off.
// The pending removal's hosts and services are kept here too.
#pragma once

#include "inventory.h"

#include <QByteArray>
#include <QList>

struct ConsoleCommand;
struct Run;

class InstalledHosts
{
public:
    struct Host {
        Target target;
        QByteArray exe;
        QByteArray service;
    };

    // The hosts a removal acts on: the bare remove's, where this session
    // installed; a named one's, the service on exactly the hosts named.
    void BeginRemoval(const ConsoleCommand &command);
    const QList<Host> &Removing() const { return removing; }
    // The executable and service of the install now sent.
    void BeginInstall(const QByteArray &exe, const QByteArray &service);
    // What a service run's evidence says of the hosts.
    void NoteServiceRun(const Run &run);

private:
    QList<Host> installed;
    QList<Host> removing;
    QByteArray pendingExe;
    QByteArray pendingService;
};
