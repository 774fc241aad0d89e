// The shared utility unit: file copies, directory trees, durations, the user
// name, Windows paths, address and date-time texts, and its trace lines.
#include "suitehelpers/Utility.h"
#include "Common/ulktrace.h"
#include "tracetexts.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when every byte was accepted; the file closes on return, before the code under test
// looks at it.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A mount made for one test (tmpfs or bind), undone when it goes out of scope.
class Mount
{
public:
    // The mount point goes last on the command line. A mount that fails, as it does without root,
    // leaves mounted false, and the caller skips the row.
    Mount(const QStringList &arguments, const QString &point) : point(point)
    {
        mounted = run(QStringLiteral("mount"), arguments + QStringList{point});
    }
    ~Mount()
    {
        // The tests hold a Mount in a local variable, so it is undone before init() replaces the
        // working directory; deleting that directory with a mount still inside would reach into
        // the mounted files.
        if (mounted)
            run(QStringLiteral("umount"), {point});
    }
    bool mounted = false;

private:
    // Quietly: without root, mount's complaint is expected.
    static bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        // waitForFinished() is also false when the program could not start or runs beyond 30
        // seconds, so a system without mount counts as a failed mount.
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    QString point;
};

// Contents that cross the copy's block size more than once.
QByteArray pattern(int size)
{
    // The letters repeat every 23 bytes, and 23 does not divide the block size of 10000, which
    // leaves 18. A block that is repeated, lost or misplaced therefore breaks the pattern.
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 23);
    return data;
}

} // namespace

// One trace session lasts for the whole run, while each row gets a new working directory. init()
// notes how long the trace is, so that traceLines() returns what this row added and a test can
// demand an exact list of lines, or none.
class UtilityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void copyNotNeeded_data();
    void copyNotNeeded();
    void copies_data();
    void copies();
    void copyFails_data();
    void copyFails();

    void removeTree();
    void removeTreeKeepsHidden();
    void makeDirPath_data();
    void makeDirPath();

    void formatDuration_data();
    void formatDuration();
    void currentUserId();
    void expandWindowsPath_data();
    void expandWindowsPath();
    void ipAddress_data();
    void ipAddress();
    void normalizeDateTime_data();
    void normalizeDateTime();

private:
    // Trace lines written since init(), as "file: text" without CR LF.
    QStringList traceLines() const;
    QString path(const QString &name) const { return work->filePath(name); }
    // Every entry below the working directory.
    QStringList tree() const;

    QTemporaryDir traceDir;
    QString tracePath;
    // Size of the trace file when the current row began; traceLines() skips that many bytes.
    qint64 traceMark = 0;
    // Held by pointer so that init() can replace it, which deletes the previous row's directory
    // with its contents.
    std::unique_ptr<QTemporaryDir> work;
};

void UtilityTest::initTestCase()
{
    QVERIFY(traceDir.isValid());
    tracePath = traceDir.filePath(QStringLiteral("test.trace"));
    // This has to come before the first init(), which measures the trace file. The header written
    // here lies before the mark and never appears in traceLines().
    __UlkDbgTraceOpen(QFile::encodeName(tracePath).constData(), "tst_utility");
}

void UtilityTest::cleanupTestCase()
{
    __UlkDbgTraceClose();
}

void UtilityTest::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    // A new QFileInfo asks the file system now, so the mark includes what earlier rows wrote.
    traceMark = QFileInfo(tracePath).size();
}

QStringList UtilityTest::traceLines() const
{
    return TraceLinesWithoutLineNumbers(contents(tracePath).mid(traceMark));
}

QStringList UtilityTest::tree() const
{
    QStringList entries;
    // Hidden adds the dot files and System adds dangling links, so that a stray entry of either
    // kind is noticed too. Links to directories are listed but not entered.
    QDirIterator it(work->path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    // The iterator promises no order; sorted lists from before and after can be compared directly.
    entries.sort();
    return entries;
}

// The destination already is the source file: nothing is opened or changed.
void UtilityTest::copyNotNeeded_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("own directory") << "own";
    QTest::newRow("own directory with a trailing slash") << "slash";
    QTest::newRow("symbolic link to own directory") << "link";
    QTest::newRow("hard link in another directory") << "hardlink";
    QTest::newRow("bind mount of own directory") << "bind";
}

