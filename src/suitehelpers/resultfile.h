// The discovery result file of a Windows target, which no command writes: its
// OS-information file, read from the administrative share of `uncHost`, is
// turned into `ipAddress`.xml in `outputLocation`. The two slots hold the
// files while they are open and are released at the end.
#pragma once

#include "outputfileslot.h"

#include <QString>

// True once the whole result is in; on failure a trace line, and an earlier
// result file stays as it was.
bool WriteOsInfoXml(OutputFileSlot &inputFile, OutputFileSlot &outputFile,
                    const QString &uncHost, const QString &ipAddress,
                    const QString &outputLocation);
