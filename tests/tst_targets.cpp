// The console's target grammar and its inventory forms, as pure units: a
// table of patterns over one inventory, and a table of inventories (INI
// with variables and children, YAML, a host list, a cycle, a secret).
#include "inventory.h"
#include "targetpattern.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// web1 and web2 in web, db1 in db, prod holds both through children;
// group variables under the hosts' own.
const QByteArray kIni = "solo ansible_host=10.0.0.9\n"
                        "[web]\n"
                        "web1 ansible_host=10.0.0.1 ansible_user=deploy\n"
                        "web2 ansible_host=10.0.0.2 ansible_port=2222\n"
                        "[web:vars]\n"
                        "ansible_user=webops\n"
                        "ansible_ssh_private_key_file=keys/web key\n"
                        "[db]\n"
                        "db1 ansible_host=10.0.0.3 ansible_ssh_common_args='-o ProxyJump=admin@bastion:2200 -C'\n"
                        "[prod:children]\n"
                        "web\n"
                        "db\n"
                        "[prod:vars]\n"
                        "ansible_user=produser\n"
                        "[all:vars]\n"
                        "ansible_port=22\n";

// The same hosts and groups in the YAML form.
const QByteArray kYaml = "all:\n"
                         "  vars:\n"
                         "    ansible_port: 22\n"
                         "  hosts:\n"
                         "    solo: { ansible_host: 10.0.0.9 }\n"
                         "  children:\n"
                         "    prod:\n"
                         "      vars: { ansible_user: produser }\n"
                         "      children:\n"
                         "        web:\n"
                         "          vars:\n"
                         "            ansible_user: webops\n"
                         "            ansible_ssh_private_key_file: keys/web key\n"
                         "          hosts:\n"
                         "            web1: { ansible_host: 10.0.0.1, ansible_user: deploy }\n"
                         "            web2: { ansible_host: 10.0.0.2, ansible_port: 2222 }\n"
                         "        db:\n"
                         "          hosts:\n"
                         "            db1:\n"
                         "              ansible_host: 10.0.0.3\n"
                         "              ansible_ssh_common_args: -o ProxyJump=admin@bastion:2200 -C\n";

// One target in a line: name address user port key jump.
QByteArray shown(const Target &target)
{
    return QByteArrayList{target.name, target.address, target.user, target.port, target.identityFile, target.proxyJump}
        .join(' ')
        .trimmed();
}

} // namespace

// Three table-driven tests, each loading a new Inventory: forms() resolves one name, refused()
// expects Load to give a reason, and patterns() runs SelectTargets over one fixed inventory. What
// they share is the temporary directory that write() fills.
class TargetsTest : public QObject
{
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
    void refused_data();
    void refused();
    void patterns_data();
    void patterns();

private:
    // Puts an inventory where Load can read it and returns its path. A failure ends the run
    // through qFatal, because QVERIFY leaves by a bare return, which a function with a result
    // cannot have. WriteOnly truncates, so a name that several rows use, such as hosts.ini, starts
    // empty each time.
    QString write(const QString &name, const QByteArray &text)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        // The file closes and flushes its buffer when it goes out of scope here, so the caller's
        // Load finds the whole text.
        return file.fileName();
    }

    QTemporaryDir dir;
};

