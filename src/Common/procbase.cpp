// Caller link: making the connection, writing replies, ending on link errors.
#include "procbase.h"

#include "Common/buildsettings.h"
#include "socketpeer.h"
#include "ulktrace.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char kOfflineMarkerFile[] = "/Administ.pwl";
const char kOfflineHost[] = "127.0.0.1";
const char kOnlineHost[] = "localhost";
const char kMaskedLaunchCode[] = "***";

const char kTraceCreate[] = "CProcBase::CreateCallerSocket( '%1', '%2' )";
const char kTraceConnecting[] = "CreateCallerSocket connecting to [%1]";
const char kTraceOfflineMarker[] = "In Offline Mode";
const char kTraceOfflineAnswer[] = "In Offline Mode [%1]";
const char kTraceWriteFailed[] = "Could not write to caller socket";
const char kTraceSocketError[] = "Received caller socket error: ";
const char kTraceForeignParent[] =
    "Caller link refused: the parent's end [%1]:%2 belongs to uid %3, neither this user (uid %4) nor root";
const char kTraceParentNotLive[] =
    "Caller link refused: the parent's end [%1]:%2 is no open, established connection, so it has no owner";
const char kTraceParentNotAccepted[] =
    "Caller link refused: the parent's end [%1]:%2 was not accepted within %3 s, so it has no owner yet";
const char kTraceOwnerUnknown[] =
    "Caller link refused: the kernel could not be asked who owns the parent's end [%1]:%2";

// The exit status when the parent's end of the link belongs to another user
// or to no one (closed, a listener only, not accepted in time, or the kernel
// could not be asked): before any command is read. Distinct from the usage
// text's 1 and the missing launch code's 2.
constexpr int kForeignParentStatus = 3;

// The kernel has completed the connection before the parent takes it from
// its listener's queue; until then its end belongs to no one. The wait for
// it starts short (the parent is usually there at once) and is bounded.
constexpr std::chrono::microseconds kFirstAcceptPause{50};
constexpr std::chrono::microseconds kLongestAcceptPause{5000};
constexpr std::chrono::seconds kAcceptBound{10};

QString socketErrorName(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("Connection Refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("Host Not Found");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("Socket Read");
    default:
        return QStringLiteral("Unknown");
    }
}

// A decimal number from 0 to 65535, or 0.
quint16 parsePort(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    return ok && port <= 65535 ? quint16(port) : 0;
}

} // namespace

CProcBase::CProcBase()
    : QObject(nullptr)
{
    childProcess = new QProcess();
    connect(childProcess, &QProcess::readyReadStandardOutput, this, &CProcBase::ClientOutput);
    connect(childProcess, &QProcess::readyReadStandardError, this, &CProcBase::ClientError);
    connect(childProcess, &QProcess::finished, this, &CProcBase::ClientExit);
    ready = true;
}

// The socket and the child process have no parent; the orderly stop
// releases them, or they live until the process ends.
CProcBase::~CProcBase() = default;

void CProcBase::CreateCallerSocket(const QString &port, const QString &host)
{
    // A parent may pass the launch code in the port's place; it is never
    // traced as it is.
    const QString shownPort = port == QLatin1String(KESTRID_LAUNCH_CODE)
                                  ? QString::fromLatin1(kMaskedLaunchCode)
                                  : port;
    ULK_TRACE(QString::fromLatin1(kTraceCreate).arg(shownPort, host));

    if (port.isEmpty()) {
        QTimer::singleShot(0, this, &CProcBase::CallerSocketConnected);
        return;
    }

    callerSocket = new QTcpSocket();
    connect(callerSocket, &QTcpSocket::connected, this, &CProcBase::CallerSocketConnected);
    connect(callerSocket, &QTcpSocket::errorOccurred, this, &CProcBase::CallerSocketError);

    QString chosenHost = host;
    if (host.isEmpty())
        chosenHost = QString::fromLatin1(IsOfflineMode() ? kOfflineHost : kOnlineHost);
    ULK_TRACE(QString::fromLatin1(kTraceConnecting).arg(chosenHost));

    // A name is looked up here, at once (the toolkit keeps the answer), so
    // that the connection starts now as it does for an address: the lookup
    // the socket would start itself answers only in the event loop, after
    // the rest of construction (the chmod's shell alone takes milliseconds).
    // The socket still tries the name's addresses in the toolkit's order.
    if (QHostAddress address; !address.setAddress(chosenHost))
        QHostInfo::fromName(chosenHost);
    callerSocket->connectToHost(chosenHost, parsePort(port), QIODevice::ReadWrite);
}

