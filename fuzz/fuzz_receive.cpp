// Fuzzes the scout's receive loop and dispatcher: the input is a byte stream
// from the parent, fed in reads of arbitrary sizes (its first byte chooses
// them), with every command handler behind it and the script runs recorded
// in process (fakescriptprocess.cpp). After the input, every run asked for
// is ended, and the replies are checked against the protocol:
// - the replies that answer a line directly (pings, refusals, unrecognised
//   lines, long lines, the host-information request) are exactly those the
//   protocol gives each complete line, in the order of the lines;
// - the replies of the script runs are exactly one per run, in the order the
//   runs ended or failed to start, and as many runs of each kind as the
//   lines asked for.
// A difference aborts, as does any sanitizer report. "i stop" ends the
// process, so the stream is cut before the first one (the black-box tests
// cover the stop). The commands, their order and their replies come from
// the protocol's table; what each command does to the agent's state (the
// targets described, the reboot wish) is this oracle's own model.
#include "Common/buildsettings.h"
#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "fuzzrecorder.h"
#include "kestrid/scout.h"
#include "kestrid/scriptprocess.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QRegularExpression>

#include <map>
#include <optional>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

constexpr qsizetype kMaxLine = KESTRID_MAX_LINE_BYTES;
constexpr qsizetype kShownBytes = 64;
// Few descriptors, so that runs wait in the queue: a limit of 10 runs.
constexpr rlim_t kDescriptorLimit = 128;
constexpr int kDrainTurns = 100000;

// A line source fed by the fuzzer, read as the caller socket is.
class ChunkDevice : public QIODevice
{
public:
    ChunkDevice() { open(QIODevice::ReadOnly); }
    void append(const QByteArray &bytes) { pending += bytes; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending.size() - at + QIODevice::bytesAvailable(); }
    bool canReadLine() const override { return pending.indexOf('\n', at) >= 0 || QIODevice::canReadLine(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(pending.size() - at));
        memcpy(data, pending.constData() + at, size_t(count));
        at += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray pending;
    qsizetype at = 0;
};

// What the protocol makes of the lines: the direct replies in order, and
// the runs asked for by the command that asks for them.
struct Expected
{
    std::vector<QByteArray> direct;
    std::map<Protocol::Command, int> runs;
};

QByteArray utf8(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.endsWith('\n'))
        bytes += '\n';
    return bytes;
}

QString filled(const char *format, const QString &value)
{
    return QString::fromLatin1(format).arg(value);
}

const Protocol::CommandRow &rowFor(const QByteArray &line)
{
    return Protocol::RowFor(std::string_view(line.constData(), size_t(line.size())));
}

// The reply of a command whose one reply echoes the line.
QString echoed(Protocol::Command command, const QString &line)
{
    return filled(Protocol::RowOf(command).replies[0].format, line);
}

// A line that is not parsed is answered by its type letter alone.
QString unrecognized(const QString &line)
{
    if (line.startsWith(QLatin1String(Protocol::kInfoType)))
        return echoed(Protocol::Command::UnknownInfo, line);
    if (line.startsWith(QLatin1String(Protocol::kCommandType)))
        return echoed(Protocol::Command::UnknownCommand, line);
    return echoed(Protocol::Command::UnknownLine, line);
}

