// The discovery's parameters (TARVO_CMD, TARVO_RM_CMD, TARVO_FILE1..4, the
// result directory): their one check.
#include "fastpath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastpath {

// The user's own result directory (XDG), made with its parents and owner-only.
static std::string defaultResultDir()
{
    // An empty variable counts as unset here. XDG_DATA_HOME wins over HOME, so HOME may be missing
    // when the former is set.
    const std::string data = env("XDG_DATA_HOME"), home = env("HOME");
    if (data.empty() && home.empty())
        failWith(ExitBadParameters, "no result directory: set KESTRID_RESULT_DIR or HOME");
    const std::string dir = (data.empty() ? home + "/.local/share" : data) + "/tarvo/results";
    // A directory that already stands is taken as it is, its mode untouched; only one made below
    // is set to 0700.
    if (isDirectory(dir))
        return dir;
    // Starts at 1 to skip the leading slash, then makes each parent in turn: for
    // /home/u/.local/share/tarvo/results that is /home, /home/u and so on up to tarvo. Results are
    // ignored, since most parents usually exist; a real failure shows at the last mkdir.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        ::mkdir(dir.substr(0, at).c_str(), 0777);
    // The second look accepts a directory that another run made in the meantime.
    if (::mkdir(dir.c_str(), 0700) != 0 && !isDirectory(dir))
        failWith(ExitBadParameters, "cannot create the result directory " + dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

Parameters checkParameters()
{
    // A failed check leaves through failWith, so later lines build on earlier ones: command[2]
    // exists only because the count was checked first.
    Parameters p;
    const std::vector<std::string> command = words(env("TARVO_CMD"));
    if (command.size() != 3)
        failWith(ExitBadParameters, "TARVO_CMD must be \"PROGRAM LIMIT OUTDIR\"");
    p.remoteDir = command[2];
    p.limit = command[1];
    // substr(5) is reached only once the prefix matched, so the text is long enough for it.
    if (p.remoteDir.compare(0, 5, "/tmp/") != 0 || !isPlainName(p.remoteDir.substr(5)))
        failWith(ExitBadParameters, "the output directory must be a directory directly in /tmp");
    const std::string file1 = env("TARVO_FILE1");
    if (!isPlainName(file1))
        failWith(ExitBadParameters, "TARVO_FILE1 must be a plain file name");
    p.program = env("TARVO_FILE2");
    // With /tmp/x and the file name run, only /tmp/x/run passes.
    if (p.program != p.remoteDir + "/" + file1)
        failWith(ExitBadParameters, "TARVO_FILE2 must be TARVO_FILE1 in the output directory");
    if (command[0] != p.program)
        failWith(ExitBadParameters, "TARVO_CMD must run TARVO_FILE2");
    if (!isWhole(p.limit, 4))
        failWith(ExitBadParameters, "the time limit in TARVO_CMD must be whole seconds");
    p.remoteResult = env("TARVO_FILE3");
    if (p.remoteResult != p.remoteDir + "/" + resultName)
        failWith(ExitBadParameters, std::string("TARVO_FILE3 must be ") + resultName + " in the output directory");
    p.removal = words(env("TARVO_RM_CMD"));
    if (p.removal.empty() || p.removal[0] != "rm")
        failWith(ExitBadParameters, "TARVO_RM_CMD must be rm");
    // Plain "rm" passes too, as the loop then has nothing to check.
    for (size_t i = 1; i < p.removal.size(); ++i) {
        if (p.removal[i] != "-f")
            failWith(ExitBadParameters, "TARVO_RM_CMD may only add -f");
    }
    const std::string name = env("TARVO_FILE4");
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find_first_of(" \t\n\v\f\r") != std::string::npos ||
        withoutControls(name) != name)
        failWith(ExitBadParameters, "TARVO_FILE4 must be a plain file name not beginning with \".\"");
    // The length test comes first because size() - 4 would wrap around on a shorter name.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
        failWith(ExitBadParameters, "TARVO_FILE4 must end with .xml");
    std::string dir = env("KESTRID_RESULT_DIR");
    if (dir.empty())
        dir = defaultResultDir();
    // A directory named by KESTRID_RESULT_DIR is never created here, only the default one is.
    if (!isDirectory(dir))
        failWith(ExitBadParameters, "the result directory " + dir + " does not exist");
    // checkMode prints the result path on a line of its own, and a line end inside it would shift
    // the lines after it.
    if (dir.find('\n') != std::string::npos)
        failWith(ExitBadParameters, "refused the result directory: its name holds a line end");
    p.resultFile = dir + "/" + name;
    return p;
}

int checkMode()
{
    // Every check runs before the first byte is written, so a refusal leaves no partial answer on
    // standard output.
    const Parameters p = checkParameters();
    std::string removal;
    for (const std::string &word : p.removal)
        removal += (removal.empty() ? "" : " ") + word;
    writeAll(1, p.remoteDir + "\n" + p.limit + "\n" + p.resultFile + "\n" + removal + "\n");
    return ExitOk;
}

} // namespace fastpath
