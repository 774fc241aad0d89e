// The slots that the caller-link base and the scout make known to the
// meta-object system, by signature and in order: connections by signature
// text depend on them.
#include "Common/procbase.h"
#include "kestrid/scout.h"

#include <QMetaMethod>
#include <QTest>

namespace {

// The methods a class adds to those of its base, as signatures.
QStringList ownMethods(const QMetaObject &meta)
{
    QStringList signatures;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const bool publicSlot =
            method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public;
        signatures << (publicSlot ? QString() : QStringLiteral("not a public slot: "))
                          + QString::fromLatin1(method.methodSignature());
    }
    return signatures;
}

} // namespace

class MetaObjectTest : public QObject
{
    Q_OBJECT

private slots:
    void callerLinkBase();
    void scout();
};

void MetaObjectTest::callerLinkBase()
{
    const QMetaObject &meta = CProcBase::staticMetaObject;
    QCOMPARE(meta.className(), "CProcBase");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    QCOMPARE(ownMethods(meta), (QStringList{
                                   "CallerSocketConnected()",
                                   "CallerSocketError(QAbstractSocket::SocketError)",
                                   "CallerSocketInputArrived()",
                                   "ClientOutput()",
                                   "ClientError()",
                                   "ClientExit(int,QProcess::ExitStatus)",
                               }));
}

void MetaObjectTest::scout()
{
    const QMetaObject &meta = CScout::staticMetaObject;
    QCOMPARE(meta.className(), "CScout");
    QCOMPARE(meta.superClass(), &CProcBase::staticMetaObject);
    QCOMPARE(ownMethods(meta), (QStringList{
                                   "ClientOutput()",
                                   "ClientError()",
                                   "CallerSocketInputArrived()",
                                   "TimeExpired()",
                                   "ReadScoutServiceStdout()",
                                   "ReadScoutServiceStdErr()",
                                   "InstallQuilmScoutServiceFinished(int,QProcess::ExitStatus)",
                                   "InstallScoutServiceFinished(int,QProcess::ExitStatus)",
                                   "RemoveScoutServiceFinished(int,QProcess::ExitStatus)",
                                   "KestridRebootServerFinished(int,QProcess::ExitStatus)",
                               }));
}

QTEST_GUILESS_MAIN(MetaObjectTest)
#include "tst_metaobject.moc"