void UtilityTest::copyNotNeeded()
{
    QFETCH(QString, how);
    const QByteArray data = pattern(25000);
    QVERIFY(QDir().mkdir(path(QStringLiteral("src"))));
    const QString sourcePath = path(QStringLiteral("src/data.bin"));
    QVERIFY(writeFile(sourcePath, data));
    // For the "own" row this stays as it is: the directory that already holds the source.
    QString destination = path(QStringLiteral("src"));
    std::unique_ptr<Mount> bind;
    if (how == QLatin1String("slash")) {
        destination += QLatin1Char('/');
    } else if (how == QLatin1String("link")) {
        destination = path(QStringLiteral("alias"));
        QVERIFY(QFile::link(path(QStringLiteral("src")), destination));
    } else if (how == QLatin1String("hardlink")) {
        destination = path(QStringLiteral("other"));
        QVERIFY(QDir().mkdir(destination));
        // The two paths have nothing in common but the file behind them, so comparing paths, even
        // with links resolved, would not show that they are the same file.
        QCOMPARE(::link(QFile::encodeName(sourcePath).constData(),
                        QFile::encodeName(destination + QStringLiteral("/data.bin")).constData()),
                 0);
    } else if (how == QLatin1String("bind")) {
        destination = path(QStringLiteral("bound"));
        QVERIFY(QDir().mkdir(destination));
        // A bind mount is no link that could be resolved; the directory appears under a second
        // real path.
        bind = std::make_unique<Mount>(
            QStringList{QStringLiteral("--bind"), path(QStringLiteral("src"))}, destination);
        if (!bind->mounted)
            QSKIP("bind mounts need root and mount");
    }
    QFile source(sourcePath);
    QVERIFY(CopyFileToDir(source, QDir(destination)));
    QVERIFY(!source.isOpen());
    // The check that matters most: opening the destination for writing would have truncated the
    // source, since both are one file.
    QCOMPARE(contents(sourcePath), data);
    QCOMPARE(traceLines(), QStringList());
}

void UtilityTest::copies_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("existing"); // null: no file at the destination
    // With blocks of 10000 bytes this takes two full blocks and a last one of 5000.
    QTest::newRow("several blocks") << pattern(25000) << QByteArray();
    // The length is an exact multiple of the block size, so the read after the first block finds
    // nothing, which must count as the end and not as an error.
    QTest::newRow("exactly one block") << pattern(10000) << QByteArray();
    // Five bytes over 30000: the old contents must be cut off, not just overwritten at the start.
    QTest::newRow("over a longer file") << QByteArray("short") << pattern(30000);
    // The source is empty but not null, while the null in the second column means that no file
    // exists there. copies() tells the two apart with isNull().
    QTest::newRow("empty source") << QByteArray("") << QByteArray();
    QTest::newRow("empty source over a file") << QByteArray("") << QByteArray("old");
}

void UtilityTest::copies()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, existing);
    QVERIFY(QDir().mkdir(path(QStringLiteral("from"))));
    QVERIFY(QDir().mkdir(path(QStringLiteral("to"))));
    QVERIFY(writeFile(path(QStringLiteral("from/file.dat")), source));
    const QString copyPath = path(QStringLiteral("to/file.dat"));
    if (!existing.isNull())
        QVERIFY(writeFile(copyPath, existing));
    QFile file(path(QStringLiteral("from/file.dat")));
    QVERIFY(CopyFileToDir(file, QDir(path(QStringLiteral("to")))));
    QVERIFY(!file.isOpen());
    // For an empty source the next check alone would prove nothing, because contents() also gives
    // an empty array for a missing file.
    QVERIFY(QFile::exists(copyPath));
    QCOMPARE(contents(copyPath), source);
    QCOMPARE(contents(path(QStringLiteral("from/file.dat"))), source);
    QCOMPARE(traceLines(), QStringList());
}

void UtilityTest::copyFails_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("trace");
    // A failure to open either file is traced; one that happens while copying is reported by the
    // result alone.
    const QStringList silent;
    QTest::newRow("source missing")
        << "missing source"
        << QStringList{QStringLiteral("Utility.cpp: ERROR: Unable to open original file for copy")};
    QTest::newRow("destination directory missing")
        << "missing destination"
        << QStringList{
               QStringLiteral("Utility.cpp: ERROR: Unable to open destination file for copy")};
    // Reading this process's memory from address 0 fails at once.
    QTest::newRow("read error") << "read error" << silent;
    // /dev/full opens like any file, but writing to it fails for lack of space.
    QTest::newRow("destination is /dev/full") << "dev full" << silent;
    QTest::newRow("destination file system fills up") << "tmpfs" << silent;
}

