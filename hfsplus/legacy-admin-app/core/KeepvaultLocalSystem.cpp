// The Keepvault list's view of this computer: the local accounts and the Keepvault volumes.
#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"

#include "QSXRestart.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"

#include <charconv>
#include <sys/statvfs.h>

namespace qsx::control {

namespace {

namespace directory = qsx::directory;

// Decimal megabytes, so the results are not in units of 1,048,576 bytes.
constexpr std::uint64_t kBytesPerMegabyte = 1000000;

// Builds the entry for an account from its directory record. The record name serves as
// _keepvaultName and also as _name when the real name is missing. The ID and picture keys are
// added just when the record has them, so readers must expect them to be absent.
Dictionary entryOf(const directory::Record& record)
{
    Dictionary entry { { "_keepvaultName", record.name },
        { "_name", record.firstString(directory::kRealName).value_or(record.name) } };
    if (auto uid = record.firstString(directory::kUniqueID))
        entry["dsAttrTypeStandard:UniqueID"] = *uid;
    if (auto gid = record.firstString(directory::kPrimaryGroupID))
        entry["dsAttrTypeStandard:PrimaryGroupID"] = *gid;
    if (auto picture = record.firstString(directory::kPicture))
        entry["_picturePath"] = *picture;
    // value_or covers a missing real name only; one that is present but empty has to be replaced
    // here.
    if (entry.at("_name").string()->empty())
        entry["_name"] = record.name;
    return entry;
}

class LocalKeepvaultSystem final : public KeepvaultSystem {
public:
    Array systemUsers() override
    {
        Array users;
        auto records = directory::Directory::query(directory::RecordType::Users);
        // A failed directory query looks the same to the caller as a computer with no matching
        // accounts.
        if (!records)
            return users;
        for (const directory::Record& record : *records) {
            const std::string uidText = record.firstString(directory::kUniqueID).value_or("");
            long uid = 0;
            const auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
            // The whole text must be a number: "501x" stops before the end and is skipped, as is
            // an empty ID, which gives a parse error. 500 is rejected, 501 passes.
            if (error != std::errc() || end != uidText.data() + uidText.size() || uid < 501)
                continue;
            const auto home = record.firstString(directory::kNFSHomeDirectory);
            // Accounts without a home folder present on disk are left out of the list.
            if (!home || *home == "/dev/null" || !files::exists(*home))
                continue;
            users.emplace_back(entryOf(record));
        }
        return users;
    }

    std::optional<Dictionary> account(const std::string& shortName) override
    {
        auto record = directory::Directory::record(directory::RecordType::Users, shortName);
        if (!record)
            return std::nullopt;
        return entryOf(*record);
    }

    // Gives nullopt when the name is not a plain file name, cannot be mapped or cannot be queried.
    // The name is checked before it is joined to /Volumes/, so that it cannot lead to another
    // folder.
    std::optional<std::uint64_t> usedMegabytes(const std::string& volumeName) override
    {
        if (!files::isPlainFileName(volumeName))
            return std::nullopt;
        auto host = PathMapper::map("/Volumes/" + volumeName);
        if (!host)
            return std::nullopt;
        // Files.h tells the free space only; the used space needs the volume's size as well.
        struct statvfs stats { };
        if (::statvfs(host->c_str(), &stats) != 0)
            return std::nullopt;
        const std::uint64_t size = static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize;
        const std::uint64_t free = static_cast<std::uint64_t>(stats.f_bfree) * stats.f_frsize;
        // Rounds up: 1,000,001 used bytes give 2, exactly 1,000,000 give 1 and none give 0.
        return (size - free + kBytesPerMegabyte - 1) / kBytesPerMegabyte;
    }

    std::uint64_t bootVolumeFreeBytes() override { return GetFreeSpaceOnBootVolume(); }
};

} // namespace

std::unique_ptr<KeepvaultSystem> makeLocalKeepvaultSystem() { return std::make_unique<LocalKeepvaultSystem>(); }

} // namespace qsx::control
