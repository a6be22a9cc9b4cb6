#pragma once
// The accounts authd consults: who a uid is, whether a password is right, who is in a group.
//
// DirectoryAccounts answers from the machine's directory; StaticAccounts is a fixed table for tests.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace qsx::authorization {

class AuthorizationAccounts {
public:
    virtual ~AuthorizationAccounts() = default;
    // The uid of `user` when `password` is its password; nothing otherwise (also for an unknown user).
    virtual std::optional<uid_t> verifyPassword(const std::string& user, const std::string& password) = 0;
    // Whether the user with `uid` is a member of `group` ("admin", "wheel", ...).
    virtual bool isMember(uid_t uid, const std::string& group) = 0;
};

// The machine's directory (platform/services/directory): passwords and group membership as stored
// there now. A uid without a user record is a member of nothing.
class DirectoryAccounts final : public AuthorizationAccounts {
public:
    std::optional<uid_t> verifyPassword(const std::string& user, const std::string& password) override;
    bool isMember(uid_t uid, const std::string& group) override;
};

// A fixed set of users: name, uid, password, groups. Thread-safe.
class StaticAccounts final : public AuthorizationAccounts {
public:
    void addUser(const std::string& name, uid_t uid, const std::string& password, std::set<std::string> groups)
    {
        std::lock_guard lock(m_mutex);
        m_users[name] = { uid, password, std::move(groups) };
    }
    std::optional<uid_t> verifyPassword(const std::string& user, const std::string& password) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_users.find(user);
        if (it == m_users.end() || it->second.password.empty() || it->second.password != password)
            return std::nullopt;
        return it->second.uid;
    }
    bool isMember(uid_t uid, const std::string& group) override
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, user] : m_users)
            if (user.uid == uid)
                return user.groups.count(group) != 0;
        return false;
    }

private:
    struct User {
        uid_t uid;
        std::string password;
        std::set<std::string> groups;
    };
    std::mutex m_mutex;
    std::map<std::string, User> m_users;
};

} // namespace qsx::authorization