QStringList fieldsOf(const QString &line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

struct Model
{
    Expected expected;
    int described = 0;
    bool rebootWish = false;

    void direct(const QString &reply) { expected.direct.push_back(utf8(reply)); }

    // A describing request's refusal, or true when it described the target.
    bool describes(const QString &line, const char *tooFewBlanks, const char *badCount)
    {
        const int blanks = int(line.count(QLatin1Char(' ')));
        if (blanks < 7) {
            direct(QString::fromLatin1(tooFewBlanks).arg(blanks));
            return false;
        }
        const QString description = QString(line).remove(QLatin1Char('\n'));
        const int count = fieldsOf(description).value(9).trimmed().toInt();
        if (count < 0 || count > blanks) {
            direct(QString::fromLatin1(badCount).arg(count));
            return false;
        }
        ++described;
        return true;
    }

    void remove()
    {
        expected.runs[Protocol::Command::Removal] += described + (rebootWish ? 1 : 0);
    }

    void line(const QString &line)
    {
        using Protocol::Command;
        const Command command = rowFor(line.toUtf8()).command;
        switch (command) {
        case Command::Ping:
            direct(line);
            break;
        case Command::Stop: // cut before it
            break;
        case Command::UnknownInfo:
        case Command::UnknownCommand:
        case Command::UnknownLine:
            direct(echoed(command, line));
            break;
        case Command::Discovery:
            ++described;
            ++expected.runs[command];
            break;
        case Command::Install:
            if (describes(line, Protocol::kInstallTooFewBlanks, Protocol::kInstallBadCount))
                ++expected.runs[command];
            break;
        case Command::Removal:
            rebootWish = fieldsOf(line).value(2).trimmed().toInt() != 0;
            if (described == 0)
                direct(QString::fromLatin1(Protocol::kHostInfoRequest));
            else
                remove();
            break;
        case Command::HostInfo:
            if (line.split(QLatin1Char(' ')).size() <= 2)
                direct(QString::fromLatin1(Protocol::kNoDescription));
            else if (describes(line, Protocol::kHostInfoTooFewBlanks, Protocol::kHostInfoBadCount))
                remove();
            break;
        }
    }

    // A line (line feed included, if it came) of more than the limit.
    void longLine(const QByteArray &raw) { direct(unrecognized(QString::fromUtf8(raw.left(kShownBytes).constData()))); }
};

// The stream up to the first "i stop" line, and what the protocol makes of it.
Expected model(const QByteArray &stream)
{
    Model model;
    qsizetype from = 0;
    while (from < stream.size()) {
        const qsizetype end = stream.indexOf('\n', from);
        const QByteArray raw = stream.mid(from, end < 0 ? -1 : end + 1 - from);
        const qsizetype content = raw.size() - (end < 0 ? 0 : 1);
        if (content > kMaxLine)
            model.longLine(raw);
        else if (end >= 0)
            model.line(QString::fromUtf8(raw.constData()));
        if (end < 0)
            break;
        from = end + 1;
    }
    return model.expected;
}

QByteArray untilStop(const QByteArray &stream)
{
    qsizetype from = 0;
    while (from < stream.size()) {
        const qsizetype end = stream.indexOf('\n', from);
        if (end < 0)
            break;
        if (stream.mid(from, end + 1 - from) == "i stop\n")
            return stream.left(from);
        from = end + 1;
    }
    return stream;
}

// The whole number that stands for %1 when `reply` is `format` filled.
std::optional<int> filling(const QByteArray &reply, const char *format)
{
    if (!reply.endsWith('\n'))
        return std::nullopt;
    const std::optional<std::string_view> code =
        Protocol::Filling(format, std::string_view(reply.constData(), size_t(reply.size() - 1)));
    static const QRegularExpression number(QStringLiteral("^-?\\d+$"));
    if (!code || !number.match(QString::fromLatin1(code->data(), qsizetype(code->size()))).hasMatch())
        return std::nullopt;
    return QByteArray(code->data(), qsizetype(code->size())).toInt();
}

// A run's reply: the command whose run it reports (the first row that
// lists its format), and how the run ended.
struct RunReply
{
    Protocol::Command command;
    FuzzRecorder::Outcome outcome;
};

// None for a direct reply.
std::optional<RunReply> runReplyOf(const QByteArray &reply)
{
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        for (std::size_t i = 0; i < row.replyCount; ++i) {
            const Protocol::Reply &candidate = row.replies[i];
            if (candidate.sent == Protocol::Sent::Answer)
                continue;
            if (const std::optional<int> code = filling(reply, candidate.format))
                return RunReply{row.command, {candidate.sent == Protocol::Sent::RunFinished, *code}};
        }
    }
    return std::nullopt;
}

