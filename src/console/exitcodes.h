// What the scripts' exit codes mean, from the one table of them (the
// "Exit codes" section of remote/README.md, read when the build is
// configured).
#pragma once

#include <QString>

// The whole meaning ("host unreachable: no route, ..."), or empty for a
// code the table does not have.
QString ExitCodeMeaning(int code);
// Its first part, for tables ("host unreachable").
QString ShortMeaning(int code);
