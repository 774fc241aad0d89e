// The discovery result file: a Windows target's OS-information file of
// "key=value" lines, read from its administrative share, written as
// `ipAddress`.xml into the output location. No command reaches it: the
// discovery's result comes from the target-side facts program through the
// discovery script. The result file is replaced whole or not at all: it is
// written to a temporary file that is renamed over it only once the whole
// document is in, so a failed run leaves an earlier result as it was and a
// shorter document leaves no stale tail behind.
#include "resultfile.h"

#include "xmlhelpers.h"

#include "Common/ulktrace.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QSaveFile>

namespace {

const char kOutputDirMissing[] = "ERROR: OutputDir %1 does not exists";
const char kUnableToOpenOutput[] = "Unable to open: %1";
const char kUnableToOpenInput[] = "Unable to open: %1\n";

const char kShareRoot[] = "\\\\";
const char kAdminShare[] = "/admin$/";
const char kInputDirectory[] = "system32";
const char kInputFileName[] = "TARVOOSINFO.txt";
const char kOutputSuffix[] = ".xml";
const char kRootTag[] = "host";
constexpr qint32 kInputFlag = 0;
constexpr qint32 kOutputFlag = 1;
constexpr int kIndent = 5;

void fillSlot(OutputFileSlot &slot, const QString &directory, const QString &fileName,
              QIODevice::OpenMode mode, qint32 flag)
{
    slot.directory = directory;
    slot.fileName = fileName;
    slot.openMode = qint32(mode);
    slot.flag = flag;
}

// Opens `file` as the slot's file and sets the slot's stream onto it.
bool openSlot(OutputFileSlot &slot, std::unique_ptr<QFileDevice> file)
{
    slot.stream.reset();
    slot.file = std::move(file);
    if (!slot.file->open(QIODevice::OpenMode(slot.openMode))) {
        slot.file.reset();
        return false;
    }
    slot.stream = std::make_unique<QTextStream>(slot.file.get());
    return true;
}

// Drops the slot's stream and file; an uncommitted result file is discarded.
void releaseSlot(OutputFileSlot &slot)
{
    slot.stream.reset();
    slot.file.reset();
}

// One element per line: the tag before the first "=", the text between the
// first and the second "=" (empty when the line has none).
QDomDocument documentFrom(QTextStream &input)
{
    QDomDocument doc;
    const QDomElement root = SerializeXMLAddRoot(doc, QLatin1String(kRootTag));
    while (!input.atEnd()) {
        const QString line = input.readLine();
        SerializeXMLAddText(doc, root, line.section(QLatin1Char('='), 0, 0),
                            line.section(QLatin1Char('='), 1, 1));
    }
    return doc;
}

} // namespace

bool WriteOsInfoXml(OutputFileSlot &inputFile, OutputFileSlot &outputFile,
                    const QString &uncHost, const QString &ipAddress,
                    const QString &outputLocation)
{
    fillSlot(outputFile, outputLocation, ipAddress + QLatin1String(kOutputSuffix),
             QIODevice::WriteOnly, kOutputFlag);
    if (!QDir(outputFile.directory).exists()) {
        ULK_TRACE(QString::fromLatin1(kOutputDirMissing).arg(outputFile.directory));
        return false;
    }
    const QString outputPath = outputFile.directory + QLatin1Char('/') + outputFile.fileName;
    auto resultFile = std::make_unique<QSaveFile>(outputPath);
    QSaveFile *result = resultFile.get();
    if (!openSlot(outputFile, std::move(resultFile))) {
        ULK_TRACE(QString::fromLatin1(kUnableToOpenOutput).arg(outputPath));
        return false;
    }

    // Read only: opening the share's file must never create it.
    fillSlot(inputFile, QLatin1String(kInputDirectory), QLatin1String(kInputFileName),
             QIODevice::ReadOnly, kInputFlag);
    const QString inputPath = QLatin1String(kShareRoot) + uncHost + QLatin1String(kAdminShare)
                              + inputFile.directory + QLatin1Char('/') + inputFile.fileName;
    if (!openSlot(inputFile, std::make_unique<QFile>(inputPath))) {
        ULK_TRACE(QString::fromLatin1(kUnableToOpenInput).arg(inputPath));
        releaseSlot(outputFile);
        return false;
    }

    *outputFile.stream << documentFrom(*inputFile.stream).toString(kIndent);
    outputFile.stream->flush();
    const bool committed = result->commit();
    releaseSlot(inputFile);
    releaseSlot(outputFile);
    return committed;
}
