// Describing the target: the install request and the parent's
// host-information answer both fill the one target record from the same
// fields and append it to the RemoteService list. What sets them apart is
// given as a DescribingRequest by the handler (install.cpp, removal.cpp).
#include "scout.h"

#include "Common/ulktrace.h"
#include "requestfields.h"

namespace {

constexpr int kMinimumBlanks = 7;
constexpr int kServiceArgCountField = 9;
constexpr int kFirstServiceArgField = 10;

const char kTraceSkipFlag[] = "Skip flag is %1\n";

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
    target.numServiceArgs = fields.number(kServiceArgCountField);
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

} // namespace

bool CScout::DescribeTarget(const QString &line, const DescribingRequest &request)
{
    const int blanks = BlankCount(line);
    if (blanks < kMinimumBlanks) {
        TraceAndReply(QString::fromLatin1(request.tooFewBlanks).arg(blanks));
        return false;
    }
    const QString description = QString(line).remove(QLatin1Char('\n'));
    const RequestFields fields(description);
    const int count = fields.number(kServiceArgCountField);
    if (!serviceArgCountValid(count, description)) {
        TraceAndReply(QString::fromLatin1(request.badCount).arg(count));
        return false;
    }
    fillTarget(remoteService, fields, outputDir);
    if (request.tracedAfterTarget)
        ULK_TRACE(request.tracedAfterTarget);
    fillServiceArgs(remoteService, fields);
    ULK_TRACE(request.tracedAfterArgs);
    int nextField = kFirstServiceArgField + count;
    if (request.hasSkipFlag) {
        remoteService.skipFlag = fields.text(nextField++);
        ULK_TRACE(QString::fromLatin1(kTraceSkipFlag).arg(remoteService.skipFlag));
    }
    appendAddFiles(remoteService, fields, nextField);
    remoteServiceList.append(&remoteService);
    return true;
}
