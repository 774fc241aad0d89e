// The script runner that every command family shares: starting a script run
// with its environment entries and completion slot, releasing its child once
// it has ended, and the relays that copy a child's output lines into the
// trace. Every slot acts on the child that signalled it, so runs that overlap
// never disturb each other; a child is released once it has ended and its
// last complete line has been relayed.
#include "scout.h"

#include "Common/ulktrace.h"
#include "scriptprocess.h"

namespace {

const char kTraceStdout[] = "Kestrid.sh stdout [%1]";
const char kTraceStderr[] = "Kestrid.sh stderr [%1]";

// Complete lines only: an unfinished last line stays in the child's buffer.
void relayLines(QProcess *child, QProcess::ProcessChannel channel, const char *format)
{
    if (!child)
        return;
    child->setReadChannel(channel);
    while (child->canReadLine()) {
        QString line = QString::fromUtf8(child->readLine());
        line.remove(QLatin1Char('\n'));
        ULK_TRACE(QString::fromLatin1(format).arg(line));
    }
}

} // namespace

bool CScout::StartScriptRun(const QString &program, const QStringList &entries,
                            RunFinishedSlot finished)
{
    auto *child = new ScriptProcess;
    scriptProcess = child;
    connect(child, &QProcess::finished, this, finished);
    connect(child, &QProcess::readyReadStandardOutput, this, &CScout::ReadScoutServiceStdout);
    connect(child, &QProcess::readyReadStandardError, this, &CScout::ReadScoutServiceStdErr);
    if (child->StartScript(program, entries))
        return true;
    delete child;
    return false;
}

void CScout::ReleaseRun()
{
    sender()->deleteLater();
}

void CScout::ReadScoutServiceStdout()
{
    relayLines(qobject_cast<QProcess *>(sender()), QProcess::StandardOutput, kTraceStdout);
}

void CScout::ReadScoutServiceStdErr()
{
    relayLines(qobject_cast<QProcess *>(sender()), QProcess::StandardError, kTraceStderr);
}
