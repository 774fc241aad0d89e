// The fuzzer's script child: no process. A start is recorded and succeeds,
// except every fifth, which fails as a refused environment would; the fuzzer
// ends the started runs itself, in start order (FuzzRecorder).
#include "kestrid/scriptprocess.h"

#include "fuzzrecorder.h"

namespace {
constexpr int kFailEvery = 5;
}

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

bool ScriptProcess::StartScript(const QString &, const QStringList &)
{
    FuzzRecorder &recorder = FuzzRecorder::instance();
    if (++recorder.starts % kFailEvery == 0) {
        recorder.outcomes.push_back({false, kNeverRanExitCode});
        return false;
    }
    recorder.live.push_back(this);
    return true;
}

void ScriptProcess::SignalGroup(int)
{
}
