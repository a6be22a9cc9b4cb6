/*
 * Passes a job's listening descriptors to it as text in the environment, one line per descriptor
 * with kind, name and number separated by tabs. encodeHandOver writes that text; checkIn, called
 * in the job, decodes it and takes over the descriptors, sorted into Mach services and sockets.
 */
#include "platform/core/Errors.h"
#include "platform/services/launchd/Launchd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <set>

namespace qsx::launchd {

// Names are written without escaping, so they must contain no tab or newline.
std::string encodeHandOver(const std::vector<HandOverEntry>& entries)
{
    std::string text;
    for (const auto& e : entries) {
        text += e.kind;
        text += '\t';
        text += e.name;
        text += '\t';
        text += std::to_string(e.fd);
        text += '\n';
    }
    return text;
}

Result<std::vector<HandOverEntry>> decodeHandOver(const std::string& text)
{
    std::vector<HandOverEntry> entries;
    std::set<int> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return posixError(DarwinErrno::kEINVAL, "launchd hand-over: unterminated entry");
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        std::size_t t1 = line.find('\t');
        std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        // "S\tweb\t5" has its tabs at 1 and 5, giving kind S, name "web" and descriptor 5. An
        // empty name is refused.
        if (t1 != 1 || t2 == std::string_view::npos || t2 == t1 + 1 || (line[0] != 'M' && line[0] != 'S'))
            return posixError(DarwinErrno::kEINVAL, "launchd hand-over: malformed entry");
        int fd = -1;
        std::string_view number = line.substr(t2 + 1);
        auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
        // The number must fill the rest of the line. 0 to 2 are the standard streams, and a
        // repeated number would give one descriptor two owners.
        if (ec != std::errc() || p != number.data() + number.size() || fd < 3 || !seen.insert(fd).second)
            return posixError(DarwinErrno::kEINVAL, "launchd hand-over: bad descriptor number");
        entries.push_back({ line[0], std::string(line.substr(t1 + 1, t2 - t1 - 1)), fd });
    }
    return entries;
}

Result<CheckIn> checkIn()
{
    static std::atomic<bool> checkedIn { false };
    const char* text = std::getenv(kCheckInEnvironment);
    const char* pid = std::getenv(kCheckInPidEnvironment);
    // A child process inherits the environment but has another pid, so it cannot claim its
    // parent's sockets.
    if (!text || !pid || std::to_string(::getpid()) != pid)
        return posixError(DarwinErrno::kESRCH, "this process is not a launchd job with sockets");
    // Set before decoding, so even a check-in that fails later counts as the only one.
    if (checkedIn.exchange(true))
        return posixError(DarwinErrno::kEALREADY, "already checked in with launchd");
    QSX_TRY_ASSIGN(auto entries, decodeHandOver(text));
    CheckIn result;
    if (const char* label = std::getenv(kLabelEnvironment))
        result.label = label;
    for (const auto& e : entries) {
        if (::fcntl(e.fd, F_GETFD) < 0)
            return posixError(DarwinErrno::kEINVAL, "launchd hand-over names a closed descriptor");
        ::fcntl(e.fd, F_SETFD, FD_CLOEXEC);
        auto fd = FileDescriptor::adopt(e.fd);
        if (e.kind == 'M')
            result.machServices[e.name] = fd;
        else
            result.sockets[e.name].push_back(fd);
    }
    return result;
}

} // namespace qsx::launchd