void UtilityTest::copyFails()
{
    QFETCH(QString, how);
    QFETCH(QStringList, trace);
    QVERIFY(QDir().mkdir(path(QStringLiteral("to"))));
    QString sourcePath = path(QStringLiteral("source.dat"));
    QString destination = path(QStringLiteral("to"));
    std::unique_ptr<Mount> full;
    if (how == QLatin1String("missing destination"))
        destination = path(QStringLiteral("absent"));
    else if (how == QLatin1String("read error"))
        sourcePath = QStringLiteral("/proc/self/mem");
    // The missing source must stay missing, and /proc/self/mem is not ours to fill. The others get
    // 100000 bytes, far more than the 16 KiB that the small tmpfs holds.
    if (how != QLatin1String("missing source") && how != QLatin1String("read error"))
        QVERIFY(writeFile(sourcePath, pattern(100000)));
    if (how == QLatin1String("dev full")) {
        // The link has the name of the source file, so the copy meets the device when it opens its
        // destination.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path(QStringLiteral("to/source.dat"))));
    } else if (how == QLatin1String("tmpfs")) {
        full = std::make_unique<Mount>(
            QStringList{QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                        QStringLiteral("size=16k"), QStringLiteral("tmpfs")},
            destination);
        if (!full->mounted)
            QSKIP("a tiny tmpfs needs root and mount; the /dev/full row covers a failing write");
    }
    QFile source(sourcePath);
    QVERIFY(!CopyFileToDir(source, QDir(destination)));
    // The source has to be closed after a failure too, whichever step failed.
    QVERIFY(!source.isOpen());
    QCOMPARE(traceLines(), trace);
    if (how == QLatin1String("tmpfs")) // part of the file went in before the file system filled
        QVERIFY(QFileInfo(path(QStringLiteral("to/source.dat"))).size() < 100000);
}

void UtilityTest::removeTree()
{
    const QString top = path(QStringLiteral("top"));
    QVERIFY(QDir().mkpath(top + QStringLiteral("/a/b")));
    QVERIFY(QDir().mkpath(top + QStringLiteral("/c")));
    QVERIFY(QDir().mkdir(path(QStringLiteral("outside"))));
    QVERIFY(writeFile(path(QStringLiteral("outside/kept")), "kept"));
    QVERIFY(writeFile(top + QStringLiteral("/one"), "1"));
    QVERIFY(writeFile(top + QStringLiteral("/a/b/two"), "2"));
    // Links below top point to a directory and to a file outside it. They must go as links:
    // following this one would delete outside/kept.
    QVERIFY(QFile::link(path(QStringLiteral("outside")), top + QStringLiteral("/a/dirlink")));
    QVERIFY(QFile::link(path(QStringLiteral("outside/kept")), top + QStringLiteral("/c/filelink")));
    // A link to nothing does not count as existing, yet it has to be found and removed, or top
    // would not be empty.
    QVERIFY(QFile::link(path(QStringLiteral("nowhere")), top + QStringLiteral("/dangling")));
    QVERIFY(RemoveDirTree(QDir(top)));
    QVERIFY(!QFileInfo::exists(top));
    QCOMPARE(contents(path(QStringLiteral("outside/kept"))), QByteArray("kept"));
}

// A hidden entry is not listed: its directory cannot go, the rest has gone.
void UtilityTest::removeTreeKeepsHidden()
{
    const QString top = path(QStringLiteral("top"));
    QVERIFY(QDir().mkpath(top + QStringLiteral("/sub")));
    QVERIFY(writeFile(top + QStringLiteral("/plain"), "p"));
    QVERIFY(writeFile(top + QStringLiteral("/sub/.hidden"), "h"));
    QVERIFY(writeFile(top + QStringLiteral("/sub/visible"), "v"));
    // The failure does not stop the work: sub cannot go because of .hidden, and still both visible
    // files, in top and in sub, are removed.
    QVERIFY(!RemoveDirTree(QDir(top)));
    QVERIFY(!QFileInfo::exists(top + QStringLiteral("/plain")));
    QVERIFY(!QFileInfo::exists(top + QStringLiteral("/sub/visible")));
    QVERIFY(QFileInfo::exists(top + QStringLiteral("/sub/.hidden")));
    QVERIFY(QFileInfo(top).isDir());
}

