// The target grammar: words split into elements, each element resolved,
// then the plain ones joined, the intersections and the exclusions
// applied, and the result narrowed to --limit.
#include "targetpattern.h"

#include <QHostAddress>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

namespace {

const char kAll[] = "all";
const char kNotInInventory[] =
    "%1: %2 is not in the inventory; did you mean %3? (USER@HOST or an address names a host outside it)";
const char kNotInInventoryNoGuess[] =
    "%1: %2 is not in the inventory (USER@HOST, HOST:PORT or an address names a host outside it)";
const char kBadTarget[] = "%1: refused target '%2': a host is letters, digits and . _ : % -, not beginning with -";
const char kBadUser[] = "%1: refused user in '%2': a user is letters, digits and . _ @ -, not beginning with -";
const char kBadUserWord[] = "%1: refused user '%2': a user is letters, digits and . _ @ -, not beginning with -";
const char kBadPort[] = "%1: refused port in '%2': a port is a number from 1 to 65535";
const char kEmptyElement[] = "%1: an empty element in '%2'";
const char kNothingSelected[] = "%1: no host matches %2";
const char kOutsideLimit[] = "%1: no host of %2 is within --limit %3";
const char kAliasSeparator[] = "_";
constexpr int kGuessDistance = 2;

enum class Operation { Join, Intersect, Exclude };

struct Element {
    Operation operation = Operation::Join;
    QByteArray text;
};

QByteArray ownUserName()
{
    const passwd *entry = getpwuid(geteuid());
    return entry ? QByteArray(entry->pw_name) : QByteArray("root");
}

bool isPort(const QByteArray &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port > 0 && port <= 65535 && !text.startsWith('+') && !text.startsWith('0');
}

bool allDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char byte : text)
        if (byte < '0' || byte > '9')
            return false;
    return true;
}

bool isIpv6(const QByteArray &text)
{
    return text.contains(':') && QHostAddress(QString::fromUtf8(text)).protocol() == QAbstractSocket::IPv6Protocol;
}

// One comma-free piece cut at its ":" outside brackets; a part of digits
// alone is the port of the one before, a bare IPv6 address stays whole.
QString splitPiece(const QByteArray &piece, QList<Element> *elements)
{
    const qsizetype at = piece.lastIndexOf('@');
    if (isIpv6(piece.mid(at + 1)) && !piece.startsWith('!') && !piece.startsWith('&')) {
        *elements << Element{Operation::Join, piece};
        return QString();
    }
    QList<QByteArray> parts;
    QByteArray part;
    int depth = 0;
    for (const char byte : piece) {
        if (byte == '[')
            ++depth;
        else if (byte == ']')
            depth = qMax(0, depth - 1);
        if (byte == ':' && depth == 0) {
            parts << part;
            part.clear();
        } else {
            part += byte;
        }
    }
    parts << part;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray &text = parts.at(i);
        if (i > 0 && allDigits(text)) {
            elements->last().text += ':' + text;
            continue;
        }
        Element element;
        element.text = text;
        if (text.startsWith('&'))
            element.operation = Operation::Intersect;
        else if (text.startsWith('!'))
            element.operation = Operation::Exclude;
        if (element.operation != Operation::Join)
            element.text.remove(0, 1);
        if (element.text.isEmpty())
            return QStringLiteral("empty");
        *elements << element;
    }
    return QString();
}

QString notInInventory(const char *form, const QByteArray &word, const Inventory &inventory)
{
    const QByteArray closest = ClosestName(word, inventory);
    if (closest.isEmpty())
        return QString::fromLatin1(kNotInInventoryNoGuess).arg(QLatin1String(form), QString::fromUtf8(word));
    return QString::fromLatin1(kNotInInventory).arg(QLatin1String(form), QString::fromUtf8(word), QString::fromUtf8(closest));
}

// The hosts one element names.
QString resolve(const char *form, const QByteArray &text, const Inventory &inventory, QList<Target> *named)
{
    const qsizetype at = text.lastIndexOf('@');
    const QByteArray user = at < 0 ? QByteArray() : text.left(at);
    QByteArray host = text.mid(at + 1);
    QByteArray port;
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        const QByteArray rest = close < 0 ? QByteArray("x") : host.mid(close + 1);
        if (close < 0 || !isIpv6(host.mid(1, close - 1)) || (!rest.isEmpty() && !rest.startsWith(':')))
            return QString::fromLatin1(kBadTarget).arg(QLatin1String(form), QString::fromUtf8(text));
        port = rest.mid(1);
        host = host.mid(1, close - 1);
        if (!rest.isEmpty() && !isPort(port))
            return QString::fromLatin1(kBadPort).arg(QLatin1String(form), QString::fromUtf8(text));
    } else if (!isIpv6(host) && host.contains(':')) {
        port = host.mid(host.lastIndexOf(':') + 1);
        host = host.left(host.lastIndexOf(':'));
        if (!isPort(port))
            return QString::fromLatin1(kBadPort).arg(QLatin1String(form), QString::fromUtf8(text));
    }
    if (at >= 0 && !IsSafeUserName(user))
        return QString::fromLatin1(kBadUser).arg(QLatin1String(form), QString::fromUtf8(text));
    if (inventory.Knows(host)) {
        // An inventory name, with the user or port given here instead.
        for (Target target : inventory.Resolve(host)) {
            if (!user.isEmpty())
                target.user = user;
            if (!port.isEmpty())
                target.port = port == "22" ? QByteArray() : port;
            *named << target;
        }
        return QString();
    }
    // With an inventory loaded, a bare word that is no name of it is taken
    // for a typing error, not for a host to look up: an address, the local
    // machine's names, USER@HOST and HOST:PORT still name hosts outside it.
    if (!inventory.IsEmpty() && user.isEmpty() && port.isEmpty() && !IsThisMachineName(host)
        && QHostAddress(QString::fromUtf8(host)).isNull() && IsSafeHostName(host))
        return notInInventory(form, host, inventory);
    if (!IsSafeHostName(host))
        return QString::fromLatin1(kBadTarget).arg(QLatin1String(form), QString::fromUtf8(text));
    Target target;
    target.address = host;
    target.name = host;
    target.user = user;
    if (!port.isEmpty() && port != "22") {
        // ssh is told the port by the console's configuration, under a
        // name no host has ("_" is not allowed in a host name).
        target.port = port;
        target.name = host + kAliasSeparator + port;
        target.aliased = true;
    }
    *named << target;
    return QString();
}

