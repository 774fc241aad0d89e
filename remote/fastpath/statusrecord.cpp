// A run's status record, as remote/status_record.sh writes it.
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

static std::string epochRealTime()
{
    struct timeval now{};
    ::gettimeofday(&now, nullptr);
    char text[64];
    // The zero padding keeps the fraction six digits wide, so 42 microseconds give .000042 and
    // names built from the digits keep their order.
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_usec));
    return text;
}

// A record's value: without controls, tab included (as status_record_clean).
static std::string recordValue(const std::string &text)
{
    std::string value = withoutControls(text);
    // The record is one key=value a line, so a value must not bring separators of its own.
    value.erase(std::remove(value.begin(), value.end(), '\t'), value.end());
    return value;
}

// As remote/status_record.sh writes it: whole or not at all.
void writeStatusRecord(int code, const std::string &port)
{
    const std::string dir = env("KESTRID_STATUS_DIR");
    // Without a directory to write to, the run simply leaves no record; this is no error.
    if (dir.empty() || !isDirectory(dir))
        return;
    std::string ended = epochRealTime();
    std::string stamp = ended;
    stamp.erase(stamp.find('.'), 1);
    // The zeros widen microseconds to nine digits, and the process id parts runs ending in the
    // same microsecond: 1700000000.000042 in process 77 gives 1700000000000042000-77.
    const std::string name = stamp + "000-" + std::to_string(::getpid());
    // It lies in the same directory as the final name because rename cannot cross file systems.
    const std::string temporary = dir + "/." + name + ".tmp";
    const std::string record = "target=" + recordValue(env("TARVO_USER")) + "@" + recordValue(env("TARVO_HOST")) + ":" + port +
                               "\nstep=discovery\ncode=" + std::to_string(code) +
                               "\nreason=" + (code == 0 ? std::string() : recordValue(lastLine)) + "\nended=" + ended + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    writeAll(fd, record);
    ::close(fd);
    // The rename shows the record under its .status name in one step; if it fails, the temporary
    // file is removed.
    if (::rename(temporary.c_str(), (dir + "/" + name + ".status").c_str()) != 0)
        ::unlink(temporary.c_str());
}

} // namespace fastpath
