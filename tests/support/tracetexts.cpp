// Reading a trace file back in tests.
#include "tracetexts.h"

#include <QRegularExpression>

QByteArrayList TraceMessages(const QByteArray &trace)
{
    static const QRegularExpression line(
        QStringLiteral("[\\w.]+\\[\\d+\\]: (.*?)\r\n(?=[\\w.]+\\[\\d+\\]: |/{70}\r\n|$)"),
        QRegularExpression::DotMatchesEverythingOption);
    QByteArrayList messages;
    auto matches = line.globalMatch(QString::fromUtf8(trace));
    while (matches.hasNext())
        messages << matches.next().captured(1).toUtf8();
    return messages;
}

QStringList TraceLinesWithoutLineNumbers(const QByteArray &trace)
{
    static const QRegularExpression prefix(QStringLiteral("^([^\\[]+)\\[\\d+\\]: "));
    QStringList lines = QString::fromUtf8(trace).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (QString &line : lines)
        line.replace(prefix, QStringLiteral("\\1: "));
    return lines;
}
