// One file of the OS-information transfer (resultfile.h), with the stream
// that reads or writes it. The target record holds two, which no command uses.
#pragma once

#include <QFileDevice>
#include <QString>
#include <QTextStream>

#include <memory>

struct OutputFileSlot
{
    std::unique_ptr<QFileDevice> file;
    std::unique_ptr<QTextStream> stream;
    QString fileName;
    QString directory;
    qint32 openMode = 0;
    qint32 flag = 0;
};
