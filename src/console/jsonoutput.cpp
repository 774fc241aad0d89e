// The machine-readable output, through the toolkit's JSON writer.
#include "jsonoutput.h"

#include "safetext.h"

#include <QJsonDocument>

namespace {

const char kReplies[] = "replies";
const char kOutputDir[] = "output_directory";
const char kStatus[] = "status";

} // namespace

QByteArray JsonOutput::Add(const QJsonObject &reply)
{
    if (lines)
        return SafeJson(QJsonDocument(reply).toJson(QJsonDocument::Compact)) + '\n';
    replies.append(reply);
    return QByteArray();
}

QByteArray JsonOutput::End(const QString &outputDir, int status) const
{
    if (lines)
        return QByteArray();
    QJsonObject document;
    document.insert(QLatin1String(kReplies), replies);
    document.insert(QLatin1String(kOutputDir), outputDir);
    document.insert(QLatin1String(kStatus), status);
    return SafeJson(QJsonDocument(document).toJson(QJsonDocument::Indented));
}
