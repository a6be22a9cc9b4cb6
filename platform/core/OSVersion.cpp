/*
 * Parses and formats dotted version numbers, and works out which version the process reports. Each
 * query walks the sources again and the first usable one wins; nothing found is cached, so a
 * changed override, variable or property list shows on the next call. The override and the two
 * once-only warning flags are shared between threads under g_mutex, which is not held while the
 * property list is read.
 */
#include "platform/core/OSVersion.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qsx {

namespace {

std::mutex g_mutex;
std::optional<OperatingSystemVersion> g_override;
bool g_warnedEnvironment = false;
bool g_warnedFile = false;

ErrorObject invalidVersion(std::string_view text)
{
    return ErrorObject { kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kEINVAL),
        { { kDebugDescriptionErrorKey, Value("not an operating system version: \"" + std::string(text) + "\"") } } };
}

const Logger& versionLog()
{
    static const Logger log("com.qsx.platform.core", "osversion");
    return log;
}

std::optional<OperatingSystemVersion> fromFile()
{
    // With no machine root configured the mapping fails, and the caller falls through to the
    // default without a log line.
    auto path = PathMapper::map(kSystemVersionPlistPath);
    if (!path)
        return std::nullopt;
    // A file that cannot be found is passed over silently too; only one that is there but yields
    // no version gets the warning below.
    if (!files::status(files::HostPath { *path }))
        return std::nullopt;
    auto plist = readPropertyListFile(*path);
    const Value* text = plist ? plist->find("ProductVersion") : nullptr;
    if (text && text->string()) {
        if (auto v = parseOperatingSystemVersion(*text->string()))
            return *v;
    }
    std::lock_guard lock(g_mutex);
    if (!g_warnedFile) {
        g_warnedFile = true;
        versionLog().error("Ignoring unreadable %{public}s", std::string(kSystemVersionPlistPath));
    }
    return std::nullopt;
}

} // namespace

Result<OperatingSystemVersion> parseOperatingSystemVersion(std::string_view text)
{
    // Parts that the text leaves out stay zero, so "11" gives 11.0.0.
    std::int64_t parts[3] = { 0, 0, 0 };
    int count = 0;
    std::size_t i = 0;
    while (true) {
        if (count == 3)
            return invalidVersion(text);
        std::size_t digits = 0;
        std::int64_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Nine digits keep n at or below 999999999, so the arithmetic cannot overflow. Leading
            // zeros count towards the nine.
            if (++digits > 9)
                return invalidVersion(text);
            n = n * 10 + (text[i] - '0');
            ++i;
        }
        // Catches every empty part: "", ".5", "14..1" and the trailing dot of "14.".
        if (digits == 0)
            return invalidVersion(text);
        parts[count++] = n;
        if (i == text.size())
            break;
        if (text[i] != '.')
            return invalidVersion(text);
        ++i;
    }
    return OperatingSystemVersion { parts[0], parts[1], parts[2] };
}

std::string formatOperatingSystemVersion(const OperatingSystemVersion& v)
{
    std::string s = std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion);
    if (v.patchVersion != 0)
        s += "." + std::to_string(v.patchVersion);
    return s;
}

OperatingSystemVersion operatingSystemVersion()
{
    {
        // The lock must end with this block: fromFile may take the same mutex, which is not
        // recursive.
        std::lock_guard lock(g_mutex);
        if (g_override)
            return *g_override;
    }
    // An empty variable counts as unset and causes no warning.
    if (const char* env = std::getenv(kOperatingSystemVersionEnvironment); env && *env) {
        if (auto v = parseOperatingSystemVersion(env))
            return *v;
        std::lock_guard lock(g_mutex);
        if (!g_warnedEnvironment) {
            g_warnedEnvironment = true;
            versionLog().error("Ignoring %{public}s=\"%{public}s\"", std::string(kOperatingSystemVersionEnvironment), std::string(env));
        }
    }
    if (auto v = fromFile())
        return *v;
    return kDefaultOperatingSystemVersion;
}

std::string operatingSystemProductVersion()
{
    return formatOperatingSystemVersion(operatingSystemVersion());
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version)
{
    // Compares major, then minor, then patch as numbers, so 10.15.7 is below 11.0.0 and 10.9 is
    // below 10.15.
    return operatingSystemVersion() >= version;
}

Result<void> setMachineOperatingSystemVersion(const OperatingSystemVersion& version)
{
    // The parser accepts digits only, so a negative part would produce a file that fromFile
    // ignores.
    if (version.majorVersion < 0 || version.minorVersion < 0 || version.patchVersion < 0)
        return invalidVersion(formatOperatingSystemVersion(version));
    QSX_TRY_ASSIGN(auto path, PathMapper::map(kSystemVersionPlistPath));
    QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { path })));
    Dictionary plist {
        { "ProductName", Value("macOS") },
        { "ProductVersion", Value(formatOperatingSystemVersion(version)) },
    };
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(std::move(plist)), PropertyListFormat::Xml));
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0644);
}

void setOperatingSystemVersionOverride(std::optional<OperatingSystemVersion> version)
{
    std::lock_guard lock(g_mutex);
    g_override = version;
}

} // namespace qsx
