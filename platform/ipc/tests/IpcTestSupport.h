#pragma once
// Helpers for the ipc tests: a short temporary directory, the peer program as a child process, and an
// inbox that collects what a connection delivers so a test can wait for it.
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace qsx::ipc::test {

// Generous: only a hang should ever reach it.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qsx-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made)
            m_path = made;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A child process running `program` with `args`; `inherit` (if >= 0) is passed as descriptor 100.
// Killed and reaped on destruction.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args, int inherit = -1)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        m_args = std::move(args);
        for (auto& a : m_args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (inherit >= 0)
            posix_spawn_file_actions_adddup2(&actions, inherit, 100);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::vector<std::string> m_args;
};

// Collects the messages and the close event of one connection. The handlers share the inbox's state,
// so a close event that arrives after the Inbox is gone is harmless.
class Inbox {
public:
    Connection::MessageHandler messageHandler()
    {
        return [s = m_s](Value v) {
            std::lock_guard lock(s->mutex);
            s->values.push_back(std::move(v));
            s->changed.notify_all();
        };
    }
    Connection::CloseHandler closeHandler()
    {
        return [s = m_s](const CloseEvent& e) {
            std::lock_guard lock(s->mutex);
            s->closes.push_back(e);
            s->changed.notify_all();
        };
    }
    void start(Connection& c, const std::string& label = "ipc-test-inbox")
    {
        auto started = c.start(dispatch::Queue::serial(label), messageHandler(), closeHandler());
        EXPECT_TRUE(started.ok());
    }

    // The next message, waiting for it; nothing when none came (or the connection closed first).
    std::optional<Value> next()
    {
        std::unique_lock lock(m_s->mutex);
        if (!m_s->changed.wait_for(lock, kHangGuard, [&] { return !m_s->values.empty() || !m_s->closes.empty(); }))
            return std::nullopt;
        if (m_s->values.empty())
            return std::nullopt;
        Value v = std::move(m_s->values.front());
        m_s->values.pop_front();
        return v;
    }
    std::optional<CloseEvent> waitForClose()
    {
        std::unique_lock lock(m_s->mutex);
        if (!m_s->changed.wait_for(lock, kHangGuard, [&] { return !m_s->closes.empty(); }))
            return std::nullopt;
        return m_s->closes.front();
    }
    std::size_t closeCount() const
    {
        std::lock_guard lock(m_s->mutex);
        return m_s->closes.size();
    }
    std::size_t pendingMessages() const
    {
        std::lock_guard lock(m_s->mutex);
        return m_s->values.size();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Value> values;
        std::vector<CloseEvent> closes;
    };
    std::shared_ptr<Shared> m_s = std::make_shared<Shared>();
};

// Accepted connections, in order.
class AcceptBox {
public:
    Listener::AcceptHandler handler()
    {
        return [s = m_s](std::shared_ptr<Connection> c) {
            std::lock_guard lock(s->mutex);
            s->connections.push_back(std::move(c));
            s->changed.notify_all();
        };
    }
    std::shared_ptr<Connection> next()
    {
        std::unique_lock lock(m_s->mutex);
        if (!m_s->changed.wait_for(lock, kHangGuard, [&] { return !m_s->connections.empty(); }))
            return nullptr;
        auto c = m_s->connections.front();
        m_s->connections.pop_front();
        return c;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::shared_ptr<Connection>> connections;
    };
    std::shared_ptr<Shared> m_s = std::make_shared<Shared>();
};

} // namespace qsx::ipc::test
