// Text from outside and the run's own lines, and the small checks every
// part uses.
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

std::string scriptName = "quilm0.sh";
std::string lastLine; // the last line this run wrote on standard error
volatile sig_atomic_t endingSignal = 0;
// The signal mask a wait opens: the signals that end the run are blocked
// but during ppoll and the lock's wait, so none comes between a check of
// endingSignal and the wait that would then miss it.
sigset_t waitMask;
sigset_t agentMask; // as the run began

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool envSet(const char *name) { return std::getenv(name) != nullptr; }

const char *const alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ---- text from outside --------------------------------------------------------

// Without C0 controls but tab, DEL and C1 (U+0080..U+009F as UTF-8), by byte
// value, whatever the locale.
std::string withoutControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            continue;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

void writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// A line on standard error, remembered for the status record.
void say(const std::string &line)
{
    lastLine = line;
    writeAll(2, line + "\n");
}

[[noreturn]] void failWith(int code, const std::string &text) { throw Failure{code, scriptName + ": " + text}; }

// As transport_escape: each control byte but tab as \xNN, and C1 (0xC2
// 0x80-0x9F) as \xc2\xNN, by byte value.
std::string escaped(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c1) {
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\xc2\\x";
            out += digits[next >> 4];
            out += digits[next & 15];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ---- the checks ------------------------------------------------------------

bool allOf(const std::string &text, const char *allowed)
{
    return text.find_first_not_of(allowed) == std::string::npos;
}


// ^[A-Za-z0-9_][A-Za-z0-9._-]*$
bool isPlainName(const std::string &name)
{
    static const std::string first = std::string(alnum) + "_";
    static const std::string rest = std::string(alnum) + "._-";
    return !name.empty() && first.find(name[0]) != std::string::npos && allOf(name, rest.c_str());
}

// ^[1-9][0-9]{0,DIGITS-1}$
bool isWhole(const std::string &text, size_t digits)
{
    return !text.empty() && text.size() <= digits && text[0] != '0' && allOf(text, "0123456789");
}

// The words of the first line of TEXT, split at blanks (as bash's `read -a`).
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    const std::string line = text.substr(0, text.find('\n'));
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return out;
}

bool isDirectory(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace fastpath