void TargetsTest::forms_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QByteArrayList>("hosts");

    // The inventory names its key by a relative path. The expected path starts at the current
    // directory, not at the temporary directory that holds the inventory. The blank in the path
    // belongs to it, though the INI form has no quotes around it.
    const QByteArray key = QFile::encodeName(QDir::current().absoluteFilePath(QStringLiteral("keys/web key")));
    // The nearest setting wins: web1 keeps its own user deploy, web2 takes webops from web rather
    // than produser from prod, and db1, whose group sets no user, gets produser. Port 22 from the
    // variables of all shows as an empty field, hence the two blanks after deploy, while 2222 of
    // web2 is shown.
    const QByteArrayList prod = {"web1 10.0.0.1 deploy  " + key, "web2 10.0.0.2 webops 2222 " + key,
                                 "db1 10.0.0.3 produser   admin@bastion:2200"};
    // The third form has the YAML text under a name without a suffix, so its format has to be
    // recognised from the text, which begins with "all:".
    for (const auto &[form, name, text] :
         {std::tuple{"INI", "hosts.ini", kIni}, std::tuple{"YAML", "hosts.yml", kYaml},
          std::tuple{"YAML by its first line", "hosts", kYaml}}) {
        QTest::addRow("%s: nested groups, the nearest variables", form)
            << QString::fromLatin1(name) << text << QByteArray("prod") << prod;
        // solo is in no group and comes before the hosts of prod; the order of the list is part of
        // the comparison.
        QTest::addRow("%s: all", form) << QString::fromLatin1(name) << text << QByteArray("all")
                                       << QByteArrayList{"solo 10.0.0.9"} + prod;
        QTest::addRow("%s: ungrouped", form) << QString::fromLatin1(name) << text << QByteArray("ungrouped")
                                             << QByteArrayList{"solo 10.0.0.9"};
    }
    // A group without hosts must still be known: Knows() is true while Resolve() gives an empty
    // list, which is not the same as an unknown name.
    QTest::newRow("INI: an empty group is a name") << QStringLiteral("e.ini") << QByteArray("[empty]\n[x]\nh1\n")
                                                   << QByteArray("empty") << QByteArrayList();
}

void TargetsTest::forms()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, word);
    QFETCH(QByteArrayList, hosts);
    Inventory inventory;
    QStringList notes;
    // Load returns the reason for a refusal, so an empty string means that the inventory was
    // accepted.
    QCOMPARE(inventory.Load(write(name, text), &notes), QString());
    QVERIFY(inventory.Knows(word));
    QByteArrayList got;
    for (const Target &target : inventory.Resolve(word))
        got << shown(target);
    QCOMPARE(got, hosts);
    // Both large inventories give db1 the ssh arguments "-o ProxyJump=admin@bastion:2200 -C". The
    // jump host is taken from them, and the -C beside it has to be reported as a note, not dropped
    // in silence. The small INI row has no such argument and expects no note.
    if (text.contains("-C"))
        QVERIFY2(notes.join(QLatin1Char('\n')).contains(QLatin1String("ignored -C of ansible_ssh_common_args")),
                 qPrintable(notes.join(QLatin1Char('\n'))));
}

