// What the fuzzer's fakes record: the replies sent, and the script runs
// asked of the child, with the reply each run's end or failed start must
// bring, in the order they happen.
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
    // Runs started and not yet ended, in start order, with their kind's
    // finished reply ("d InstallService %1 ").
    struct Live
    {
        ScriptProcess *child;
        QByteArray finishedFormat;
    };
    std::deque<Live> live;
    // The reply each run brought about (its end or its failed start).
    std::vector<QByteArray> outcomes;
    int starts = 0;
};
