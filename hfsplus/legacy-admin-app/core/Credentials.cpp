#include "hfsplus/legacy-admin-app/core/Credentials.h"

#include <cstring>

namespace qsx::control {

void wipe(std::string& secret)
{
    // volatile: the compiler may not drop the stores although the bytes are never read again.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.capacity(); ++i)
        bytes[i] = 0;
    secret.clear();
}

Credentials::Credentials(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password))
{
}

Credentials::~Credentials() { wipe(m_password); }

void Credentials::set(std::string user, std::string password)
{
    wipe(m_password);
    m_user = std::move(user);
    m_password = std::move(password);
}

} // namespace qsx::control
