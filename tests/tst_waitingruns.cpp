// A run that waited in the queue reads like one that started at once: the
// same texts of its family when it really starts (or fails to), the same
// replies, in the same order; the queue's own lines only stand beside them,
// never inside a family's sequence of texts.
// Each case runs one script at a time (the agent's descriptor limit leaves
// room for one); in the waiting rows a run of the other script holds the
// place until the run under test has been queued.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFile>
#include <QTest>

#include <sys/resource.h>

namespace {

// The prelude's script holds its place while its user is "blocker" and the
// file "release" does not exist.
const QByteArray kScript = "[ \"$TARVO_USER\" = blocker ] && while [ ! -e release ]; do sleep 0.05; done\nexit 0\n";

enum class Family { Discovery, Install, Removal, Reboot };

struct FamilyRun
{
    const char *script; // the family's script
    QByteArray request;
    // The trace texts of the family's runs begin with one of these.
    QByteArrayList vocabulary;
    // The first and last text of the family's own sequence, when it has one:
    // no line of the queue may stand between them.
    QByteArray sequenceStart;
    QByteArray sequenceEnd;
};

FamilyRun familyRun(Family family)
{
    const QByteArrayList removal = {"Remove Service finished", "d RemoveService "};
    switch (family) {
    case Family::Discovery:
        return {"quilm0.sh", "d Kestrid host 127.0.0.1 admin pw\n",
                {"d Quilm0 ", "d Kestrid 1 Unable to start Quilm0", "Install Kestrid finished"}, {}, {}};
    case Family::Install:
        return {"Varnholt.sh", "d InstallService t 127.0.0.1 admin pw e n start 0 s\n",
                {"d Kestrid 0: started Kestrid", "d Kestrid 1 Unable to start Kestrid", "Install Service finished"},
                "Start of Varnholt", "End of Varnholt"};
    case Family::Removal:
        return {"Varnholt.sh", "d RemoveService 0\n", removal, {}, {}};
    case Family::Reboot:
        return {"Varnholt.sh", "d RemoveService 1 60 msg\n", removal + QByteArrayList{"RebootServerFinished"},
                "Start of RebootLinuxHost", "End of RebootLinuxHost"};
    }
    return {};
}

// A run of the other script before the family's: it describes the target
// the removals need, and in the waiting rows it holds the one place.
QByteArray prelude(Family family, bool blocks)
{
    const QByteArray user = blocks ? "blocker" : "quick";
    if (family == Family::Discovery)
        return "d InstallService t 127.0.0.1 " + user + " pw e n start 0 s\n";
    return "d Kestrid host 127.0.0.1 " + user + " pw\n";
}

QByteArray preludeReply(Family family)
{
    return family == Family::Discovery ? "d InstallService 0 \n" : "d Kestrid 0 \n";
}

QByteArrayList familyTexts(const QByteArray &trace, const QByteArrayList &vocabulary)
{
    QByteArrayList texts;
    for (const QByteArray &text : TraceMessages(trace)) {
        for (const QByteArray &start : vocabulary) {
            if (text.startsWith(start)) {
                texts << text;
                break;
            }
        }
    }
    return texts;
}

// The queue's lines between `start` and `end`.
QByteArrayList queueLinesWithin(const QByteArray &trace, const QByteArray &start, const QByteArray &end)
{
    QByteArrayList inside;
    bool within = false;
    for (const QByteArray &text : TraceMessages(trace)) {
        if (text == start)
            within = true;
        else if (text == end)
            within = false;
        else if (within && (text.contains("queued") || text.startsWith("Run of ") || text.startsWith("Script runs")))
            inside << text;
    }
    return inside;
}

} // namespace

Q_DECLARE_METATYPE(Family)

class WaitingRunsTest : public QObject
{
    Q_OBJECT

private slots:
    void sameTextsAfterWaiting_data();
    void sameTextsAfterWaiting();
};

