// Describing the target: the install request and the parent's
// host-information answer both fill the one target record from the same
// fields and append it to the RemoteService list. What sets them apart is
// given as a DescribingRequest by their families (install.cpp, removal.cpp).
// A describing request reads its fields without the line feed.
#include "targetdescription.h"

#include "Common/ulktrace.h"
#include "requestview.h"

namespace {

constexpr int kMinimumBlanks = 7;
constexpr int kServiceArgCountField = 9;
constexpr int kFirstServiceArgField = 10;

const char kTraceSkipFlag[] = "Skip flag is %1\n";

// A count is refused when negative, or when it asks for more arguments than
// the line has blanks: arguments past the end of the line are empty, but an
// absurd count must not cost memory the line never paid for.
bool serviceArgCountValid(int count, const RequestView &request)
{
    return count >= 0 && count <= request.BlankCount();
}

// Fields 2 to 8: the target, its login and the service.
void fillTarget(RemoteService &target, const RequestView &request, const QString &outputDir)
{
    target.outputLocation = outputDir;
    target.targetName = request.FieldBeforeLineEnd(2);
    target.SetAddress(request.FieldBeforeLineEnd(3));
    target.userName = request.FieldBeforeLineEnd(4);
    target.password = request.FieldBeforeLineEnd(5);
    target.serviceExe = request.FieldBeforeLineEnd(6);
    target.serviceName = request.FieldBeforeLineEnd(7);
    target.serviceControl = request.FieldBeforeLineEnd(8);
}

// Field 9 is the count n; fields 10 to 9+n are the arguments.
void fillServiceArgs(RemoteService &target, const RequestView &request)
{
    target.numServiceArgs = request.Number(kServiceArgCountField);
    target.serviceArgs.clear();
    for (int i = 0; i < target.numServiceArgs; ++i)
        target.serviceArgs << request.FieldBeforeLineEnd(kFirstServiceArgField + i);
}

// Additional file names follow from `first` to the first empty field; the
// names of earlier requests stay.
void appendAddFiles(RemoteService &target, const RequestView &request, int first)
{
    for (int i = first; !request.FieldBeforeLineEnd(i).isEmpty(); ++i)
        target.addFiles << request.FieldBeforeLineEnd(i);
}

} // namespace

bool DescribeTarget(const RequestView &request, const DescribingRequest &how, FamilyContext &context)
{
    const int blanks = request.BlankCount();
    if (blanks < kMinimumBlanks) {
        context.reply.TraceAndSend(QString::fromLatin1(how.tooFewBlanks).arg(blanks));
        return false;
    }
    const int count = request.Number(kServiceArgCountField);
    if (!serviceArgCountValid(count, request)) {
        context.reply.TraceAndSend(QString::fromLatin1(how.badCount).arg(count));
        return false;
    }
    RemoteService &target = context.remoteService;
    fillTarget(target, request, context.outputDir);
    if (how.tracedAfterTarget)
        ULK_TRACE(how.tracedAfterTarget);
    fillServiceArgs(target, request);
    ULK_TRACE(how.tracedAfterArgs);
    int nextField = kFirstServiceArgField + count;
    if (how.hasSkipFlag) {
        target.skipFlag = request.FieldBeforeLineEnd(nextField++);
        ULK_TRACE(QString::fromLatin1(kTraceSkipFlag).arg(target.skipFlag));
    }
    appendAddFiles(target, request, nextField);
    context.remoteServiceList.append(&target);
    return true;
}
