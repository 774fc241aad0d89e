// The one grammar every command names its targets in, as operators write
// them for ssh and for the configuration tool whose inventories the console
// reads. A pattern is a list of elements, separated by commas, blanks or
// ":"; an element is an inventory name (a host, a group, "all"), or a host
// outside the inventory: HOST, USER@HOST, HOST:PORT, USER@HOST:PORT,
// [V6]:PORT (a bare IPv6 address is one host). An element after ":&" keeps
// only the hosts also in it, one after ":!" takes its hosts away; the
// plain elements are joined first, then the intersections, then the
// exclusions are applied, whatever their order in the pattern. Each host
// comes once, in the order it was first named.
#pragma once

#include "inventory.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The targets `words` name (each word may hold several elements), within
// the inventory's limit (Inventory::SetLimit). Empty on success, else why
// nothing is selected: a refused element, a name that is not in the
// inventory (with the closest name when one is close), nothing left.
// `form` names the command in the message. Users stay as the inventory or
// the pattern gave them: FillUsers completes them.
QString SelectTargets(const char *form, const QList<QByteArray> &words, const Inventory &inventory,
                      QList<Target> *targets);
// `user`, when given, for every target; else the target's own, else the
// console user's name. Each user becomes part of a directory's name
// (USER@HOST), so it is checked here: empty, or why one is refused.
QString FillUsers(const char *form, QList<Target> *targets, const QByteArray &user);
// The name of the inventory closest to `word`, or empty when none is
// close enough to be the one meant.
QByteArray ClosestName(const QByteArray &word, const Inventory &inventory);
// Edits from a to b: insertions, deletions, substitutions, and two
// neighbours swapped counting as one (the commonest typo, as in "wbe1").
int EditDistance(const QByteArray &a, const QByteArray &b);
