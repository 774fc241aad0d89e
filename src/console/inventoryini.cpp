// The INI form of an inventory: "[group]" headers, one host a line (its
// name, then KEY=VALUE variables, a value with blanks in quotes),
// "[group:vars]" with one KEY=VALUE a line, "[group:children]" with one
// group a line. Hosts above the first header are in "ungrouped". Comments
// begin with "#" or ";".
#include "inventorysource.h"

namespace {

const char kUngrouped[] = "ungrouped";
const char kVarsSuffix[] = ":vars";
const char kChildrenSuffix[] = ":children";
const char kBadLine[] = "%1:%2: not a host line: %3";
const char kBadVariable[] = "%1:%2: not a KEY=VALUE line: %3";
const char kBadSection[] = "%1:%2: not a section this inventory form has: [%3]";
const char kBadQuote[] = "%1:%2: a quote that does not end: %3";

enum class Section { Hosts, Vars, Children };

// The words of a host line; quotes (single or double) hold blanks and are
// taken away. False: a quote left open.
bool wordsOf(const QByteArray &line, QList<QByteArray> *words)
{
    QByteArray word;
    bool inWord = false;
    char quote = 0;
    for (const char byte : line) {
        if (quote) {
            if (byte == quote)
                quote = 0;
            else
                word += byte;
        } else if (byte == '\'' || byte == '"') {
            quote = byte;
            inWord = true;
        } else if (byte == ' ' || byte == '\t') {
            if (inWord)
                *words << word;
            word.clear();
            inWord = false;
        } else {
            word += byte;
            inWord = true;
        }
    }
    if (inWord)
        *words << word;
    return quote == 0;
}

InventoryVariable variableOf(const QByteArray &word, const QString &where)
{
    const qsizetype equals = word.indexOf('=');
    if (equals <= 0)
        return {};
    return {word.left(equals).trimmed(), word.mid(equals + 1).trimmed(), where};
}

} // namespace

QString ReadIniInventory(const QByteArray &text, const QString &path, InventorySource *source)
{
    QByteArray group = kUngrouped;
    Section section = Section::Hosts;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        ++number;
        const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
        const QString shown = QString::fromUtf8(line);
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            QByteArray header = line.mid(1, line.size() - 2).trimmed();
            section = Section::Hosts;
            if (header.endsWith(kVarsSuffix)) {
                section = Section::Vars;
                header.chop(qstrlen(kVarsSuffix));
            } else if (header.endsWith(kChildrenSuffix)) {
                section = Section::Children;
                header.chop(qstrlen(kChildrenSuffix));
            }
            if (header.isEmpty() || header.contains(':') || header.contains(' '))
                return QString::fromLatin1(kBadSection).arg(path).arg(number).arg(QString::fromUtf8(header));
            group = header;
            source->AddGroup(group);
            continue;
        }
        QList<QByteArray> words;
        if (!wordsOf(line, &words))
            return QString::fromLatin1(kBadQuote).arg(path).arg(number).arg(shown);
        switch (section) {
        case Section::Children:
            if (words.size() != 1)
                return QString::fromLatin1(kBadLine).arg(path).arg(number).arg(shown);
            source->AddChild(group, words.first());
            break;
        case Section::Vars: {
            // The whole line is one variable: its value may hold blanks.
            QList<QByteArray> value;
            const InventoryVariable variable = variableOf(line, where);
            if (variable.key.isEmpty() || !wordsOf(variable.value, &value))
                return QString::fromLatin1(kBadVariable).arg(path).arg(number).arg(shown);
            source->groupVariables[group] << InventoryVariable{variable.key, value.join(' '), where};
            break;
        }
        case Section::Hosts: {
            const QByteArray name = words.first();
            source->AddHost(group, name, where);
            for (const QByteArray &word : words.mid(1)) {
                const InventoryVariable variable = variableOf(word, where);
                if (variable.key.isEmpty())
                    return QString::fromLatin1(kBadLine).arg(path).arg(number).arg(shown);
                source->hostVariables[name] << variable;
            }
            break;
        }
        }
    }
    return QString();
}
