/*
 * Tells whether the root volume lies on CoreStorage, by going from a disk session to the media's
 * registry entry, and finds process ids by command name. The name lookups take the process table
 * as a callable, so the scan works on whatever table it is handed. GetPIDForProcessName is a
 * one-slot call of GetAllPIDsForProcessName and relies on its capacity check to notice a second
 * match.
 */
#include "hfsplus/legacy-admin-app/core/SystemFunctions.h"

#include "platform/core/Files.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskRegistry.h"

#include <cctype>
#include <cstring>
#include <filesystem>

namespace qsx::control {

bool QSXRootIsCoreStorage()
{
    const disk::DASessionRef session = disk::DASessionCreate();
    if (!session)
        return false;
    const disk::DADiskRef disk = disk::DADiskCreateFromVolumePath(session, "/");
    if (!disk)
        return false;
    const disk::IOMediaRef media = disk::DADiskCopyIOMedia(disk);
    if (!media)
        return false;
    const auto property = disk::IORegistryEntrySearchProperty(media, "CoreStorage", false);
    return property && property->isBoolean() && property->boolValue();
}

ProcessTable systemProcessTable()
{
    return [](int* error) -> std::optional<std::vector<ProcessEntry>> {
        std::vector<ProcessEntry> table;
        std::error_code ec;
        // The kernel's own process table (not a file of the simulated machine): /proc directly.
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            // Process directories are named by their number. Entries such as "meminfo" are dropped
            // here, which also keeps std::stol below from throwing on a name without digits.
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
                continue;
            // A process can exit between the listing and this read; it is then left out instead of
            // failing the whole table.
            auto comm = qsx::readFile(entry.path().string() + "/comm");
            if (!comm)
                continue;
            std::string command(comm->begin(), comm->end());
            // The kernel ends comm with a newline; if it stayed, "sshd\n" would not compare equal
            // to "sshd".
            if (!command.empty() && command.back() == '\n')
                command.pop_back();
            table.push_back({ static_cast<pid_t>(std::stol(name)), command });
        }
        if (ec) {
            if (error)
                *error = ec.value();
            return std::nullopt;
        }
        return table;
    };
}

int GetAllPIDsForProcessName(
    const char* name, pid_t* pids, std::size_t capacity, std::size_t* count, int* error, const ProcessTable& table)
{
    if (!name || !pids || !count || capacity == 0)
        return -2;
    // The outputs are cleared before the table is read, so a -3 return leaves zero ids and a zero
    // count.
    std::memset(pids, 0, capacity * sizeof(pid_t));
    *count = 0;
    if (error)
        *error = 0;
    int readError = 0;
    const auto processes = table(&readError);
    if (!processes) {
        if (error)
            *error = readError;
        return -3;
    }
    for (const ProcessEntry& process : *processes) {
        if (process.pid <= 0)
            continue;
        if (std::strncmp(process.command.c_str(), name, 16) != 0)
            continue;
        // With capacity 1, the second match gives 1 + 1 > 1 and returns -5; the first id stays in
        // `pids` and *count stays 1.
        if (*count + 1 > capacity)
            return -5;
        pids[(*count)++] = process.pid;
    }
    return *count > 0 ? 0 : -1;
}

pid_t GetPIDForProcessName(const char* name, const ProcessTable& table)
{
    pid_t pid = 0;
    std::size_t count = 0;
    if (GetAllPIDsForProcessName(name, &pid, 1, &count, nullptr, table) == 0 && count == 1)
        return pid;
    return -1;
}

} // namespace qsx::control
