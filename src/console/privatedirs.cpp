// The directories the console trusts. A directory is checked by walking its
// canonical path from the root one name at a time through descriptors
// (openat, no link followed), so each check is of the very directory the
// walk then enters: no rename between a check and a lookup can slip another
// one in. Every directory on the way must be root's or this user's, and
// only its owner may write to it unless it is sticky (as /tmp); the
// directory itself must be this user's and owner-writable only.
#include "privatedirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kSuiteDir[] = "/tarvo";
const char kOutputDir[] = "/kestrid-out";
const char kStateHomeVariable[] = "XDG_STATE_HOME";
const char kDefaultStateHome[] = "/.local/state";
const char kStateDirVariable[] = "KESTRID_STATE_DIR";
const char kRuntimeVariable[] = "XDG_RUNTIME_DIR";
const char kRuntimeSubdir[] = "/kestrid";
const char kStateRunSubdir[] = "/run";
const char kPrivatePattern[] = "/console.XXXXXX";

const char kOutput[] = "the output directory %1";
const char kResult[] = "the result directory %1";
const char kDirectory[] = "the directory %1";
const char kHostsDir[] = "hosts";
const char kState[] = "the state directory %1";
const char kPrivateParent[] = "the private directories' parent %1";
const char kCannotCreate[] = "cannot create %1: %2";
const char kNotOwn[] = "%1 belongs to another user (uid %2): refused";
const char kOpen[] =
    "%1 may be written by other users (mode %2): refused; make it owner-only (chmod 700) "
    "once you have checked what it holds";
const char kOnTheWay[] = "%1 lies in %2, which another user may change (owner uid %3, mode %4): refused";
const char kChanged[] = "%1 changed while it was checked (%2): refused";
const char kNoPrivate[] = "cannot create a private directory in %1: %2";
const char kBadHostName[] = "refused the host directory name '%1': one name, not . or ..";
const char kNotRegular[] = "%1 is not a regular file: refused";
const char kTooLarge[] = "%1 is larger than %2 bytes: refused";

constexpr mode_t kOwnerOnly = 0700;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