void TargetsTest::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");

    // The reason has to spell out the whole loop, from a through b and c back to a. That c also
    // has a host of its own does not make the loop acceptable.
    QTest::newRow("INI: a cycle of children")
        << QStringLiteral("c.ini") << QByteArray("[a:children]\nb\n[b:children]\nc\n[c:children]\na\n[c]\nh\n")
        << QStringLiteral("the group a is its own child (a > b > c > a); refused");
    // The nesting in the text ends, but a appears again below b. Groups of one name are one group,
    // so a becomes its own descendant.
    QTest::newRow("YAML: a cycle of children")
        << QStringLiteral("c.yml") << QByteArray("all:\n  children:\n    a:\n      children:\n        b:\n"
                                                 "          children:\n            a:\n")
        << QStringLiteral("is its own child");
    // The expected place is s.ini:4 because the variable stands on the fourth line, after [web],
    // web1 and [web:vars].
    QTest::newRow("INI: a become password")
        << QStringLiteral("s.ini") << QByteArray("[web]\nweb1\n[web:vars]\nansible_become_password=hunter2\n")
        << QStringLiteral("s.ini:4: ansible_become_password refused unread: a password never comes from an inventory; "
                          "give it with --password-file or --password-fd");
    QTest::newRow("YAML: a login password")
        << QStringLiteral("s.yml") << QByteArray("all:\n  hosts:\n    web1:\n      ansible_password: hunter2\n")
        << QStringLiteral("ansible_password refused unread");
    // The word after -J begins with a dash, so ssh could take it for an option instead of a host.
    QTest::newRow("a jump host that is an option")
        << QStringLiteral("j.ini") << QByteArray("h ansible_ssh_common_args='-J -oProxyCommand=evil'\n")
        << QStringLiteral("refused jump host in ansible_ssh_common_args");
    // The single quotes belong to the INI syntax; the value inside them is a"b, and its double
    // quote is what gets refused.
    QTest::newRow("a key file with a quote")
        << QStringLiteral("k.ini") << QByteArray("h ansible_ssh_private_key_file='a\"b'\n")
        << QStringLiteral("refused ansible_ssh_private_key_file");
    // This text is valid YAML; it is refused for the key members, which is none of the three that
    // a group may have.
    QTest::newRow("YAML: not the tool's shape") << QStringLiteral("b.yml") << QByteArray("all:\n  members: [a]\n")
                                                << QStringLiteral("only hosts, vars and children may be under a group");
    QTest::newRow("YAML: not YAML") << QStringLiteral("n.yml") << QByteArray("all: [\n")
                                    << QStringLiteral("not a YAML inventory");
    QTest::newRow("INI: an open quote") << QStringLiteral("q.ini") << QByteArray("h ansible_user='x\n")
                                        << QStringLiteral("a quote that does not end");
    // The comma makes this name a host list, so refused() passes it on as it stands and the text
    // column stays empty.
    QTest::newRow("a host list with an option") << QStringLiteral("-x,web1,") << QByteArray()
                                                << QStringLiteral("refused host name: -x");
}

void TargetsTest::refused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    Inventory inventory;
    QStringList notes;
    // A name with a comma is itself the source; any other name becomes a file holding the row's
    // text.
    const QString source = name.contains(QLatin1Char(',')) ? name : write(name, text);
    const QString problem = inventory.Load(source, &notes);
    // No row has an empty reason, so an inventory that loads without a problem fails here too.
    QVERIFY2(problem.contains(why), qPrintable(problem));
    // The password used in the two password rows must not be repeated in the message that refuses
    // it.
    QVERIFY(!problem.contains(QLatin1String("hunter2")));
}

