// The fake parent of the black-box tests.
#include "fakeparent.h"

#include "tracetexts.h"

#include "Common/buildsettings.h"
#include "Common/protocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>

FakeParent::FakeParent()
{
    environment.insert(QStringLiteral("HOME"), QDir::homePath());
    server.listen(QHostAddress::LocalHost);
}

FakeParent::~FakeParent()
{
    if (agent.state() != QProcess::NotRunning) {
        agent.kill();
        agent.waitForFinished(5000);
    }
}

void FakeParent::launch(const QStringList &arguments)
{
    QStringList given = arguments;
    if (given.isEmpty())
        given = {QStringLiteral(KESTRID_LAUNCH_CODE), dir(), QString::number(port())};
    agent.setWorkingDirectory(dir());
    agent.setProcessEnvironment(environment);
    agent.start(QStringLiteral(KESTRID_BINARY), given);
    agent.waitForStarted(10000);
}

bool FakeParent::start()
{
    launch();
    return acceptConnection();
}

bool FakeParent::acceptConnection(int timeoutMs)
{
    if (!server.waitForNewConnection(timeoutMs))
        return false;
    QTcpSocket *accepted = server.nextPendingConnection();
    if (!accepted)
        return false;
    accepted->setParent(nullptr);
    link.reset(accepted);
    return true;
}

void FakeParent::send(const QByteArray &bytes)
{
    if (!link)
        return;
    link->write(bytes);
    link->waitForBytesWritten(5000);
}

QByteArray FakeParent::readLine(int timeoutMs)
{
    if (!link)
        return QByteArray();
    const QDeadlineTimer deadline(timeoutMs);
    while (!link->canReadLine()) {
        if (deadline.hasExpired() || link->state() != QAbstractSocket::ConnectedState)
            break;
        link->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return link->canReadLine() ? link->readLine() : QByteArray();
}

QByteArrayList FakeParent::readLinesSorted(int count, int timeoutMs)
{
    QByteArrayList lines;
    for (int i = 0; i < count; ++i)
        lines << readLine(timeoutMs);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool FakeParent::silentFor(int ms)
{
    if (!link)
        return true;
    if (link->bytesAvailable() > 0)
        return false;
    link->waitForReadyRead(ms);
    return link->bytesAvailable() == 0;
}

bool FakeParent::stop(int timeoutMs)
{
    send("i stop\n");
    return readLine(timeoutMs) == "i stop 0\n" && waitForExit(timeoutMs) == 0;
}

int FakeParent::waitForExit(int timeoutMs)
{
    if (agent.state() != QProcess::NotRunning && !agent.waitForFinished(timeoutMs))
        return -1;
    return agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -1;
}

QByteArray FakeParent::trace() const
{
    return file(QString::fromLatin1(Protocol::kTraceFileName));
}

namespace {
QList<QByteArray> environmentBlock(const QByteArray &bytes)
{
    QList<QByteArray> entries = bytes.split('\0');
    if (!entries.isEmpty() && entries.last().isEmpty())
        entries.removeLast();
    return entries;
}
} // namespace

QList<QByteArray> FakeParent::environmentFile(const QString &name) const
{
    return environmentBlock(file(name));
}

QByteArray FakeParent::expectedBlock(const QByteArrayList &entries) const
{
    return (agentEnvironment() + entries).join('\0');
}

QList<QByteArray> FakeParent::agentEnvironment() const
{
    QFile block(QStringLiteral("/proc/%1/environ").arg(agent.processId()));
    return block.open(QIODevice::ReadOnly) ? environmentBlock(block.readAll()) : QList<QByteArray>();
}

QByteArrayList EntryList(const RunEntries::Entries &entries)
{
    QByteArrayList list;
    for (const std::string &entry : entries)
        list << QByteArray::fromStdString(entry);
    return list;
}

bool traceHas(const FakeParent &parent, const QByteArray &text)
{
    return TraceMessages(parent.trace()).contains(text);
}

int traceCount(const FakeParent &parent, const QByteArray &prefix)
{
    const QByteArrayList messages = TraceMessages(parent.trace());
    return int(std::count_if(messages.begin(), messages.end(),
                             [&](const QByteArray &message) { return message.startsWith(prefix); }));
}