bool CProcBase::IsOfflineMode()
{
    const char *value = getenv(KESTRID_OFFLINE_VARIABLE);
    ULK_TRACE(QStringLiteral(KESTRID_OFFLINE_VARIABLE " [%1]").arg(QString::fromUtf8(value ? value : "")));

    if (!value && QFile::exists(QString::fromLatin1(kOfflineMarkerFile))) {
        ULK_TRACE(kTraceOfflineMarker);
        return true;
    }
    const bool offline = value && QByteArray(value).endsWith("yes");
    ULK_TRACE(QString::fromLatin1(kTraceOfflineAnswer).arg(offline ? 1 : 0));
    return offline;
}

void CProcBase::RefuseForeignParent()
{
    const int link = int(callerSocket->socketDescriptor());
    const auto deadline = std::chrono::steady_clock::now() + kAcceptBound;
    PeerOwner owner = FindPeerOwner(link);
    for (auto pause = kFirstAcceptPause;
         owner.outcome == PeerOwner::Outcome::NotAccepted && std::chrono::steady_clock::now() < deadline;
         pause = std::min(pause * 2, kLongestAcceptPause)) {
        std::this_thread::sleep_for(pause);
        owner = FindPeerOwner(link);
    }
    const uid_t self = geteuid();
    if (owner.outcome == PeerOwner::Outcome::Owned && (owner.uid == self || owner.uid == 0))
        return;
    const QString shown = callerSocket->peerAddress().toString();
    const quint16 peerPort = callerSocket->peerPort();
    switch (owner.outcome) {
    case PeerOwner::Outcome::Owned:
        ULK_TRACE(QString::fromLatin1(kTraceForeignParent)
                      .arg(shown)
                      .arg(peerPort)
                      .arg(qulonglong(owner.uid))
                      .arg(qulonglong(self)));
        break;
    case PeerOwner::Outcome::NotAccepted:
        ULK_TRACE(QString::fromLatin1(kTraceParentNotAccepted).arg(shown).arg(peerPort).arg(kAcceptBound.count()));
        break;
    case PeerOwner::Outcome::NotLive:
        ULK_TRACE(QString::fromLatin1(kTraceParentNotLive).arg(shown).arg(peerPort));
        break;
    case PeerOwner::Outcome::Unknown:
        ULK_TRACE(QString::fromLatin1(kTraceOwnerUnknown).arg(shown).arg(peerPort));
        break;
    }
    exit(kForeignParentStatus);
}

void CProcBase::CallerSocketConnected()
{
    if (callerSocket) {
        // Another user's listener gets no command read and no reply.
        RefuseForeignParent();
        // No reply may wait behind Nagle's algorithm and a delayed
        // acknowledgement. The option needs the connected socket: set any
        // earlier, it is dropped.
        callerSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(callerSocket, &QTcpSocket::readyRead, this, &CProcBase::CallerSocketInputArrived);
    }
    CallerSocketReady();
}

void CProcBase::WriteToCaller(const QString &reply)
{
    if (reply.isEmpty())
        return;
    if (!callerSocket) {
        const QByteArray bytes = reply.toUtf8();
        fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        fflush(stdout);
        return;
    }
    if (callerSocket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray line = reply.toUtf8();
    if (!line.endsWith('\n'))
        line += '\n';
    // While nothing waits in the socket's buffer the line goes straight to
    // the descriptor: the buffered path arms and disarms the write notifier
    // for every reply, two wake-ups of the event loop a line. Whatever does
    // not leave at once (a full send buffer, an error) takes that path.
    qsizetype sent = 0;
    if (callerSocket->bytesToWrite() == 0) {
        const ssize_t written = send(int(callerSocket->socketDescriptor()), line.constData(),
                                     size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = written > 0 ? qsizetype(written) : 0;
    }
    if (sent == line.size())
        return;
    if (callerSocket->write(line.constData() + sent, line.size() - sent) == -1)
        ULK_TRACE(kTraceWriteFailed);
    callerSocket->flush();
}

void CProcBase::CallerSocketError(QAbstractSocket::SocketError error)
{
    ULK_TRACE(QString::fromLatin1(kTraceSocketError) + socketErrorName(error));
    QCoreApplication::exit(0);
}