void TargetsTest::patterns_data()
{
    QTest::addColumn<QByteArrayList>("words");
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QByteArrayList>("targets"); // or the refusal, alone
    const QByteArray limitNone;

    QTest::newRow("a group and a host") << QByteArrayList{"web", "solo"} << limitNone
                                        << QByteArrayList{"web1", "web2", "solo"};
    // The order is that of first mention: web1, then db1 from db, then web, which adds web2 alone
    // because web1 is already there.
    QTest::newRow("commas and colons join, each host once")
        << QByteArrayList{"web1,db:web"} << limitNone << QByteArrayList{"web1", "db1", "web2"};
    // Exclusions apply to the finished union, not from left to right: prod gives web1, web2 and
    // db1, and web2 is then taken out although its exclusion was written first.
    QTest::newRow("exclusion, wherever it stands") << QByteArrayList{"!web2", "prod"} << limitNone
                                                   << QByteArrayList{"web1", "db1"};
    // all gives solo, web1, web2 and db1; the intersection with web leaves web1 and web2; the
    // exclusion leaves web2.
    QTest::newRow("intersection") << QByteArrayList{"all:&web:!web1"} << limitNone << QByteArrayList{"web2"};
    QTest::newRow("USER@HOST, HOST:PORT, [V6]:PORT, a bare IPv6 address")
        << QByteArrayList{"bob@192.0.2.1", "192.0.2.2:2200", "admin@[2001:db8::5]:2201", "fe80::1%eth0"} << limitNone
        << QByteArrayList{"192.0.2.1 192.0.2.1 bob", "192.0.2.2_2200 192.0.2.2  2200",
                          "2001:db8::5_2201 2001:db8::5 admin 2201", "fe80::1%eth0 fe80::1%eth0"};
    // The typed user and port are used with the address from the inventory, and the name stays
    // web1, without the port suffix that a host outside the inventory gets.
    QTest::newRow("a user and a port for an inventory host")
        << QByteArrayList{"root@web1:2022"} << limitNone << QByteArrayList{"web1 10.0.0.1 root 2022"};
    // The limit takes the same grammar as the targets: web and db give web1, web2 and db1, less
    // web2, so solo drops out of all.
    QTest::newRow("--limit") << QByteArrayList{"all"} << QByteArray("web:db:!web2")
                             << QByteArrayList{"web1", "db1"};
    // A selection emptied by the limit gets its own message, naming the limit, unlike a pattern
    // that matches nothing by itself.
    QTest::newRow("--limit leaves nothing") << QByteArrayList{"solo"} << QByteArray("web")
                                            << QByteArrayList{"t: no host of solo is within --limit web"};
    QTest::newRow("a typo: the closest name") << QByteArrayList{"wbe1"} << limitNone
                                              << QByteArrayList{"t: wbe1 is not in the inventory; did you mean web1? "
                                                                "(USER@HOST or an address names a host outside it)"};
    QTest::newRow("a full name: its first label") << QByteArrayList{"db1.example.com"} << limitNone
                                                  << QByteArrayList{"t: db1.example.com is not in the inventory; "
                                                                    "did you mean db1? (USER@HOST or an address names a "
                                                                    "host outside it)"};
    // The old "did you mean all?": no name is close, none is suggested.
    QTest::newRow("a full name close to nothing")
        << QByteArrayList{"mx.example.net"} << limitNone
        << QByteArrayList{"t: mx.example.net is not in the inventory (USER@HOST, HOST:PORT or an address names a host "
                          "outside it)"};
    QTest::newRow("a port out of range") << QByteArrayList{"h:70000"} << limitNone
                                         << QByteArrayList{"t: refused port in 'h:70000': a port is a number from 1 to 65535"};
    // The user in front does not exempt the host part from the rule about a leading dash.
    QTest::newRow("an option for a host") << QByteArrayList{"u@-oProxyCommand=x"} << limitNone
                                          << QByteArrayList{"t: refused target 'u@-oProxyCommand=x': a host is letters, "
                                                            "digits and . _ : % -, not beginning with -"};
    QTest::newRow("an empty element") << QByteArrayList{"web::db"} << limitNone
                                      << QByteArrayList{"t: an empty element in 'web::db'"};
    QTest::newRow("nothing left") << QByteArrayList{"web:!web"} << limitNone
                                  << QByteArrayList{"t: no host matches web:!web"};
}

void TargetsTest::patterns()
{
    QFETCH(QByteArrayList, words);
    QFETCH(QByteArray, limit);
    QFETCH(QByteArrayList, targets);
    Inventory inventory;
    QStringList notes;
    QCOMPARE(inventory.Load(write(QStringLiteral("p.ini"), "solo\n[web]\nweb1 ansible_host=10.0.0.1\nweb2\n"
                                                           "[db]\ndb1\n[prod:children]\nweb\ndb\n"),
                            &notes),
             QString());
    // The limit is kept in the inventory, so it has to be set before SelectTargets reads it.
    inventory.SetLimit(limit);
    QList<Target> selected;
    const QString problem = SelectTargets("t", words, inventory, &selected);
    // The refusal and the selected targets go into one list. A refusal that also left targets in
    // selected would give more entries than the row expects, and fail.
    QByteArrayList got;
    if (!problem.isEmpty())
        got << problem.toUtf8();
    // The expected entry at the same position picks the form: with a blank in it the whole target
    // is shown, otherwise the name alone. value() gives an empty array past the end, so a surplus
    // target is added by name and fails the comparison instead of reading out of range.
    for (const Target &target : selected)
        got << (targets.value(got.size()).contains(' ') ? shown(target) : target.name);
    QCOMPARE(got, targets);
}

QTEST_GUILESS_MAIN(TargetsTest)
#include "tst_targets.moc"
