// The discovery result file: a target's OS-information file, read from a
// share laid out in a temporary working directory, turned into
// `ipAddress`.xml in the output location, and the trace lines of its failures.
#include "Common/ulktrace.h"
#include "kestrid/remoteservice.h"
#include "suitehelpers/resultfile.h"
#include "tracetexts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char kAddress[] = "10.0.0.5";
// Relative to the working directory, as the agent sees a mounted share.
const char kInputPath[] = "\\\\10.0.0.5/admin$/system32/TARVOOSINFO.txt";
const QByteArray kInput = "OSName=Windows Server=ignored\r\n"
                          "Version=6.1\r\n"
                          "NoEquals\r\n"
                          "Empty=\r\n";
const QByteArray kDocument = "<host>\n"
                             "     <OSName>Windows Server</OSName>\n"
                             "     <Version>6.1</Version>\n"
                             "     <NoEquals></NoEquals>\n"
                             "     <Empty></Empty>\n"
                             "</host>\n";

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// The result file of the target record's address, share and output location,
// through the record's two slots.
bool writeOsInfoXml(RemoteService &target)
{
    return WriteOsInfoXml(target.inputFile, target.outputFile, target.uncHost, target.ipAddress,
                          target.outputLocation);
}

} // namespace

class ResultFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void writes_data();
    void writes();
    void outputPathIsADirectory();

private:
    // Trace lines written since init(), as "file: text" without CR LF.
    QStringList traceLines() const;

    QTemporaryDir traceDir;
    QString tracePath;
    qint64 traceMark = 0;
    QString startDir;
    std::unique_ptr<QTemporaryDir> work;
};

void ResultFileTest::initTestCase()
{
    QVERIFY(traceDir.isValid());
    tracePath = traceDir.filePath(QStringLiteral("test.trace"));
    __UlkDbgTraceOpen(QFile::encodeName(tracePath).constData(), "tst_resultfile");
    startDir = QDir::currentPath();
}

void ResultFileTest::cleanupTestCase()
{
    __UlkDbgTraceClose();
}

void ResultFileTest::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    QVERIFY(QDir::setCurrent(work->path()));
    traceMark = QFileInfo(tracePath).size();
}

void ResultFileTest::cleanup()
{
    QDir::setCurrent(startDir);
    work.reset();
}

QStringList ResultFileTest::traceLines() const
{
    return TraceLinesWithoutLineNumbers(contents(tracePath).mid(traceMark));
}

void ResultFileTest::writes_data()
{
    QTest::addColumn<QByteArray>("input");   // null: no input file on the share
    QTest::addColumn<QByteArray>("earlier"); // null: no earlier result
    QTest::addColumn<bool>("outputDirExists");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("output"); // null: no result file afterwards
    QTest::addColumn<QStringList>("trace");
    const QByteArray none;
    QTest::newRow("lines with and without =") << kInput << none << true << true << kDocument
                                              << QStringList();
    QTest::newRow("longer earlier result replaced whole")
        << kInput << QByteArray(3000, 'x') << true << true << kDocument << QStringList();
    QTest::newRow("empty input") << QByteArray("") << none << true << true
                                 << QByteArray("<host/>\n") << QStringList();
    // The input's trace line keeps the line feed at the end of its text.
    const QStringList inputMissing{
        QStringLiteral("resultfile.cpp: Unable to open: %1\n").arg(QLatin1String(kInputPath))};
    QTest::newRow("input missing keeps the earlier result")
        << none << QByteArray("earlier") << true << false << QByteArray("earlier") << inputMissing;
    QTest::newRow("input missing, nothing earlier")
        << none << none << true << false << none << inputMissing;
    // <out> stands for the output directory.
    QTest::newRow("output directory missing")
        << kInput << none << false << false << none
        << QStringList{QStringLiteral("resultfile.cpp: ERROR: OutputDir <out> does not exists")};
}

void ResultFileTest::writes()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, earlier);
    QFETCH(bool, outputDirExists);
    QFETCH(bool, result);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, trace);
    const QString outDir = work->filePath(QStringLiteral("out"));
    const QString outPath = outDir + QStringLiteral("/10.0.0.5.xml");
    if (outputDirExists)
        QVERIFY(QDir().mkdir(outDir));
    if (!earlier.isNull())
        writeFile(outPath, earlier);
    // The share exists either way, so that opening for writing could create the file.
    QVERIFY(QDir().mkpath(QFileInfo(QLatin1String(kInputPath)).path()));
    if (!input.isNull())
        writeFile(QLatin1String(kInputPath), input);

    RemoteService target;
    target.SetAddress(QLatin1String(kAddress));
    target.outputLocation = outDir;
    QCOMPARE(writeOsInfoXml(target), result);

    QCOMPARE(QFile::exists(outPath), !output.isNull());
    QCOMPARE(contents(outPath), output);
    if (outputDirExists) { // no temporary file left behind
        QCOMPARE(QDir(outDir).entryList(QDir::Files | QDir::Hidden).size(),
                 output.isNull() ? 0 : 1);
    }
    QCOMPARE(QFile::exists(QLatin1String(kInputPath)), !input.isNull());
    if (!input.isNull())
        QCOMPARE(contents(QLatin1String(kInputPath)), input);
    for (QString &line : trace)
        line.replace(QLatin1String("<out>"), outDir);
    QCOMPARE(traceLines(), trace);
    QVERIFY(!target.outputFile.file && !target.inputFile.file); // both closed
}

void ResultFileTest::outputPathIsADirectory()
{
    const QString outDir = work->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outDir + QStringLiteral("/10.0.0.5.xml")));
    writeFile(QLatin1String(kInputPath), kInput);
    RemoteService target;
    target.SetAddress(QLatin1String(kAddress));
    target.outputLocation = outDir;
    QVERIFY(!writeOsInfoXml(target));
    QCOMPARE(traceLines(), QStringList{QStringLiteral("resultfile.cpp: Unable to open: %1")
                                           .arg(outDir + QStringLiteral("/10.0.0.5.xml"))});
}

QTEST_GUILESS_MAIN(ResultFileTest)
#include "tst_resultfile.moc"