void UtilityTest::makeDirPath_data()
{
    QTest::addColumn<QStringList>("directories"); // made first
    QTest::addColumn<QString>("file");            // made first, unless empty
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("result");
    QTest::newRow("three new levels") << QStringList() << "" << "a/b/c" << true;
    QTest::newRow("already there") << QStringList{"a/b"} << "" << "a/b" << true;
    QTest::newRow("trailing slash") << QStringList() << "" << "a/b/" << true;
    // A plain file stands where a directory is needed, so the path cannot be completed.
    QTest::newRow("through a plain file") << QStringList{"a"} << "a/f" << "a/f/g" << false;
    // The path exists but is no directory, and that is a failure, unlike the row where a/b is
    // already there.
    QTest::newRow("ends at a plain file") << QStringList{"a"} << "a/f" << "a/f" << false;
    // Everything up to a colon is a drive prefix, and it must exist.
    QTest::newRow("colon, prefix missing") << QStringList() << "" << "x:/y" << false;
    // The target lies below the working directory, so the prefix is that whole path up to "d:". It
    // was made beforehand, so e and f can be added.
    QTest::newRow("colon, prefix there") << QStringList{"d:"} << "" << "d:/e/f" << true;
}

void UtilityTest::makeDirPath()
{
    QFETCH(QStringList, directories);
    QFETCH(QString, file);
    QFETCH(QString, target);
    QFETCH(bool, result);
    for (const QString &directory : directories)
        QVERIFY(QDir().mkpath(path(directory)));
    if (!file.isEmpty())
        QVERIFY(writeFile(path(file), "f"));
    // Taken after the row's own directories and file are made, so that any difference comes from
    // MakeDirPath.
    const QStringList before = tree();
    QCOMPARE(MakeDirPath(QDir(path(target))), result);
    QCOMPARE(QFileInfo(path(target)).isDir(), result);
    if (!result) // each failure comes before anything is made
        QCOMPARE(tree(), before);
}

void UtilityTest::formatDuration_data()
{
    QTest::addColumn<quint32>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0u << "0 Seconds";
    QTest::newRow("1") << 1u << "1 Second";
    // A unit starts only above its full value: 60 stays "60 Seconds" and 61 is the first to have a
    // minute. In the same way 3600 is "60 Minutes, 0 Seconds" and 3601 begins the hours.
    QTest::newRow("60") << 60u << "60 Seconds";
    QTest::newRow("61") << 61u << "1 Minute, 1 Second";
    QTest::newRow("120") << 120u << "2 Minutes, 0 Seconds";
    QTest::newRow("3600") << 3600u << "60 Minutes, 0 Seconds";
    QTest::newRow("3601") << 3601u << "1 Hour, 1 Second";
    // After one hour 60 seconds remain, which is not above 60, so the minutes are left out
    // altogether.
    QTest::newRow("3660") << 3660u << "1 Hour, 60 Seconds";
    QTest::newRow("3661") << 3661u << "1 Hour, 1 Minute, 1 Second";
    QTest::newRow("7322") << 7322u << "2 Hours, 2 Minutes, 2 Seconds";
    // 1193046 hours are 4294965600 seconds; of the 1695 left, 28 minutes take 1680 and 15 seconds
    // remain. Signed 32-bit arithmetic could not hold this value.
    QTest::newRow("largest") << 4294967295u << "1193046 Hours, 28 Minutes, 15 Seconds";
}

void UtilityTest::formatDuration()
{
    QFETCH(quint32, seconds);
    QFETCH(QString, text);
    QCOMPARE(FormatDuration(seconds), text);
}

// The name `whoami` gives for the effective user, and its trace line.
void UtilityTest::currentUserId()
{
    QProcess whoami;
    whoami.start(QStringLiteral("whoami"), {});
    QVERIFY(whoami.waitForFinished(30000));
    const QString expected = QString::fromUtf8(whoami.readAllStandardOutput()).trimmed();
    QVERIFY(!expected.isEmpty());
    QCOMPARE(GetCurrentUserId(), expected);
    // The list is compared as a whole, so the call must write exactly this one line.
    QCOMPARE(traceLines(), QStringList{QStringLiteral("Utility.cpp: Current Userid: ") + expected});
}

