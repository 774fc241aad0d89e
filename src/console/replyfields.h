// A reply's fields, read in this one place: the protocol separates them by
// runs of blanks, and the status field is Protocol::StatusField's (the
// third, or the second after the reboot's word); "0" is success.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The fields of a protocol line, a run of blanks one separator.
QList<QByteArray> ProtocolFields(const QByteArray &line);

class ReplyFields
{
public:
    explicit ReplyFields(const QByteArray &reply);

    // Whether the reply has a status field (a ping's has none).
    bool HasStatus() const { return fields.size() > statusField; }
    // True when the status field reports a failure.
    bool ReportsFailure() const;
    // The status as a number, -1 when it is none.
    int Code() const;
    // The words after the status, joined by one blank.
    QString Words() const;

private:
    QList<QByteArray> fields;
    int statusField = 0;
};

// The status field of a run's reply ("d Kestrid 3 " gives 3, -1 when it
// is no number), and the words after it ("Unable to start Quilm0 0").
int ReplyCode(const QByteArray &reply);
QString ReplyWords(const QByteArray &reply);
// True when the reply's status field reports a failure.
bool ReplyReportsFailure(const QByteArray &reply);
// The step of the run a reply ends (discovery, install, remove, reboot),
// as the command table names it; also for the other replies of the same
// command's row that begin as that run reply does; empty for the rest.
QByteArray StepOfReply(const QByteArray &reply);
// The step of the run a refusal ends: a reply that begins as a line of a
// command whose row says so (a refused description ends its removal);
// empty for the rest.
QByteArray StepRefused(const QByteArray &reply);