QString octal(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// A descriptor closed however the walk ends.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    void Replace(int next)
    {
        close(fd);
        fd = next;
    }
    int Release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

// Why the directory at the canonical path `path` is not trusted; empty
// when it is. `what` names it ("the output directory %1"). A trusted
// one's descriptor is left in `*kept` when it is given.
QString distrust(const QByteArray &path, const char *what, int *kept = nullptr)
{
    const QString named = QString::fromLatin1(what).arg(QFile::decodeName(path));
    const auto changed = [&named] { return QString::fromLatin1(kChanged).arg(named, errorText(errno)); };
    Descriptor dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return changed();
    QByteArray walked = "/";
    const uid_t self = geteuid();
    for (const QByteArray &name : path.split('/')) {
        if (name.isEmpty())
            continue;
        struct stat status {};
        if (fstat(dir.fd, &status) != 0)
            return changed();
        const bool trustedOwner = status.st_uid == 0 || status.st_uid == self;
        if (!trustedOwner || ((status.st_mode & kOthersWrite) && !(status.st_mode & S_ISVTX)))
            return QString::fromLatin1(kOnTheWay)
                .arg(named, QFile::decodeName(walked))
                .arg(status.st_uid)
                .arg(octal(status.st_mode));
        const int next = openat(dir.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return changed();
        dir.Replace(next);
        walked += (walked.endsWith('/') ? "" : "/") + name;
    }
    struct stat status {};
    if (fstat(dir.fd, &status) != 0)
        return changed();
    if (status.st_uid != self)
        return QString::fromLatin1(kNotOwn).arg(named).arg(status.st_uid);
    if (status.st_mode & kOthersWrite)
        return QString::fromLatin1(kOpen).arg(named, octal(status.st_mode));
    if (kept)
        *kept = dir.Release();
    return QString();
}

// The entry `name` of the directory `parent` as a directory of this
// user's, made owner-only when missing and narrowed to owner-only when
// it was there; never through a link. Its descriptor, or -1 with errno
// set.
int ownSubdirectory(int parent, const char *name)
{
    if (mkdirat(parent, name, kOwnerOnly) != 0 && errno != EEXIST)
        return -1;
    Descriptor dir(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (dir.fd < 0 || fstat(dir.fd, &status) != 0)
        return -1;
    if (status.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    if ((status.st_mode & 07777) != kOwnerOnly && fchmod(dir.fd, kOwnerOnly) != 0)
        return -1;
    return dir.Release();
}

// mkdir -p, each new directory owner-only; false with errno set.
bool makePath(const QByteArray &path)
{
    for (qsizetype at = path.indexOf('/', 1);; at = path.indexOf('/', at + 1)) {
        const QByteArray prefix = at < 0 ? path : path.left(at);
        if (mkdir(prefix.constData(), kOwnerOnly) != 0 && errno != EEXIST)
            return false;
        if (at < 0)
            return true;
    }
}

// Makes `*dir` (an absolute path) if missing, canonical, then checked.
QString prepare(QString *dir, const char *what)
{
    const QByteArray path = QFile::encodeName(*dir);
    const QString named = QString::fromLatin1(what).arg(*dir);
    const auto cannot = [&named](int error) { return QString::fromLatin1(kCannotCreate).arg(named, errorText(error)); };
    struct stat status {};
    if (!makePath(path) || stat(path.constData(), &status) != 0)
        return cannot(errno);
    if (!S_ISDIR(status.st_mode))
        return cannot(ENOTDIR);
    char *real = realpath(path.constData(), nullptr);
    if (!real)
        return cannot(errno);
    const QByteArray canonical(real);
    free(real);
    *dir = QFile::decodeName(canonical);
    return distrust(canonical, what);
}

// The scripts' state directory, as they choose it.
QString stateDirectory()
{
    const QString given = qEnvironmentVariable(kStateDirVariable);
    return QDir::cleanPath(QDir().absoluteFilePath(given.isEmpty() ? StateHome() + QLatin1String(kSuiteDir) : given));
}

// $XDG_RUNTIME_DIR/kestrid, or empty when $XDG_RUNTIME_DIR is missing (it
// is the system's to make) or not this user's alone.
QString runtimeBase()
{
    QString runtime = qEnvironmentVariable(kRuntimeVariable);
    if (!QDir::isAbsolutePath(runtime) || !QFileInfo(runtime).isDir())
        return QString();
    QString base = runtime + QLatin1String(kRuntimeSubdir);
    if (!prepare(&runtime, kPrivateParent).isEmpty() || !prepare(&base, kPrivateParent).isEmpty())
        return QString();
    return base;
}

} // namespace

QString StateHome()
{
    const QString given = qEnvironmentVariable(kStateHomeVariable);
    if (QDir::isAbsolutePath(given))
        return given;
    return QDir::homePath() + QLatin1String(kDefaultStateHome);
}

QString DefaultOutputDirectory()
{
    return StateHome() + QLatin1String(kSuiteDir) + QLatin1String(kOutputDir);
}

QString PrepareOutputDirectory(QString *dir)
{
    return prepare(dir, kOutput);
}

QString PrepareResultDirectory(QString *dir)
{
    return prepare(dir, kResult);
}

QString MakeHostDirectory(const QString &outputDir, const QByteArray &name, QString *refusal)
{
    if (name.isEmpty() || name.contains('/') || name.contains('\0') || name == "." || name == "..") {
        *refusal = QString::fromLatin1(kBadHostName).arg(QString::fromUtf8(name));
        return QString();
    }
    int kept = -1;
    *refusal = distrust(QFile::encodeName(outputDir), kOutput, &kept);
    if (!refusal->isEmpty())
        return QString();
    Descriptor output(kept);
    const QString path = outputDir + QLatin1Char('/') + QLatin1String(kHostsDir);
    Descriptor hosts(ownSubdirectory(output.fd, kHostsDir));
    if (hosts.fd < 0) {
        *refusal = QString::fromLatin1(kCannotCreate).arg(path, errorText(errno));
        return QString();
    }
    const QString own = path + QLatin1Char('/') + QFile::decodeName(name);
    Descriptor host(ownSubdirectory(hosts.fd, name.constData()));
    if (host.fd < 0) {
        *refusal = QString::fromLatin1(kCannotCreate).arg(own, errorText(errno));
        return QString();
    }
    return own;
}

QString ReadTrustedFile(const QString &path, qint64 limit, QByteArray *bytes, bool *missing)
{
    *missing = false;
    const QFileInfo info(path);
    int kept = -1;
    const QString refusal = distrust(QFile::encodeName(info.path()), kDirectory, &kept);
    if (!refusal.isEmpty())
        return refusal;
    Descriptor dir(kept);
    // Not blocking on a pipe planted in its place; no link followed.
    Descriptor file(openat(dir.fd, QFile::encodeName(info.fileName()).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0) {
        *missing = errno == ENOENT;
        return errorText(errno);
    }
    if (!S_ISREG(status.st_mode))
        return QString::fromLatin1(kNotRegular).arg(path);
    if (status.st_uid != geteuid())
        return QString::fromLatin1(kNotOwn).arg(path).arg(status.st_uid);
    if (status.st_mode & kOthersWrite)
        return QString::fromLatin1(kOpen).arg(path, octal(status.st_mode));
    if (status.st_size > limit)
        return QString::fromLatin1(kTooLarge).arg(path).arg(limit);
    QFile reader;
    if (!reader.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return reader.errorString();
    // One more byte than allowed shows a file that grew since.
    *bytes = reader.read(limit + 1);
    if (bytes->size() > limit)
        return QString::fromLatin1(kTooLarge).arg(path).arg(limit);
    return QString();
}

std::unique_ptr<QTemporaryDir> MakePrivateDirectory(QString *refusal)
{
    QString base = runtimeBase();
    if (base.isEmpty()) {
        QString state = stateDirectory();
        *refusal = prepare(&state, kState);
        if (!refusal->isEmpty())
            return nullptr;
        base = state + QLatin1String(kStateRunSubdir);
        *refusal = prepare(&base, kPrivateParent);
        if (!refusal->isEmpty())
            return nullptr;
    }
    auto dir = std::make_unique<QTemporaryDir>(base + QLatin1String(kPrivatePattern));
    if (!dir->isValid()) {
        *refusal = QString::fromLatin1(kNoPrivate).arg(base, dir->errorString());
        return nullptr;
    }
    return dir;
}
