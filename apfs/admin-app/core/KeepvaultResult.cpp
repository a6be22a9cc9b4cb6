/*
 * Derives what a results row shows from its status. The create and remove rows differ only in
 * their words for done and executing, which they pass to messageFor; the other words come from
 * commonMessage.
 */
#include "apfs/admin-app/core/KeepvaultResult.h"

#include "apfs/admin-app/core/Strings.h"

namespace qsx::app {

namespace {

// The words every kind shares; nullptr for the statuses a kind names itself (done, executing) and for
// numbers that are no status.
const char* commonMessage(KeepvaultStatus status)
{
    switch (status) {
    case KeepvaultStatus::Failed:
        return "Failed";
    case KeepvaultStatus::Cancelled:
        return "Cancelled";
    case KeepvaultStatus::Pending:
        return "Pending\u2026";
    default:
        return nullptr;
    }
}

std::string messageFor(KeepvaultStatus status, const char* done, const char* executing)
{
    const char* key = commonMessage(status);
    if (status == KeepvaultStatus::Done)
        key = done;
    else if (status == KeepvaultStatus::Executing)
        key = executing;
    // The key is still null for a number that is no status, and such a row shows an empty message.
    return key ? localized(key) : std::string();
}

} // namespace

std::string KeepvaultResult::imageName() const { return m_global ? "Everyone" : "User"; }

std::string KeepvaultResult::statusImageName() const
{
    switch (m_status) {
    case KeepvaultStatus::Done:
        return "StatusAvailable";
    case KeepvaultStatus::Failed:
    case KeepvaultStatus::Cancelled:
        return "StatusUnavailable";
    // Pending and executing rows have no image, nor does a number outside the enum.
    default:
        return std::string();
    }
}

KeepvaultTextColor KeepvaultResult::statusTextColor() const
{
    // Tests for the two open states, so any other number takes the normal colour.
    return m_status == KeepvaultStatus::Pending || m_status == KeepvaultStatus::Executing ? KeepvaultTextColor::Tertiary
                                                                                          : KeepvaultTextColor::ControlText;
}

bool KeepvaultResult::ended() const
{
    // Lists the outcomes instead of negating the open states, so an unknown number does not count
    // as ended.
    return m_status == KeepvaultStatus::Done || m_status == KeepvaultStatus::Failed || m_status == KeepvaultStatus::Cancelled;
}

// An executing row reads "Creating…" here, while a failed one reads "Failed" as in the remove
// rows.
std::string KeepvaultCreateResult::statusMessage() const { return messageFor(status(), "Created", "Creating\u2026"); }

std::string KeepvaultRemoveResult::statusMessage() const { return messageFor(status(), "Deleted", "Deleting\u2026"); }

} // namespace qsx::app
