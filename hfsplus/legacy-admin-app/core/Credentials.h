#pragma once
// The product user's name and password that every write to the driver is made with. One object holds
// them for the session: the login hands it over directly (never through a notification's user info),
// the settings window replaces its contents when the logged-in user changes name or password, and the
// password's bytes are overwritten when they are replaced and when the object goes.
#include <string>

namespace qsx::control {

class Credentials {
public:
    Credentials() = default;
    Credentials(std::string user, std::string password);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    void set(std::string user, std::string password);
    void setUser(std::string user) { m_user = std::move(user); }

private:
    std::string m_user;
    std::string m_password;
};

// Overwrites the string's bytes, then empties it.
void wipe(std::string& secret);

} // namespace qsx::control
