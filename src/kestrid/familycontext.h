// What a command family reaches, and no more: the way to answer the parent,
// its script runs, the one target record with the RemoteService list, and
// the output directory that describing a target copies into the record.
#pragma once

#include "Common/procbase.h"
#include "Common/ulktrace.h"
#include "familyruns.h"
#include "remoteservice.h"

#include <QList>
#include <QString>

// The replies to the parent, through the caller link.
class ReplySink
{
public:
    explicit ReplySink(CProcBase &link) : link(link) {}

    void Send(const QString &reply) const { link.WriteToCaller(reply); }
    // Writes `text` to the trace and sends it as the reply. The trace line
    // names the caller's place, as ULK_TRACE there would.
    void TraceAndSend(const QString &text, const char *file = __builtin_FILE(),
                      int line = __builtin_LINE()) const
    {
        __UlkDbgTraceLine(file, line, text);
        link.WriteToCaller(text);
    }

private:
    CProcBase &link;
};

struct FamilyContext
{
    ReplySink reply;
    FamilyRuns runs;
    // The one record; the list holds it once per describing request (a
    // discovery, an install, a host-information answer) and never shrinks.
    RemoteService &remoteService;
    QList<RemoteService *> &remoteServiceList;
    const QString &outputDir;
};
