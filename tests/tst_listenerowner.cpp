// Finding the owner of the parent's end in the kernel's socket tables: the
// accepted connection, with IPv4, IPv6 and IPv4-mapped addresses, the
// listener when no connection matches, and nothing for another port.
#include "Common/listenerowner.h"

#include <QTest>

namespace {

const QByteArray kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line; `local` and `remote` in the kernel's hexadecimal form.
QByteArray entry(const QByteArray &local, const QByteArray &remote, const QByteArray &state, int uid)
{
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 "
           + QByteArray::number(uid) + "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

// Four address bytes as the kernel prints them: the word they make in memory.
QByteArray hexWord(const quint8 (&bytes)[4])
{
    quint32 word;
    memcpy(&word, bytes, sizeof word);
    return QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

const quint8 kLoopback4[4] = {127, 0, 0, 1};
const quint8 kZero[4] = {0, 0, 0, 0};
const quint8 kOne[4] = {0, 0, 0, 1};
const quint8 kMapped[4] = {0, 0, 0xff, 0xff};

QByteArray v4(quint16 port)
{
    return hexWord(kLoopback4) + ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}
QByteArray v6Loopback(quint16 port)
{
    return hexWord(kZero) + hexWord(kZero) + hexWord(kZero) + hexWord(kOne) + ":"
           + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}
QByteArray v6Mapped(quint16 port)
{
    return hexWord(kZero) + hexWord(kZero) + hexWord(kMapped) + hexWord(kLoopback4) + ":"
           + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}
QByteArray anyV4(quint16 port)
{
    return "00000000:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

constexpr quint16 kParent = 4321;
constexpr quint16 kAgent = 50000;

} // namespace

class ListenerOwnerTest : public QObject
{
    Q_OBJECT

private slots:
    void owner_data();
    void owner();
};

void ListenerOwnerTest::owner_data()
{
    QTest::addColumn<QByteArray>("tables");
    QTest::addColumn<QString>("address"); // of both ends
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("uid");
    const QByteArray agentEnd4 = entry(v4(kAgent), v4(kParent), "01", 0);
    QTest::newRow("IPv4 connection") << kHeading + agentEnd4 + entry(v4(kParent), v4(kAgent), "01", 1001)
                                     << "127.0.0.1" << true << 1001;
    QTest::newRow("IPv6 connection") << kHeading + entry(v6Loopback(kParent), v6Loopback(kAgent), "01", 1002)
                                     << "::1" << true << 1002;
    QTest::newRow("IPv4-mapped end in tcp6") << kHeading + agentEnd4 + kHeading
                                                    + entry(v6Mapped(kParent), v6Mapped(kAgent), "01", 1003)
                                             << "127.0.0.1" << true << 1003;
    QTest::newRow("listener on every address") << kHeading + agentEnd4 + entry(anyV4(kParent), anyV4(0), "0A", 1004)
                                               << "127.0.0.1" << true << 1004;
    QTest::newRow("connection before listener")
        << kHeading + entry(anyV4(kParent), anyV4(0), "0A", 1005) + entry(v4(kParent), v4(kAgent), "01", 1006)
        << "127.0.0.1" << true << 1006;
    QTest::newRow("another port only") << kHeading + entry(v4(kParent + 1), v4(kAgent), "01", 1007)
                                       << "127.0.0.1" << false << 0;
    QTest::newRow("the agent's own end is not the parent's") << kHeading + agentEnd4 << "127.0.0.1" << false << 0;
}

void ListenerOwnerTest::owner()
{
    QFETCH(QByteArray, tables);
    QFETCH(QString, address);
    QFETCH(bool, found);
    QFETCH(int, uid);
    const QHostAddress host(address);
    const ListenerOwner owner = FindListenerOwnerIn(tables, host, kAgent, host, kParent);
    QCOMPARE(owner.found, found);
    if (found)
        QCOMPARE(int(owner.uid), uid);
}

QTEST_GUILESS_MAIN(ListenerOwnerTest)
#include "tst_listenerowner.moc"