void WaitingRunsTest::sameTextsAfterWaiting_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<bool>("scriptPresent");
    QTest::addColumn<QByteArrayList>("texts");
    QTest::addColumn<QByteArrayList>("replies");
    struct Row
    {
        const char *name;
        Family family;
        bool scriptPresent;
        QByteArrayList texts;
        QByteArrayList replies;
    };
    const QByteArray removalNotStarted = "d RemoveService 1 Unable to start Varnholt.sh 0";
    const Row rows[] = {
        {"discovery", Family::Discovery, true,
         {"d Quilm0 0 started Quilm0", "Install Kestrid finished with exit code 0 and exit status 0"},
         {"d Kestrid 0 \n"}},
        {"discovery not started", Family::Discovery, false,
         {"d Kestrid 1 Unable to start Quilm0 0"},
         {"d Kestrid 1 Unable to start Quilm0 0\n"}},
        {"install", Family::Install, true,
         {"d Kestrid 0: started Kestrid", "Install Service finished with exit code 0 and exit status 0"},
         {"d InstallService 0 \n"}},
        {"install not started", Family::Install, false,
         {"d Kestrid 1 Unable to start Kestrid 0"},
         {"d InstallService 1 Unable to start Varnholt.sh 0\n"}},
        {"removal", Family::Removal, true,
         {"Remove Service finished with exit code 0 and exit status 0"},
         {"d RemoveService 0 \n"}},
        {"removal not started", Family::Removal, false, {}, {removalNotStarted + "\n"}},
        {"removal and reboot", Family::Reboot, true,
         {"Remove Service finished with exit code 0 and exit status 0", "d RemoveService 0 started Varnholt.sh",
          "RebootServerFinished exit code 0, exit status 0"},
         {"d RemoveService 0 \n", "RebootServerFinished 0 \n"}},
        {"removal and reboot not started", Family::Reboot, false,
         {removalNotStarted},
         {removalNotStarted + "\n", removalNotStarted + "\n"}},
    };
    for (const Row &row : rows) {
        for (const bool waits : {false, true}) {
            QTest::addRow("%s, %s", row.name, waits ? "after waiting" : "at once")
                << row.family << row.scriptPresent << row.texts << row.replies;
        }
    }
}

void WaitingRunsTest::sameTextsAfterWaiting()
{
    QFETCH(Family, family);
    QFETCH(bool, scriptPresent);
    QFETCH(QByteArrayList, texts);
    QFETCH(QByteArrayList, replies);
    const bool waits = QByteArray(QTest::currentDataTag()).endsWith("after waiting");
    const FamilyRun run = familyRun(family);
    FakeParent parent;
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {70, 70};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    const QString familyScript = QString::fromLatin1(run.script);
    const QString preludeScript = familyScript == QLatin1String("quilm0.sh") ? QStringLiteral("Varnholt.sh")
                                                                             : QStringLiteral("quilm0.sh");
    parent.writeScript(preludeScript, kScript);
    if (scriptPresent)
        parent.writeScript(familyScript, kScript);
    QVERIFY(parent.start());

    parent.send(prelude(family, waits));
    if (waits) {
        parent.send(run.request);
        QTRY_VERIFY_WITH_TIMEOUT(parent.trace().contains("queued, 1 waiting"), 10000);
        QFile(parent.path(QStringLiteral("release"))).open(QIODevice::WriteOnly);
        QCOMPARE(parent.readLine(), preludeReply(family));
    } else {
        QCOMPARE(parent.readLine(), preludeReply(family));
        parent.send(run.request);
    }
    for (const QByteArray &reply : replies)
        QCOMPARE(parent.readLine(), reply);
    QCOMPARE(familyTexts(parent.trace(), run.vocabulary), texts);
    if (!run.sequenceStart.isEmpty())
        QCOMPARE(queueLinesWithin(parent.trace(), run.sequenceStart, run.sequenceEnd), QByteArrayList());
    parent.link->close();
    QCOMPARE(parent.waitForExit(), 0);
}

QTEST_GUILESS_MAIN(WaitingRunsTest)
#include "tst_waitingruns.moc"
