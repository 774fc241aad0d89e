// The port the console's ssh configuration alone gives a host, which host
// agents are told so that their scripts need not ask ssh: only where that
// file is all ssh reads and no jump host applies.
#include "sshconfigfile.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

Target target(const QByteArray &name, const QByteArray &port, const QByteArray &jump = {})
{
    Target t;
    t.name = name;
    t.address = "10.0.0." + QByteArray::number(name.size());
    t.user = "admin";
    t.port = port;
    t.proxyJump = jump;
    t.identityFile = port.isEmpty() && jump.isEmpty() ? QByteArray("/keys/id") : QByteArray();
    return t;
}

} // namespace

class SshConfigFileTest : public QObject
{
    Q_OBJECT

private slots:
    void knownPort_data();
    void knownPort();
};

// An empty expected port means that no port is known, which differs from "22", the answer where
// nothing names another port.
void SshConfigFileTest::knownPort_data()
{
    QTest::addColumn<QString>("include");
    QTest::addColumn<QList<Target>>("hosts");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("port");

    const QList<Target> hosts = {target("web1", "2222"), target("db1", ""), target("edge", "", "admin@bastion:2200")};
    QTest::newRow("its own entry's port") << QString() << hosts << QByteArray("web1") << QByteArray("2222");
    QTest::newRow("matched as ssh does, in lower case") << QString() << hosts << QByteArray("WEB1") << QByteArray("2222");
    QTest::newRow("an entry without a port") << QString() << hosts << QByteArray("db1") << QByteArray("22");
    QTest::newRow("a host without an entry") << QString() << hosts << QByteArray("10.0.0.9") << QByteArray("22");
    QTest::newRow("a jump host: ssh is asked") << QString() << hosts << QByteArray("edge") << QByteArray();
    QTest::newRow("another configuration read after: ssh is asked")
        << QStringLiteral("/home/admin/.ssh/config") << hosts << QByteArray("web1") << QByteArray();
    // The names differ only in case and the ports disagree (2222 and 2200), so neither may be
    // given.
    QTest::newRow("two entries for one name: ssh is asked")
        << QString() << QList<Target>{target("web1", "2222"), target("WEB1", "2200")} << QByteArray("web1") << QByteArray();
}

void SshConfigFileTest::knownPort()
{
    QFETCH(QString, include);
    QFETCH(QList<Target>, hosts);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, port);
    // Each row gets a directory of its own, declared before the file object and so removed after
    // that is destroyed.
    QTemporaryDir dir;
    SshConfigFile file;
    QVERIFY(file.Create(dir.filePath(QStringLiteral("ssh_config")), include, hosts));
    QCOMPARE(file.KnownPort(host), port);
}

QTEST_GUILESS_MAIN(SshConfigFileTest)
#include "tst_sshconfigfile.moc"
