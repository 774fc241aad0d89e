// The shared utility unit: files and directories, durations, the user name,
// Windows paths, address and date-time texts.
#include "Utility.h"

#include "Common/ulktrace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kSourceOpenFailed[] = "ERROR: Unable to open original file for copy";
const char kDestinationOpenFailed[] = "ERROR: Unable to open destination file for copy";
const char kCurrentUserId[] = "Current Userid: %1";
const char kUserIdUnknown[] = "Could not retrieve current user id for logging";

const char kTranslationContext[] = "QWidget";
const char kOneHour[] = QT_TRANSLATE_NOOP("QWidget", "1 Hour, ");
const char kHours[] = QT_TRANSLATE_NOOP("QWidget", "%1 Hours, ");
const char kOneMinute[] = QT_TRANSLATE_NOOP("QWidget", "1 Minute, ");
const char kMinutes[] = QT_TRANSLATE_NOOP("QWidget", "%1 Minutes, ");
const char kOneSecond[] = QT_TRANSLATE_NOOP("QWidget", "1 Second");
const char kSeconds[] = QT_TRANSLATE_NOOP("QWidget", "%1 Seconds");

const char kSystemRoot[] = "%systemroot%";
const char kSystemDrive[] = "%systemdrive%";
const char kProgramFilesX86[] = "%programfiles(x86)%";
const char kProgramFiles[] = "%programfiles%";

constexpr qint64 kCopyBlock = 10000;
constexpr quint32 kSecondsPerHour = 3600;
constexpr quint32 kSecondsPerMinute = 60;
constexpr qsizetype kIsoMinLength = 8;
constexpr qsizetype kIsoYearDash = 4;
constexpr qsizetype kIsoMonthDash = 7;

// True when both paths name one existing file, however reached: through a
// symbolic link, a bind mount or a hard link. Truncating such a destination
// would empty the source.
bool sameFile(const QString &first, const QString &second)
{
    struct stat a {};
    struct stat b {};
    return ::stat(QFile::encodeName(first).constData(), &a) == 0
           && ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev
           && a.st_ino == b.st_ino;
}

QString translated(const char *text)
{
    return QCoreApplication::translate(kTranslationContext, text);
}

// "1 Hour, " for one, "%1 Hours, " for more, nothing for none.
QString countPart(quint32 count, const char *one, const char *many)
{
    if (count == 0)
        return QString();
    return count == 1 ? translated(one) : translated(many).arg(count);
}

bool isIpAddress(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol
           || address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

bool CopyFileToDir(QFile &source, const QDir &destination)
{
    const QString target = destination.filePath(QFileInfo(source.fileName()).fileName());
    if (sameFile(source.fileName(), target))
        return true;
    if (!source.open(QIODevice::ReadOnly)) {
        ULK_TRACE(kSourceOpenFailed);
        return false;
    }
    // Unbuffered, so that every write reports what really reached the file.
    QFile copy(target);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        ULK_TRACE(kDestinationOpenFailed);
        source.close();
        return false;
    }
    char block[kCopyBlock];
    bool complete = true;
    for (;;) {
        const qint64 read = source.read(block, kCopyBlock);
        if (read <= 0) {
            complete = read == 0;
            break;
        }
        if (copy.write(block, read) != read) {
            complete = false;
            break;
        }
    }
    source.close();
    copy.close();
    return complete;
}

bool RemoveDirTree(const QDir &dir)
{
    // System brings in dangling links; devices, sockets and pipes are skipped.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if ((entry.isSymLink() || entry.isFile()) && !QFile::remove(entry.filePath()))
            return false;
    }
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink() && entry.isDir() && !RemoveDirTree(QDir(entry.filePath())))
            return false;
    }
    return QDir().rmdir(dir.canonicalPath());
}

bool MakeDirPath(const QDir &dir)
{
    QString rest = dir.absolutePath().trimmed();
    QString built;
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        built = rest.left(colon + 1).trimmed();
        rest = rest.mid(colon + 1).trimmed();
        if (rest.startsWith(QLatin1Char('/'))) {
            built += QLatin1Char('/');
            rest = rest.mid(1).trimmed();
        }
        if (!QFileInfo(built).isDir())
            return false;
    }
    while (!rest.isEmpty()) {
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        const qsizetype end = slash < 0 ? rest.size() : slash + 1;
        built += rest.left(end).trimmed();
        rest = rest.mid(end).trimmed();
        const QFileInfo step(built);
        if (step.exists() ? !step.isDir() : !QDir().mkdir(built))
            return false;
    }
    return QFileInfo(dir.canonicalPath().trimmed()).isDir();
}

QString FormatDuration(quint32 seconds)
{
    quint32 hours = 0;
    quint32 minutes = 0;
    if (seconds > kSecondsPerHour) {
        hours = seconds / kSecondsPerHour;
        seconds %= kSecondsPerHour;
    }
    if (seconds > kSecondsPerMinute) {
        minutes = seconds / kSecondsPerMinute;
        seconds %= kSecondsPerMinute;
    }
    const QString secondsPart =
        seconds == 1 ? translated(kOneSecond) : translated(kSeconds).arg(seconds);
    return countPart(hours, kOneHour, kHours) + countPart(minutes, kOneMinute, kMinutes)
           + secondsPart;
}

// The user database, not `whoami` into a file: no shell and no fixed name in
// a world-writable directory that a link could redirect.
QString GetCurrentUserId()
{
    const passwd *entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_name) {
        ULK_TRACE(kUserIdUnknown);
        return QString();
    }
    const QString name = QString::fromUtf8(entry->pw_name);
    ULK_TRACE(QString::fromLatin1(kCurrentUserId).arg(name));
    return name;
}

void ExpandWindowsPath(QString &path, const QString &systemRoot, const QString &systemDrive,
                       const QString &programFilesX86, const QString &programFiles)
{
    // One after another: a text put in by one step is open to the later ones.
    path.replace(QLatin1String(kSystemRoot), systemRoot, Qt::CaseInsensitive);
    path.replace(QLatin1String(kSystemDrive), systemDrive, Qt::CaseInsensitive);
    path.replace(QLatin1String(kProgramFilesX86), programFilesX86, Qt::CaseInsensitive);
    path.replace(QLatin1String(kProgramFiles), programFiles, Qt::CaseInsensitive);
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    path = path.toLower();
}

bool IsIPAddress(const QString &text)
{
    return isIpAddress(QHostAddress(text));
}

QString NormalizeIPAddress(const QString &text)
{
    const QHostAddress address(text);
    return isIpAddress(address) ? address.toString() : QString();
}

QString NormalizeDateTime(const QString &text)
{
    if (text.isEmpty())
        return text;
    if (text.size() >= kIsoMinLength && text.at(kIsoYearDash) == QLatin1Char('-')
        && text.at(kIsoMonthDash) == QLatin1Char('-'))
        return text;
    return QDateTime::fromString(text, Qt::TextDate).toString(Qt::ISODate);
}
