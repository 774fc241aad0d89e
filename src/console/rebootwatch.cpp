// Watching a rebooted host come back: discoveries a few seconds apart,
// each in a fresh agent (the host's connections died with its boot), the
// boot id of each document compared with the one before the reboot.
#include "rebootwatch.h"

#include "commands.h"
#include "exitcodes.h"
#include "facts.h"
#include "hostrun.h"
#include "runreport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>

namespace {

constexpr int kPauseMs = 2000;
const char kBootIdFact[] = "boot_id";
const char kResultSuffix[] = ".xml";
const char kNoAnswer[] = "no new boot id in the %1 s waited (last: %2)";
const char kOldBootId[] = "still the boot id of before the reboot";
const char kNoBootId[] = "its answer held no boot id";
const char kLookFailed[] = "discovery %1";
const char kNotYet[] = "no look ended yet";
const char kStopped[] = "the session stopped before the host was back";
const char kUnknownBefore[] = "its boot id before the reboot is unknown, so no answer can show that it rebooted";

} // namespace

RebootWatch::RebootWatch(const AgentLaunch &launch, const Target &target, const QByteArray &password,
                         const QByteArray &bootBefore, int limitMs, QObject *parent)
    : QObject(parent), launch(launch), target(target), password(password), bootBefore(bootBefore), limitMs(limitMs),
      resultPath(launch.resultDir + QLatin1Char('/') + QString::fromUtf8(target.ProtocolAddress())
                 + QLatin1String(kResultSuffix)),
      limit(new QTimer(this)), pause(new QTimer(this)), lastSeen(QString::fromLatin1(kNotYet))
{
    limit->setSingleShot(true);
    pause->setSingleShot(true);
    // With a look in flight, the limit only stops it and leaves the verdict to LookEnded, so an
    // answer that has just arrived still counts. Between looks nothing else would report, so it
    // finishes here.
    connect(limit, &QTimer::timeout, this, [this] {
        stopping = true;
        if (look)
            look->Stop();
        else
            Finish(false, QString::fromLatin1(kNoAnswer).arg(this->limitMs / 1000).arg(lastSeen));
    });
    connect(pause, &QTimer::timeout, this, &RebootWatch::Look);
}

RebootWatch::~RebootWatch()
{
    password.fill('\0');
}

bool RebootWatch::IsBootId(const QByteArray &bootId)
{
    // Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12; an empty id or one with capitals does
    // not match.
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return form.match(QString::fromLatin1(bootId)).hasMatch();
}

void RebootWatch::Start()
{
    if (!IsBootId(bootBefore)) {
        // Deferred to the event loop, so that Done is not emitted while the caller is still inside
        // Start.
        QTimer::singleShot(0, this, [this] { Finish(false, QString::fromLatin1(kUnknownBefore)); });
        return;
    }
    // Started once, so the limit covers the looks and the pauses between them together.
    limit->start(limitMs);
    Look();
}

void RebootWatch::Stop()
{
    stopping = true;
    // Tells LookEnded to give the stop as the reason, not the time limit.
    cutShort = true;
    limit->stop();
    pause->stop();
    if (look)
        look->Stop();
    else
        Finish(false, QString::fromLatin1(kStopped));
}

void RebootWatch::Look()
{
    if (stopping)
        return;
    // A document of an earlier look is no answer.
    QFile::remove(resultPath);
    // Stands for "no reply yet"; if it is still -1 at the end of the look, `lastSeen` keeps what
    // an earlier look found.
    lookCode = -1;
    QByteArray line = DiscoveryLine(target, password);
    look = new HostRun(launch, line, QByteArray(), this);
    // The line was built with the password, so this copy is overwritten once the run has been
    // created.
    line.fill('\0');
    connect(look, &HostRun::ReplyArrived, this, [this](const QByteArray &reply) { lookCode = ReplyCode(reply); });
    // One request per agent: the run is stopped when its discovery is done, and its end leads to
    // LookEnded.
    connect(look, &HostRun::RequestDone, look, &HostRun::Stop);
    connect(look, &HostRun::Ended, this, &RebootWatch::LookEnded);
    look->Start();
}

void RebootWatch::LookEnded()
{
    // This slot runs from the look's own signal, so deletion waits for the event loop. The null
    // pointer tells Stop and the time limit that no look is in flight.
    look->deleteLater();
    look = nullptr;
    if (lookCode == 0) {
        QString error;
        QByteArray bootId;
        for (const Fact &fact : ReadFacts(resultPath, &error))
            if (fact.first == QLatin1String(kBootIdFact))
                bootId = fact.second.toLatin1();
        // Tested before `stopping`, so a new boot id counts even when the limit or a stop ended
        // this look. A missing fact leaves the id empty, which fails the form check.
        if (IsBootId(bootId) && bootId != bootBefore) {
            Finish(true, QString());
            return;
        }
        lastSeen = QString::fromLatin1(IsBootId(bootId) ? kOldBootId : kNoBootId);
    } else if (lookCode > 0) {
        lastSeen = QString::fromLatin1(kLookFailed).arg(lookCode) + QLatin1String(": ") + ShortMeaning(lookCode);
    }
    if (stopping) {
        // Whole seconds, rounded down: a limit of 90500 ms is reported as 90 s.
        Finish(false, cutShort ? QString::fromLatin1(kStopped)
                               : QString::fromLatin1(kNoAnswer).arg(limitMs / 1000).arg(lastSeen));
        return;
    }
    // Counted from the end of a look, so looks do not overlap however long one takes.
    pause->start(kPauseMs);
}

void RebootWatch::Finish(bool back, const QString &why)
{
    // Several paths can lead here, such as Stop before the deferred call from Start has run; the
    // first one decides and Done is emitted once.
    if (finished)
        return;
    finished = true;
    limit->stop();
    pause->stop();
    emit Done(back, why);
}