[[noreturn]] void fail(const char *what, const QByteArray &detail)
{
    fprintf(stderr, "kestrid_fuzz_receive: %s: %s\n", what, detail.left(300).toPercentEncoding(" ").constData());
    abort();
}

// Ends every recorded run, in start order, until the runs asked for are
// all answered.
void drain(int runsAsked)
{
    FuzzRecorder &recorder = FuzzRecorder::instance();
    for (int turn = 0; turn < kDrainTurns; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        while (!recorder.live.empty()) {
            ScriptProcess *child = recorder.live.front();
            recorder.live.pop_front();
            const int exitCode = int(recorder.outcomes.size() % 3);
            recorder.outcomes.push_back({true, exitCode});
            emit child->finished(exitCode, QProcess::NormalExit);
        }
        if (int(recorder.outcomes.size()) >= runsAsked && recorder.live.empty())
            break;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// The scout makes the control script executable through the shell when it
// is constructed; the fuzzer starts no process, that one neither.
extern "C" int system(const char *)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    const struct rlimit limit = {kDescriptorLimit, kDescriptorLimit};
    setrlimit(RLIMIT_NOFILE, &limit);
    __UlkDbgTraceOpen("/dev/null", __FILE__);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray stream = untilStop(QByteArray(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1)));
    Expected expected = model(stream);
    int runsAsked = 0;
    for (const auto &[command, runs] : expected.runs)
        runsAsked += runs;

    FuzzRecorder &recorder = FuzzRecorder::instance();
    recorder.reset();
    auto *scout = new CScout();
    ChunkDevice input;
    // Read sizes from 1 to 2^k bytes, k and the sequence from the first byte.
    uint32_t random = 0x9e3779b9u ^ data[0];
    const uint32_t largest = 1u << (data[0] % 12);
    for (qsizetype at = 0; at < stream.size();) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        const qsizetype count = qMin<qsizetype>(1 + random % largest, stream.size() - at);
        input.append(stream.mid(at, count));
        at += count;
        scout->ReadCommands(input);
    }
    drain(runsAsked);
    delete scout;

    std::vector<QByteArray> direct;
    std::vector<RunReply> runReplies;
    std::map<Protocol::Command, int> runs;
    for (const QByteArray &reply : recorder.replies) {
        if (const std::optional<RunReply> runReply = runReplyOf(reply)) {
            runReplies.push_back(*runReply);
            ++runs[runReply->command];
        } else {
            direct.push_back(reply);
        }
    }
    if (direct.size() != expected.direct.size())
        fail("number of direct replies", QByteArray::number(qulonglong(direct.size())) + " instead of "
                                             + QByteArray::number(qulonglong(expected.direct.size())));
    for (size_t i = 0; i < direct.size(); ++i) {
        if (direct[i] != expected.direct[i])
            fail("direct reply", direct[i] + " instead of " + expected.direct[i]);
    }
    if (runReplies.size() != recorder.outcomes.size())
        fail("run replies and the runs' ends", QByteArray::number(qulonglong(runReplies.size())));
    for (size_t i = 0; i < runReplies.size(); ++i) {
        const FuzzRecorder::Outcome &reported = runReplies[i].outcome;
        const FuzzRecorder::Outcome &ended = recorder.outcomes[i];
        if (reported.started != ended.started || reported.exitCode != ended.exitCode)
            fail("run reply differs from the run's end", QByteArray::number(qulonglong(i)));
    }
    // The reboot's replies are the removal's: the two are counted together.
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        if (runs[row.command] != expected.runs[row.command])
            fail("runs per command", QByteArray::number(int(runReplies.size())));
    }
    return 0;
}
