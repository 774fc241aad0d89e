// Reading a reply's fields.
#include "replyfields.h"

#include "Common/protocol.h"

#include <QByteArrayView>

#include <string_view>

QList<QByteArray> ProtocolFields(const QByteArray &line)
{
    QList<QByteArray> fields;
    for (const QByteArray &field : line.split(' '))
        if (!field.isEmpty())
            fields << field;
    return fields;
}

ReplyFields::ReplyFields(const QByteArray &reply) : fields(ProtocolFields(reply))
{
    const QByteArray first = fields.value(0);
    statusField = Protocol::StatusField(std::string_view(first.constData(), size_t(first.size())));
}

bool ReplyFields::ReportsFailure() const
{
    return HasStatus() && fields.at(statusField) != Protocol::kSuccess;
}

int ReplyFields::Code() const
{
    bool ok = false;
    const int code = fields.value(statusField).toInt(&ok);
    return ok ? code : -1;
}

QString ReplyFields::Words() const
{
    return QString::fromUtf8(fields.mid(statusField + 1).join(' '));
}

int ReplyCode(const QByteArray &reply)
{
    return ReplyFields(reply).Code();
}

QString ReplyWords(const QByteArray &reply)
{
    return ReplyFields(reply).Words();
}

bool ReplyReportsFailure(const QByteArray &reply)
{
    return ReplyFields(reply).ReportsFailure();
}

QByteArray StepOfReply(const QByteArray &reply)
{
    for (const Protocol::CommandRow &row : Protocol::kCommands)
        for (std::size_t i = 0; i < row.replyCount; ++i)
            if (row.replies[i].step && reply.startsWith(QByteArrayView(Protocol::Head(row.replies[i].format))))
                return row.replies[i].step;
    return QByteArray();
}

QByteArray StepRefused(const QByteArray &reply)
{
    for (const Protocol::CommandRow &row : Protocol::kCommands)
        if (row.refusalEnds && reply.startsWith(row.prefix))
            return row.refusalEnds;
    return QByteArray();
}
