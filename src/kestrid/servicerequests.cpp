// Service requests: installing the suite's service on a remote host,
// removing it again (and rebooting the host if asked), and the parent's
// description of the target that the agent asks for when it has none.
#include "scout.h"

#include "Common/ulktrace.h"
#include "requestfields.h"

namespace {

constexpr int kMinimumBlanks = 7;
constexpr int kFirstServiceArgField = 10;

const char kTraceInstallTooFew[] = "d InstallService 1 %1 args sent minimum args 7 required\n";
const char kTraceArgsCopied[] = "Done copying service arg vectors";
const char kTraceSkipFlag[] = "Skip flag is %1\n";
const char kTraceHostInfoTooFew[] = "d GetHostInfo 1 %1 args sent minimum args 7 required\n";
const char kTraceHostInfoBuilt[] = "installService built RemoteService";
const char kTraceHostInfoArgsCopied[] = "installService copied service arguments";
const char kTraceRemoving[] = "RemoveService is removing service %1 from %2\n";
const char kTraceListEmpty[] = "The RemoteService List is empty";

const char kReplyInstallBadCount[] = "d InstallService 1 invalid service argument count %1";
const char kReplyHostInfoBadCount[] = "d GetHostInfo 1 invalid service argument count %1";
const char kReplyNoDescription[] = "d RemoveService 1 1\n";
const char kReplyListEmpty[] = "d RemoveService 1 The RemoteService List is empty";
const char kRequestHostInfo[] = "d GetHostInfo\n";

const char kRebootNow[] = "now";
constexpr char kControlVerbStop[] = "stop";

// A count is refused when negative, or when it asks for more arguments than
// the line has blanks: arguments past the end of the line are empty, but an
// absurd count must not cost memory the line never paid for.
bool serviceArgCountValid(int count, const QString &line)
{
    return count >= 0 && count <= BlankCount(line);
}

// Fields 2 to 8: the target, its login and the service.
void fillTarget(RemoteService &target, const RequestFields &fields, const QString &outputDir)
{
    target.outputLocation = outputDir;
    target.targetName = fields.text(2);
    target.SetAddress(fields.text(3));
    target.userName = fields.text(4);
    target.password = fields.text(5);
    target.serviceExe = fields.text(6);
    target.serviceName = fields.text(7);
    target.serviceControl = fields.text(8);
}

// Field 9 is the count n; fields 10 to 9+n are the arguments.
void fillServiceArgs(RemoteService &target, const RequestFields &fields)
{
    target.numServiceArgs = fields.number(9);
    target.serviceArgs.clear();
    for (int i = 0; i < target.numServiceArgs; ++i)
        target.serviceArgs.push_back(fields.text(kFirstServiceArgField + i).toUtf8());
}

// Additional file names follow from `first` to the first empty field; the
// names of earlier requests stay.
void appendAddFiles(RemoteService &target, const RequestFields &fields, int first)
{
    for (int i = first; !fields.text(i).isEmpty(); ++i)
        target.addFiles << fields.text(i);
}

// Seconds into whole minutes, rounded up; 0 (or no number) is "now".
QString rebootDelayText(const QString &seconds)
{
    const uint value = seconds.trimmed().toUInt();
    if (value == 0)
        return QString::fromLatin1(kRebootNow);
    return QString::number(value / 60 + (value % 60 ? 1 : 0));
}

// Everything after the fourth blank, every blank counted.
QString textAfterFourthBlank(const QString &line)
{
    qsizetype at = -1;
    for (int blank = 0; blank < 4; ++blank) {
        at = line.indexOf(QLatin1Char(' '), at + 1);
        if (at < 0)
            return QString();
    }
    return line.mid(at + 1);
}

} // namespace

void CScout::HandleInstallServiceCmd(const QString &line)
{
    const int blanks = BlankCount(line);
    if (blanks < kMinimumBlanks) {
        const QString reply = QString::fromLatin1(kTraceInstallTooFew).arg(blanks);
        ULK_TRACE(reply);
        WriteToCaller(reply);
        return;
    }
    const QString request = QString(line).remove(QLatin1Char('\n'));
    const RequestFields fields(request);
    const int count = fields.number(9);
    if (!serviceArgCountValid(count, request)) {
        const QString reply = QString::fromLatin1(kReplyInstallBadCount).arg(count);
        ULK_TRACE(reply);
        WriteToCaller(reply);
        return;
    }
    fillTarget(remoteService, fields, outputDir);
    fillServiceArgs(remoteService, fields);
    ULK_TRACE(kTraceArgsCopied);
    remoteService.skipFlag = fields.text(kFirstServiceArgField + count);
    ULK_TRACE(QString::fromLatin1(kTraceSkipFlag).arg(remoteService.skipFlag));
    appendAddFiles(remoteService, fields, kFirstServiceArgField + count + 1);
    remoteServiceList.append(&remoteService);
    Varnholt();
}

void CScout::HandleGetHostInfoCmd(QString line)
{
    if (line.split(QLatin1Char(' ')).size() <= 2) {
        ULK_TRACE(QString::fromLatin1(kTraceRemoving).arg(remoteService.serviceName, remoteService.uncHost));
        WriteToCaller(QString::fromLatin1(kReplyNoDescription));
        return;
    }
    const int blanks = BlankCount(line);
    if (blanks < kMinimumBlanks) {
        const QString reply = QString::fromLatin1(kTraceHostInfoTooFew).arg(blanks);
        ULK_TRACE(reply);
        WriteToCaller(reply);
        return;
    }
    line.remove(QLatin1Char('\n'));
    const RequestFields fields(line);
    const int count = fields.number(9);
    if (!serviceArgCountValid(count, line)) {
        const QString reply = QString::fromLatin1(kReplyHostInfoBadCount).arg(count);
        ULK_TRACE(reply);
        WriteToCaller(reply);
        return;
    }
    fillTarget(remoteService, fields, outputDir);
    ULK_TRACE(kTraceHostInfoBuilt);
    fillServiceArgs(remoteService, fields);
    ULK_TRACE(kTraceHostInfoArgsCopied);
    appendAddFiles(remoteService, fields, kFirstServiceArgField + count);
    remoteServiceList.append(&remoteService);
    RemoveService();
}

void CScout::HandleRemoveServiceCmd(const QString &line)
{
    const RequestFields fields(line);
    rebootAfterRemove = fields.number(2) != 0;
    if (rebootAfterRemove) {
        rebootDelay = rebootDelayText(fields.text(3));
        rebootMessage = textAfterFourthBlank(line);
    }
    if (remoteServiceList.isEmpty())
        RequestHostInfo();
    else
        RemoveService();
}

void CScout::RequestHostInfo()
{
    WriteToCaller(QString::fromLatin1(kRequestHostInfo));
}

void CScout::RemoveService()
{
    if (remoteServiceList.isEmpty()) {
        WriteToCaller(QString::fromLatin1(kReplyListEmpty));
        ULK_TRACE(kTraceListEmpty);
        return;
    }
    for (RemoteService *target : qAsConst(remoteServiceList)) {
        ULK_TRACE(QString::fromLatin1(kTraceRemoving).arg(target->serviceName, target->uncHost));
        target->serviceControl = QString::fromLatin1(kControlVerbStop);
        RemoveScoutService();
    }
    if (rebootAfterRemove) {
        rebootRequested = true;
        shutdownActive = false;
        rebootList.append(remoteServiceList.last());
        RebootLinuxHost(remoteServiceList.last(), rebootDelay, rebootMessage);
    }
}
