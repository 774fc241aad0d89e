// The discovery's document: what bremmit_a writes is installed, anything
// else is refused.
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

// True when TEXT is well-formed UTF-8 (no overlong forms, no surrogates).
static bool isUtf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1, code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2, code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += extra + 1;
    }
    return true;
}

// "     <NAME>VALUE</NAME>": NAME a known fact not seen yet, VALUE without
// markup or controls (C0, DEL, C1) but the entities bremmit_a writes.
static bool isFactLine(const std::string &line, std::vector<std::string> &seen)
{
    const std::string indent = factIndent;
    if (line.compare(0, indent.size() + 1, indent + "<") != 0)
        return false;
    const size_t nameEnd = line.find('>', indent.size() + 1);
    if (nameEnd == std::string::npos)
        return false;
    const std::string name = line.substr(indent.size() + 1, nameEnd - indent.size() - 1);
    bool known = false;
    for (const char *fact : knownFacts)
        known = known || name == fact;
    if (!known)
        return false;
    for (const std::string &earlier : seen) {
        if (earlier == name)
            return false;
    }
    seen.push_back(name);
    const std::string close = "</" + name + ">";
    if (line.size() < nameEnd + 1 + close.size() || line.compare(line.size() - close.size(), close.size(), close) != 0)
        return false;
    const std::string value = line.substr(nameEnd + 1, line.size() - close.size() - nameEnd - 1);
    if (withoutControls(value) != value || value.find('\t') != std::string::npos)
        return false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '<' || value[i] == '>')
            return false;
        if (value[i] != '&')
            continue;
        bool entity = false;
        for (const char *known : documentEntities) {
            if (value.compare(i, std::strlen(known), known) == 0) {
                i += std::strlen(known) - 1;
                entity = true;
                break;
            }
        }
        if (!entity)
            return false;
    }
    return true;
}

// Only the document bremmit_a writes is installed: "<host>", one line per
// known fact with its escaped value, "</host>", and nothing after it.
void checkDocument(const std::string &document, const std::string &host, bool over)
{
    if (over)
        failWith(ExitResultMissing, "document too large: more than " + std::to_string(documentMax) +
                                         " bytes came back from " + host + "; not installed");
    if (document.empty())
        failWith(ExitResultMissing, "no document came back from " + host);
    const std::string bad = "the document from " + host + " is not well-formed; not installed";
    if (document.find('\0') != std::string::npos || !isUtf8(document) || document.back() != '\n')
        failWith(ExitResultMissing, bad);
    std::vector<std::string> lines;
    for (size_t at = 0; at < document.size();) {
        const size_t end = document.find('\n', at);
        lines.push_back(document.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> seen;
    if (lines.size() < 2 || lines.front() != "<host>" || lines.back() != "</host>")
        failWith(ExitResultMissing, bad);
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (!isFactLine(lines[i], seen))
            failWith(ExitResultMissing, bad);
    }
}

// Reads FILE, at most LIMIT bytes (documentMax unless told) and whether
// there were more.
bool readCapped(const std::string &path, std::string &text, bool &over, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[16384];
    over = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) {
            over = true;
            break;
        }
    }
    ::close(fd);
    return true;
}

void installResult(const std::string &temporary, const std::string &result)
{
    if (::rename(temporary.c_str(), result.c_str()) != 0)
        failWith(ExitResultMissing, "cannot install the result as " + result + " (a directory stands there?)");
}

// Fails as a document too large when FILE passed the cap; else nothing.
int sizeMode(const std::string &host, const std::string &file)
{
    std::string document;
    bool over = false;
    if (readCapped(file, document, over) && over)
        checkDocument(document, host, true);
    return ExitOk;
}

int installMode(const std::string &host, const std::string &temporary, const std::string &result)
{
    std::string document;
    bool over = false;
    if (!readCapped(temporary, document, over))
        failWith(ExitResultMissing, "no document came back from " + host);
    checkDocument(document, host, over);
    if (result != "-")
        installResult(temporary, result);
    return ExitOk;
}

} // namespace fastpath
