// What the fuzzer's fakes record: the replies sent, and the script runs
// asked of the child, with the reply each run's end or failed start must
// bring, in the order they happen.
#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <vector>

class ScriptProcess;

struct FuzzRecorder
{
    static FuzzRecorder &instance();
    void reset();
    // A reply as it leaves the agent: %1 filled, one line feed at the end.
    static QByteArray reply(const char *format, int code)
    {
        QByteArray line = QString::fromLatin1(format).arg(code).toUtf8();
        if (!line.endsWith('\n'))
            line += '\n';
        return line;
    }

    std::vector<QByteArray> replies;
    // Runs started and not yet ended, in start order, with their kind's
    // finished reply's format (Protocol::kInstallFinished).
    struct Live
    {
        ScriptProcess *child;
        const char *finishedFormat;
    };
    std::deque<Live> live;
    // The reply each run brought about (its end or its failed start).
    std::vector<QByteArray> outcomes;
    int starts = 0;
};
