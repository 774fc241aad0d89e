// Asking the operator for an unknown host's key.
#include "hostkeyask.h"

#include "lineinput.h"
#include "privatedirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace {

const char kKnownHostsName[] = "/known_hosts";
const char kStateSuffix[] = "/tarvo";
const char kNoTerminal[] = "--host-keys ask: no terminal to ask on for the key of %1; record it first "
                           "(remote/README.md, \"First contact\") or use --host-keys strict or accept-new";
const char kThroughJump[] = "--host-keys ask: %1 is reached through the jump host %2, whose path ssh-keyscan "
                            "cannot take; record its key first";
const char kNoKey[] = "--host-keys ask: no host key of %1 could be fetched (ssh-keyscan: %2)";
const char kUnknown[] = "the host key of %1 is not recorded in %2; it offers:";
const char kFingerprint[] = "  %1";
const char kQuestion[] = "Record this key of %1 and connect?";
const char kNotAccepted[] = "--host-keys ask: the key of %1 was not accepted; nothing sent";
const char kNotRecorded[] = "--host-keys ask: cannot record the key in %1: %2";
const char kRecorded[] = "recorded the key of %1 in %2";
constexpr int kScanSeconds = 5;
constexpr int kProcessMs = 15000;
constexpr int kMaxScanBytes = 64 * 1024;

// What a program gave on its standard output; empty when it failed.
QByteArray runProgram(const QString &program, const QStringList &arguments, const QByteArray &input, int *status,
                      QByteArray *errors = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    *status = -1;
    if (!process.waitForStarted())
        return QByteArray();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(kProcessMs)) {
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    *status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (errors)
        *errors = process.readAllStandardError().left(kMaxScanBytes);
    return process.readAllStandardOutput().left(kMaxScanBytes);
}

// A line of another program's output, for the terminal: one line, no
// control characters.
QString printable(const QByteArray &text)
{
    QString shown;
    for (const QChar c : QString::fromUtf8(text.trimmed()))
        shown += c.isPrint() ? c : QChar(u'?');
    return shown;
}

} // namespace

HostKeyAsk::HostKeyAsk(const ConsoleSettings &settings)
{
    file = settings.knownHosts;
    if (file.isEmpty()) {
        // As remote/transport.sh takes it.
        QString state = qEnvironmentVariable("KESTRID_STATE_DIR");
        if (state.isEmpty())
            state = StateHome() + QLatin1String(kStateSuffix);
        file = QDir().absoluteFilePath(state + QLatin1String(kKnownHostsName));
    }
    if (settings.userKnownHosts)
        readOnly << QDir::homePath() + QLatin1String("/.ssh/known_hosts");
}

QByteArray HostKeyAsk::KnownHostsName(const Target &target)
{
    if (target.port.isEmpty())
        return target.address;
    return '[' + target.address + "]:" + target.port;
}

QList<QByteArray> HostKeyAsk::KeyLines(const QByteArray &scanned, const QByteArray &name)
{
    static const QRegularExpression form(QStringLiteral(
        "^(ssh-ed25519|ecdsa-sha2-nistp(256|384|521)|ssh-rsa|sk-ssh-ed25519@openssh\\.com|"
        "sk-ecdsa-sha2-nistp256@openssh\\.com) [A-Za-z0-9+/]+={0,2}$"));
    QList<QByteArray> lines;
    for (const QByteArray &raw : scanned.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(name + ' '))
            continue;
        const QByteArray key = line.mid(name.size() + 1);
        if (form.match(QString::fromLatin1(key)).hasMatch())
            lines << name + ' ' + key;
    }
    return lines;
}

bool HostKeyAsk::Known(const QByteArray &name) const
{
    for (const QString &path : QStringList{file} + readOnly) {
        if (!QFileInfo::exists(path))
            continue;
        int status = -1;
        runProgram(QStringLiteral("ssh-keygen"), {QStringLiteral("-F"), QString::fromUtf8(name), QStringLiteral("-f"), path},
                   QByteArray(), &status);
        if (status == 0)
            return true;
    }
    return false;
}

QString HostKeyAsk::Check(const QList<Target> &targets, const std::function<void(const QString &)> &note)
{
    for (const Target &target : targets) {
        const QByteArray name = KnownHostsName(target);
        if (target.IsThisMachine() || checked.contains(name))
            continue;
        if (!Known(name)) {
            const QString problem = Ask(target, note);
            if (!problem.isEmpty())
                return problem;
        }
        checked.insert(name);
    }
    return QString();
}

QString HostKeyAsk::Ask(const Target &target, const std::function<void(const QString &)> &note)
{
    const QByteArray name = KnownHostsName(target);
    const QString shown = QString::fromUtf8(name);
    if (!target.proxyJump.isEmpty())
        return QString::fromLatin1(kThroughJump).arg(shown, QString::fromUtf8(target.proxyJump));
    if (!isatty(STDIN_FILENO))
        return QString::fromLatin1(kNoTerminal).arg(shown);
    int status = -1;
    QByteArray errors;
    // The address as ssh reaches it; "--" keeps it a host.
    const QByteArray scanned = runProgram(
        QStringLiteral("ssh-keyscan"),
        {QStringLiteral("-T"), QString::number(kScanSeconds), QStringLiteral("-p"),
         target.port.isEmpty() ? QStringLiteral("22") : QString::fromUtf8(target.port), QStringLiteral("--"),
         QString::fromUtf8(target.address)},
        QByteArray(), &status, &errors);
    // ssh-keyscan names the host as the known-hosts file does.
    const QList<QByteArray> keys = KeyLines(scanned, name);
    if (keys.isEmpty())
        return QString::fromLatin1(kNoKey).arg(shown, printable(errors.split('\n').value(0)));
    const QByteArray joined = keys.join('\n') + '\n';
    const QByteArray fingerprints = runProgram(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"),
                                                                               QStringLiteral("-")},
                                               joined, &status);
    QStringList lines = {QString::fromLatin1(kUnknown).arg(shown, file)};
    for (const QByteArray &line : fingerprints.trimmed().split('\n'))
        lines << QString::fromLatin1(kFingerprint).arg(printable(line));
    note(lines.join(QLatin1Char('\n')));
    if (!ConfirmOnTerminal(QString::fromLatin1(kQuestion).arg(shown)))
        return QString::fromLatin1(kNotAccepted).arg(shown);
    const QString directory = QFileInfo(file).absolutePath();
    if (!QFileInfo::exists(directory) && QDir().mkpath(directory))
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile known(file);
    if (!known.open(QIODevice::WriteOnly | QIODevice::Append)
        || !known.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || known.write(joined) != joined.size())
        return QString::fromLatin1(kNotRecorded).arg(file, known.errorString());
    note(QString::fromLatin1(kRecorded).arg(shown, file));
    return QString();
}
