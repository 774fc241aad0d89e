// The fuzzer's caller link: no socket. Replies go into a list that the
// fuzzer compares with what the protocol gives each line, under the rules of
// the real link (nothing for an empty reply, a missing line feed added).
#include "Common/procbase.h"

#include "fuzzrecorder.h"

CProcBase::CProcBase()
    : QObject(nullptr)
{
    ready = true;
}

CProcBase::~CProcBase() = default;

void CProcBase::CreateCallerSocket(const QString &, const QString &)
{
}

void CProcBase::WriteToCaller(const QString &reply)
{
    if (reply.isEmpty())
        return;
    QByteArray line = reply.toUtf8();
    if (!line.endsWith('\n'))
        line += '\n';
    FuzzRecorder::instance().replies.push_back(line);
}

bool CProcBase::IsOfflineMode()
{
    return false;
}

void CProcBase::CallerSocketConnected()
{
    CallerSocketReady();
}

void CProcBase::CallerSocketError(QAbstractSocket::SocketError)
{
}
