#pragma once
// QSLoggedInPassword: the product password the administrator logged in with, for the whole process.
// Every privileged action looks at it first: when it is set, the request carries it instead of an
// authorization form. Set by the password login and by an edit of that password; never cleared.
#include <mutex>
#include <optional>
#include <string>

namespace qsx::app {

class QSLoggedInPassword {
public:
    static QSLoggedInPassword& currentPassword();

    std::optional<std::string> password() const;
    std::optional<std::string> passwordDescription() const;
    // Both at once, so a reader never sees one without the other.
    void set(std::string password, std::string description);
    // Tests only: back to nothing, as at start-up.
    void resetForTesting();

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_password;
    std::optional<std::string> m_description;
};

} // namespace qsx::app