// What makes two targets one: the host as the scripts reach it, and the user.
QByteArray keyOf(const Target &target)
{
    return target.user + '@' + target.ProtocolAddress() + ':' + target.port;
}

// A name, for --limit: the inventory name or the host as typed.
bool sameHost(const Target &a, const Target &b)
{
    return a.name == b.name && (a.port == b.port || b.port.isEmpty());
}

QString evaluate(const char *form, const QList<QByteArray> &words, const Inventory &inventory, QList<Target> *targets)
{
    QList<Element> elements;
    for (const QByteArray &word : words)
        for (const QByteArray &piece : word.split(',')) {
            if (piece.isEmpty())
                continue;
            if (!splitPiece(piece, &elements).isEmpty())
                return QString::fromLatin1(kEmptyElement).arg(QLatin1String(form), QString::fromUtf8(piece));
        }
    QList<Target> joined;
    QList<QList<Target>> intersections, exclusions;
    for (const Element &element : elements) {
        QList<Target> named;
        const QString problem = resolve(form, element.text, inventory, &named);
        if (!problem.isEmpty())
            return problem;
        if (element.operation == Operation::Join) {
            for (const Target &target : named) {
                bool known = false;
                for (const Target &other : joined)
                    known = known || keyOf(other) == keyOf(target);
                if (!known)
                    joined << target;
            }
        } else {
            (element.operation == Operation::Intersect ? intersections : exclusions) << named;
        }
    }
    for (const Target &target : joined) {
        bool kept = true;
        for (const QList<Target> &set : intersections)
            kept = kept && std::any_of(set.begin(), set.end(), [&](const Target &t) { return sameHost(target, t); });
        for (const QList<Target> &set : exclusions)
            kept = kept && std::none_of(set.begin(), set.end(), [&](const Target &t) { return sameHost(target, t); });
        if (kept)
            *targets << target;
    }
    return QString();
}

} // namespace

QString SelectTargets(const char *form, const QList<QByteArray> &words, const Inventory &inventory,
                      QList<Target> *targets)
{
    QList<Target> selected;
    const QString problem = evaluate(form, words, inventory, &selected);
    if (!problem.isEmpty())
        return problem;
    const QString shown = QString::fromUtf8(QByteArrayList(words).join(' '));
    if (selected.isEmpty())
        return QString::fromLatin1(kNothingSelected).arg(QLatin1String(form), shown);
    if (!inventory.Limit().isEmpty()) {
        QList<Target> within;
        const QString limitProblem = evaluate("--limit", {inventory.Limit()}, inventory, &within);
        if (!limitProblem.isEmpty())
            return limitProblem;
        QList<Target> narrowed;
        for (const Target &target : selected)
            if (std::any_of(within.begin(), within.end(), [&](const Target &t) { return sameHost(target, t); }))
                narrowed << target;
        if (narrowed.isEmpty())
            return QString::fromLatin1(kOutsideLimit).arg(QLatin1String(form), shown, QString::fromUtf8(inventory.Limit()));
        selected = narrowed;
    }
    *targets << selected;
    return QString();
}

QString FillUsers(const char *form, QList<Target> *targets, const QByteArray &user)
{
    for (Target &target : *targets) {
        if (!user.isEmpty())
            target.user = user;
        if (target.user.isEmpty())
            target.user = ownUserName();
        if (!IsSafeUserName(target.user))
            return QString::fromLatin1(kBadUserWord).arg(QLatin1String(form), QString::fromUtf8(target.user));
    }
    return QString();
}

QByteArray ClosestName(const QByteArray &word, const Inventory &inventory)
{
    // A full name whose first label is an inventory host's name is that
    // host, as "web1.example.com" is web1.
    const QByteArray label = word.left(word.indexOf('.'));
    if (word.contains('.') && inventory.Knows(label) && label != kAll)
        return label;
    QByteArray closest;
    int closestDistance = kGuessDistance + 1;
    for (const QString &name : inventory.Names()) {
        const QByteArray candidate = name.toUtf8();
        if (candidate == kAll)
            continue;
        const int d = EditDistance(word, candidate);
        // Close by name: few edits, and fewer than half the word.
        if (d < closestDistance && 2 * d < qMax(word.size(), candidate.size())) {
            closest = candidate;
            closestDistance = d;
        }
    }
    return closest;
}

int EditDistance(const QByteArray &a, const QByteArray &b)
{
    const qsizetype columns = b.size() + 1;
    QList<int> d((a.size() + 1) * columns);
    const auto at = [&d, columns](qsizetype i, qsizetype j) -> int & { return d[i * columns + j]; };
    for (qsizetype i = 0; i <= a.size(); ++i)
        at(i, 0) = int(i);
    for (qsizetype j = 0; j <= b.size(); ++j)
        at(0, j) = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            at(i, j) = qMin(qMin(at(i - 1, j) + 1, at(i, j - 1) + 1), at(i - 1, j - 1) + cost);
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                at(i, j) = qMin(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(a.size(), b.size());
}
