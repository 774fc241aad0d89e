// `kestrid-discovery finish DIR TEMPORARY RECORD`: a script's last step
// (transport_cleanup), one process where `rm -rf` and `mv` were two: DIR
// (the run's private directory) removed, links not followed, and the
// status record written as TEMPORARY put in place as RECORD by rename(2),
// whole or not at all (RECORD "-": TEMPORARY removed). "-" for none.
#include "fastpath.h"

#include <cstdio>
#include <ftw.h>
#include <unistd.h>

namespace fastpath {

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

void removeTree(const std::string &dir)
{
    ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int finishMode(const std::string &dir, const std::string &temporary, const std::string &record)
{
    if (dir != "-")
        removeTree(dir);
    if (temporary != "-" && (record == "-" || ::rename(temporary.c_str(), record.c_str()) != 0))
        ::unlink(temporary.c_str());
    return ExitOk;
}

} // namespace fastpath
