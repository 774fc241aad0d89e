// `kestrid-discovery capture SECONDS`: what transport_capture keeps of a
// session's stream. It reads all of its standard input (so the sender
// never blocks) and writes the last errorsMax bytes of it on its standard
// output at the input's end; once SECONDS are over it ends with 124 and
// writes nothing, as timeout(1) around tail(1) did, one process instead
// of two.
#include "fastpath.h"

#include <cerrno>
#include <unistd.h>

namespace fastpath {

int captureMode(const std::string &seconds)
{
    if (!isWhole(seconds, 9))
        return ExitBadParameters;
    const struct timespec deadline = after(std::stol(seconds));
    std::string kept;
    char buffer[16384];
    for (;;) {
        const int64_t left = msLeft(deadline);
        struct pollfd input{0, POLLIN, 0};
        const int ready = left > 0 ? waitFor(&input, 1, left) : 0;
        if (ready == 0)
            return 124;
        if (ready < 0 && errno != EINTR)
            return ExitRemoteFailed;
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        kept.append(buffer, static_cast<size_t>(n));
        if (kept.size() > 2 * errorsMax)
            kept.erase(0, kept.size() - errorsMax);
    }
    if (kept.size() > errorsMax)
        kept.erase(0, kept.size() - errorsMax);
    writeAll(1, kept);
    return ExitOk;
}

} // namespace fastpath
