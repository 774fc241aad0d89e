// Reading a command line once: its command by the protocol's table, its
// fields by the protocol's rules.
#include "requestview.h"

#include <cstring>

namespace {
const QChar kBlank = QLatin1Char(' ');
}

RequestView::RequestView(const char *received)
    : line(QString::fromUtf8(received)),
      command(Protocol::RowFor(std::string_view(received, strlen(received))).command)
{
    for (qsizetype at = 0; at < line.size();) {
        if (line.at(at) == kBlank) {
            ++at;
            continue;
        }
        qsizetype end = line.indexOf(kBlank, at);
        if (end < 0)
            end = line.size();
        fields.append({at, end - at});
        at = end;
    }
}

RequestView::RequestView(const QString &line)
    : RequestView(line.toUtf8().constData())
{
}

QString RequestView::Field(int index) const
{
    if (index < 0 || index >= fields.size())
        return QString();
    return line.mid(fields[index].at, fields[index].size);
}

QString RequestView::FieldBeforeLineEnd(int index) const
{
    return Field(index).remove(QLatin1Char('\n'));
}

int RequestView::Number(int index) const
{
    return Field(index).trimmed().toInt();
}

int RequestView::BlankCount() const
{
    return int(line.count(kBlank));
}

QString RequestView::AfterBlanks(int count) const
{
    qsizetype at = -1;
    for (int blank = 0; blank < count; ++blank) {
        at = line.indexOf(kBlank, at + 1);
        if (at < 0)
            return QString();
    }
    return line.mid(at + 1);
}
