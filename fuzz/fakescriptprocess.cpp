// The fuzzer's script child: no process. A start is recorded and succeeds,
// except every fifth, which fails as a refused environment would; the fuzzer
// ends the started runs itself, in start order (FuzzRecorder).
#include "kestrid/scriptprocess.h"

#include "Common/protocol.h"
#include "fuzzrecorder.h"

namespace {

constexpr int kFailEvery = 5;

struct RunKind
{
    const char *finished;
    const char *notStarted;
};

// The kind by the run's entries, as the protocol's replies tell them apart.
RunKind kindOf(const QString &program, const QStringList &entries)
{
    if (program == QLatin1String(kDiscoveryScript))
        return {Protocol::kDiscoveryFinished, Protocol::kDiscoveryNotStarted};
    for (const QString &entry : entries) {
        if (entry.startsWith(QLatin1String("TARVO_NSERVICE_ARGS=")))
            return {Protocol::kInstallFinished, Protocol::kInstallNotStarted};
        if (entry.startsWith(QLatin1String("TARVO_REBOOTARGS=")))
            return {Protocol::kRebootFinished, Protocol::kRemovalNotStarted};
    }
    return {Protocol::kRemovalFinished, Protocol::kRemovalNotStarted};
}


} // namespace

FuzzRecorder &FuzzRecorder::instance()
{
    static FuzzRecorder recorder;
    return recorder;
}

void FuzzRecorder::reset()
{
    replies.clear();
    live.clear();
    outcomes.clear();
    starts = 0;
}

void SetChildDescriptorLimit(quint64)
{
}

ScriptProcess::ScriptProcess() = default;

bool ScriptProcess::StartScript(const QString &program, const QStringList &entries)
{
    FuzzRecorder &recorder = FuzzRecorder::instance();
    const RunKind kind = kindOf(program, entries);
    if (++recorder.starts % kFailEvery == 0) {
        recorder.outcomes.push_back(FuzzRecorder::reply(kind.notStarted, kNeverRanExitCode));
        return false;
    }
    recorder.live.push_back({this, kind.finished});
    return true;
}

void ScriptProcess::SignalGroup(int)
{
}
