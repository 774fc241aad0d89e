// The command in flight (pendingcommand.h).
#include "pendingcommand.h"

#include "facts.h"
#include "replyfields.h"

namespace {

const char kResultSuffix[] = ".xml";

} // namespace

void PendingCommand::Begin(const QByteArray &shownLine)
{
    typed = shownLine;
    failures.clear();
    runs.clear();
    sinceSent.start();
}

Run *PendingCommand::RunOf(const QByteArray &login, const QByteArray &step)
{
    for (Run &run : runs)
        if (run.step == step && run.target.Login() == login)
            return &run;
    return nullptr;
}

bool PendingCommand::Failed(const QByteArray &login) const
{
    for (const Run &run : runs)
        if (run.target.Login() == login && !RunSucceeded(run))
            return true;
    return false;
}

void PendingCommand::Settle(Run *run, const QByteArray &reply, const std::optional<StatusRecord> &record,
                            bool attributed) const
{
    const QByteArray step = run->step;
    const int code = ReplyCode(reply);
    if (record) {
        run->reason = record->reason;
        run->outcome = record->outcome;
        run->bootId = record->bootId;
        if (!record->port.isEmpty() && run->target.port.isEmpty() && record->port != "22")
            run->target.port = record->port;
    } else {
        run->attributed = attributed;
        run->reason = ReplyWords(reply);
        run->agentsOwn = !run->reason.isEmpty();
    }
    run->done = true;
    run->reply = reply;
    run->code = code;
    if (step == "discovery" && code == 0) {
        run->resultPath = resultDir + QLatin1Char('/') + QString::fromUtf8(run->target.ProtocolAddress())
                          + QLatin1String(kResultSuffix);
        QString error;
        run->facts = ReadFacts(run->resultPath, &error);
    }
}
