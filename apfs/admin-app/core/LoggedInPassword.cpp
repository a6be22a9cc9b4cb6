/*
 * Keeps one password and its description for the whole process, behind a mutex. The shared object
 * is built on the first call to currentPassword(), and the getters return copies taken under the
 * lock, which a later set() does not alter.
 */
#include "apfs/admin-app/core/LoggedInPassword.h"

namespace qsx::app {

QSLoggedInPassword& QSLoggedInPassword::currentPassword()
{
    static QSLoggedInPassword shared;
    return shared;
}

std::optional<std::string> QSLoggedInPassword::password() const
{
    std::lock_guard lock(m_mutex);
    return m_password;
}

std::optional<std::string> QSLoggedInPassword::passwordDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_description;
}

void QSLoggedInPassword::set(std::string password, std::string description)
{
    std::lock_guard lock(m_mutex);
    m_password = std::move(password);
    m_description = std::move(description);
}

void QSLoggedInPassword::resetForTesting()
{
    std::lock_guard lock(m_mutex);
    m_password.reset();
    m_description.reset();
}

} // namespace qsx::app
