#pragma once
// One row of the Keepvault results sheet: what became of one Keepvault of a batch (created or
// deleted, one privileged operation each). A row starts pending; its operation's start makes it
// executing; it ends done, failed or cancelled. Everything shown of the row (its message, status
// image, text colour and spinner) follows from the status alone, so the sheet redraws a row whenever
// its status changes. Results are changed on the main thread only.
#include <string>

namespace qsx::app {

// The numbers are the ones the rows were always stored with.
enum class KeepvaultStatus : int {
    Done = 0,
    Failed = 1,
    Cancelled = 2,
    Pending = 3,
    Executing = 4,
};

// The colour of the status message: dimmed while the row is still open, the normal text colour once
// it has an outcome.
enum class KeepvaultTextColor { Tertiary, ControlText };

class KeepvaultResult {
public:
    KeepvaultResult(std::string name, bool global) : m_name(std::move(name)), m_global(global) { }
    virtual ~KeepvaultResult() = default;

    // The user's short name (creating) or the Keepvault's "Name" (deleting).
    const std::string& name() const { return m_name; }
    // The shared Keepvault of every user.
    bool global() const { return m_global; }

    KeepvaultStatus status() const { return m_status; }
    void setStatus(KeepvaultStatus status) { m_status = status; }

    // The image of the row's kind: "Everyone" for the shared Keepvault, else "User".
    std::string imageName() const;
    // "StatusAvailable" when done, "StatusUnavailable" when failed or cancelled, empty otherwise.
    std::string statusImageName() const;
    // The status in words, localized; empty for a status the kind has no words for.
    virtual std::string statusMessage() const = 0;
    KeepvaultTextColor statusTextColor() const;
    bool executing() const { return m_status == KeepvaultStatus::Executing; }
    // Done, failed or cancelled: the row's operation is over.
    bool ended() const;

private:
    std::string m_name;
    bool m_global;
    KeepvaultStatus m_status = KeepvaultStatus::Pending;
};

class KeepvaultCreateResult final : public KeepvaultResult {
public:
    using KeepvaultResult::KeepvaultResult;
    std::string statusMessage() const override;
};

class KeepvaultRemoveResult final : public KeepvaultResult {
public:
    using KeepvaultResult::KeepvaultResult;
    std::string statusMessage() const override;
};

} // namespace qsx::app