void UtilityTest::expandWindowsPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expanded");
    // The system root is given through the drive variable, which the next
    // step expands.
    QTest::newRow("mixed case, trailing slash")
        << "%SystemRoot%/System32/" << "c:\\windows\\system32";
    // One trailing separator is removed, not all of them.
    QTest::newRow("two trailing backslashes keep one") << "C:\\Temp\\\\" << "c:\\temp\\";
    QTest::newRow("32-bit program files first")
        << "%PROGRAMFILES(X86)%\\Tarvo" << "c:\\program files (x86)\\tarvo";
    QTest::newRow("program files") << "%ProgramFiles%/Tarvo/bin" << "c:\\program files\\tarvo\\bin";
    // UserProfile is not among the values passed in, so its name stays, though in lower case like
    // the rest. The blank at the end is kept.
    QTest::newRow("other variables and blanks stay")
        << "%SystemDrive%\\%UserProfile%\\My Desk " << "c:\\%userprofile%\\my desk ";
    QTest::newRow("every occurrence") << "%systemdrive%;%SYSTEMDRIVE%" << "c:;c:";
}

void UtilityTest::expandWindowsPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expanded);
    // The path is changed in place. The system root holds %SystemDrive%, so it must be put in
    // before the drive: "%SystemRoot%/System32/" becomes "%SystemDrive%\Windows\System32\", then
    // "C:\Windows\System32\", and ends in lower case without the last separator.
    ExpandWindowsPath(path, QStringLiteral("%SystemDrive%\\Windows"), QStringLiteral("C:"),
                      QStringLiteral("C:\\Program Files (x86)"),
                      QStringLiteral("C:\\Program Files"));
    QCOMPARE(path, expanded);
}

void UtilityTest::ipAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("IPv4") << "192.168.1.10" << true << "192.168.1.10";
    // In the short form the last number fills the remaining bytes, so 127.1 means 127.0.0.1.
    QTest::newRow("IPv4 short form") << "127.1" << true << "127.0.0.1";
    QTest::newRow("IPv6 loopback") << "::1" << true << "::1";
    QTest::newRow("IPv6 upper case, zeros") << "FE80:0:0:0:0:0:0:0001" << true << "fe80::1";
    // The zone after the percent sign is part of the address and stays in the canonical text.
    QTest::newRow("IPv6 scoped") << "fe80::1%eth0" << true << "fe80::1%eth0";
    QTest::newRow("IPv4-mapped") << "::FFFF:1.2.3.4" << true << "::ffff:1.2.3.4";
    QTest::newRow("octet too large") << "256.1.1.1" << false << "";
    QTest::newRow("host name") << "host.example" << false << "";
    // A network with its prefix length is not an address; like the other invalid rows it gives an
    // empty canonical text.
    QTest::newRow("with prefix length") << "10.0.0.0/8" << false << "";
    QTest::newRow("empty") << "" << false << "";
}

void UtilityTest::ipAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, canonical);
    QCOMPARE(IsIPAddress(text), valid);
    QCOMPARE(NormalizeIPAddress(text), canonical);
}

void UtilityTest::normalizeDateTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("ISO date") << "2011-02-23" << "2011-02-23";
    QTest::newRow("ISO date and time") << "2011-02-23T11:36:48" << "2011-02-23T11:36:48";
    // With dashes at positions 4 and 7 the text is taken for an ISO date and returned as it is,
    // without a look at the digits.
    QTest::newRow("dashes at 4 and 7 are enough") << "abcd-ef-" << "abcd-ef-";
    QTest::newRow("textual") << "Wed Feb 23 11:36:48 2011" << "2011-02-23T11:36:48";
    QTest::newRow("textual, one-digit day") << "Sat Jan 1 00:00:00 2000" << "2000-01-01T00:00:00";
    QTest::newRow("short garbage") << "abc" << "";
    // The dashes are at positions 2 and 5, so this is not taken as ISO; it does not fit the
    // textual form either, and the result is empty.
    QTest::newRow("dashes elsewhere") << "23-02-2011" << "";
    // The textual form needs the weekday and the time as well; a date alone gives an empty result.
    QTest::newRow("date only, textual") << "Feb 23 2011" << "";
}

void UtilityTest::normalizeDateTime()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(NormalizeDateTime(text), normalized);
}

QTEST_GUILESS_MAIN(UtilityTest)
#include "tst_utility.moc"
