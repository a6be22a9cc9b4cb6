#pragma once
// launchd inside platformd: loads jobs, binds their sockets, starts, watches, restarts and stops them.
//
// Sockets. load() binds every socket of the job at once: each Mach service at
// <runDirectory>/<machServiceDomain>/<name> (by default the system domain, where the XPC layer looks for
// privileged services; a session's agents use their user's domain),
// each Sockets entry at its SockPathName below the file-system root. They stay bound, and owned by the
// host, until stop(): the job gets duplicates at every start (Launchd.h, checkIn()).
//
// Starting. start() starts every RunAtLoad job and returns once they have been spawned. A job that
// starts on demand (sockets, no RunAtLoad) is started when a connection is waiting on one of its sockets;
// while it runs the host leaves the sockets to it, and watches them again after it ends. A job whose
// KeepAlive asks for it is started again after it ends; one that ran for less than kThrottleInterval
// is started again only once that interval has passed since its start, so a job that cannot run does
// not spin.
//
// Each job runs in its own session and process group, chrooted into the file-system root (unless the
// configuration says otherwise, for tests that are not root), with stdin on /dev/null, stdout and stderr
// on StandardOutPath/StandardErrorPath (or /dev/null), the configured environment plus the job's own,
// as its UserName's account (resolved through the configuration; a job whose account cannot be
// resolved is not started, and the failure is logged), and with SIGKILL as its parent-death signal,
// so it never outlives platformd.
//
// Stopping. stop() sends SIGTERM to every running job's process group and SIGKILL to those still
// running after their ExitTimeOut, waits for them all, kills what is left of their process groups, and
// closes and removes their sockets. The destructor stops.
//
// Threads: one event thread per host spawns and reaps the jobs (jobs' parent-death signal belongs to
// it). All public functions are thread-safe. Logs go to subsystem "com.qsx.platform.launchd".
#include "platform/core/Result.h"
#include "platform/services/launchd/LaunchdJob.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::launchd {

inline constexpr std::chrono::milliseconds kThrottleInterval { 1000 };

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct HostConfiguration {
    std::string fileSystemRoot; // host folder the jobs see as "/"
    std::string runDirectory;   // host folder of the machine's sockets (system domain in system/)
    bool chroot = true;
    std::map<std::string, std::string> environment; // every job's base environment
    // The folder of the jobs' MachServices below runDirectory: "system" for the machine's daemons,
    // "user/<uid>" for the agents of that user's session.
    std::string machServiceDomain = "system";
    // When set, every job runs as this account whatever its UserName and GroupName say (a session's
    // agents run as its user), and the domain folder (0700) and its sockets (0600) belong to it, as a
    // user domain's do.
    std::optional<Account> sessionAccount;
    // The account of a UserName (and GroupName, when given). Without a resolver only root (absent
    // UserName, or "root") can be resolved.
    std::function<std::optional<Account>(const std::string& user, const std::optional<std::string>& group)> resolveAccount;
};

struct JobStatus {
    std::string label;
    pid_t pid = 0;         // 0 when not running
    int runs = 0;          // how often it was started
    bool onDemand = false;
};

class Host {
public:
    explicit Host(HostConfiguration configuration);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Adds a job and binds its sockets. Fails (EINVAL) for a label already loaded, or with the error of
    // binding a socket (EADDRINUSE when a live listener serves it, ENAMETOOLONG, ...). Only before start().
    Result<void> load(Job job);
    // Loads every *.plist of a folder (a Mac path below the root). A job that cannot be read or loaded is
    // logged and skipped; returns how many were loaded. A missing folder loads none.
    int loadDirectory(const std::string& macFolder);

    // Starts the RunAtLoad jobs and watches the others' sockets; returns once they have been spawned.
    void start();
    // See above. Idempotent.
    void stop();

    std::vector<JobStatus> status() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qsx::launchd
