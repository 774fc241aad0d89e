// What the fuzzer's fakes record: the replies sent, and the script runs
// asked of the child with how each ended (its exit code, or its failed
// start), in the order they happen.
#pragma once

#include <QByteArray>

#include <deque>
#include <vector>

class ScriptProcess;

struct FuzzRecorder
{
    static FuzzRecorder &instance();
    void reset();

    std::vector<QByteArray> replies;
    // Runs started and not yet ended, in start order.
    std::deque<ScriptProcess *> live;
    // How each run ended, in that order: each brings one reply.
    struct Outcome
    {
        bool started;
        int exitCode;
    };
    std::vector<Outcome> outcomes;
    int starts = 0;
};
