// platformd --machine ROOT [--ready-fd N] [--pid-fd N]
//
// The host of a booted machine: makes its mount namespace, mounts its volumes, serves launchd's control
// service (restart, shutdown, status) and the platform services, and runs launchd's jobs. Writes
// "ready\n" to the ready descriptor once a boot is complete, or "failed <reason>\n" when the machine
// cannot boot (a disk state it cannot read, a volume that does not mount), so that `machine boot` can
// say why. SIGTERM shuts the machine down.
//
// The pid file (state/platformd.pid) is locked for platformd's whole life: `machine boot` locks it
// before starting platformd and hands it over as the pid descriptor; started without one, platformd
// locks it itself and ends at once when another holds it. platformd writes its pid into it and empties
// it as it ends.
//
// platformd itself is not chrooted: it runs with the host's view of <ROOT>, its path mapper rooted at
// <ROOT>/fs and its sockets in <ROOT>/state/run.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/LogSinks.h"
#include "platform/core/LogStore.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/machine/Machine.h"
#include "platform/machine/MachineNamespace.h"
#include "platform/platformd/KernelHost.h"
#include "platform/platformd/PlatformServices.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/services/disk/DiskServer.h"
#include "platform/services/launchd/LaunchdHost.h"
#include "platform/services/launchd/LaunchdServer.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

using namespace qsx;

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.platformd", "machine");
    return logger;
}

// The account a job's UserName (and GroupName) names, from the machine's directory. Nothing when the
// directory does not know it: such a job is not started (never as root instead).
std::optional<launchd::Account> resolveAccount(const machine::Layout& layout, const std::string& user,
    const std::optional<std::string>& group)
{
    auto account = machine::lookUpAccount(layout, user);
    if (!account) {
        log().error("no account for user %{public}s: %{public}@", user, account.error());
        return std::nullopt;
    }
    launchd::Account result { account->uid, account->gid, account->groups };
    if (group) {
        auto g = directory::Directory::group(*group);
        if (!g) {
            log().error("no group %{public}s: %{public}@", *group, g.error());
            return std::nullopt;
        }
        result.gid = g->gid;
        result.groups.insert(result.groups.begin(), g->gid);
    }
    return result;
}

// launchd's folders of daemons, system ones first.
constexpr const char* kDaemonFolders[] = { "/System/Library/LaunchDaemons", "/Library/LaunchDaemons" };

class Machine {
public:
    Machine(machine::Layout layout, std::vector<std::string> buildTrees)
        : m_layout(std::move(layout)), m_buildTrees(std::move(buildTrees)) { }

    // What a kernel panic does to the machine (a restart); called on the main queue.
    void setPanicHandler(std::function<void()> handler) { m_onPanic = std::move(handler); }

    // Whether a process holds an authorization right (PlatformServices::holdsRight); nobody does
    // between boots.
    bool holdsRight(uid_t uid, pid_t pid, const std::string& right) const
    {
        std::shared_ptr<platformd::PlatformServices> services;
        {
            std::lock_guard rights(m_servicesMutex);
            services = m_rightsServices;
        }
        return services && services->holdsRight(uid, pid, right);
    }

    // Starts launchd's jobs; the boot is complete when it returns.
    Result<void> boot()
    {
        std::lock_guard lock(m_mutex);
        QSX_TRY(startKernel());
        QSX_TRY(machine::mountVolumes(m_layout));
        // The platform services of this boot, on the mounted volumes and before any job can call them.
        QSX_TRY_ASSIGN(auto services, platformd::PlatformServices::start(m_layout));
        m_services = std::shared_ptr<platformd::PlatformServices>(std::move(services));
        {
            std::lock_guard rights(m_servicesMutex);
            m_rightsServices = m_services;
        }
        launchd::HostConfiguration config;
        config.fileSystemRoot = m_layout.fs();
        config.runDirectory = m_layout.run();
        config.environment = machine::machineEnvironment(m_layout);
        config.resolveAccount = [layout = m_layout](const std::string& user, const std::optional<std::string>& group) {
            return resolveAccount(layout, user, group);
        };
        m_launchd = std::make_unique<launchd::Host>(std::move(config));
        int jobs = 0;
        for (const char* folder : kDaemonFolders)
            jobs += m_launchd->loadDirectory(folder);
        m_launchd->start();
        ++m_generation;
        log().log("boot complete (generation %lld, %d jobs)", static_cast<long long>(m_generation), jobs);
        return {};
    }

    // Stops every job, then the platform services; the volumes stay mounted until unmounted.
    void stopJobs()
    {
        std::unique_ptr<launchd::Host> host;
        std::shared_ptr<platformd::PlatformServices> services;
        {
            std::lock_guard lock(m_mutex);
            host = std::move(m_launchd);
            services = std::move(m_services);
        }
        {
            std::lock_guard rights(m_servicesMutex);
            m_rightsServices.reset();
        }
        if (host)
            host->stop();
        services.reset();
    }

    // The login window's part of a restart or shut-down: every console user is logged out (their
    // agents stop) while the machine's daemons still run.
    void endSessions(sessions::EndKind kind)
    {
        std::lock_guard lock(m_mutex);
        if (m_services)
            m_services->endSessions(kind);
    }

    Result<void> restart()
    {
        log().log("restart requested");
        endSessions(sessions::EndKind::Restart);
        stopJobs();
        QSX_TRY(machine::unmountVolumesAndApplyReverts(m_layout));
        stopKernel();
        return boot();
    }

    void shutdown()
    {
        log().log("shutdown requested");
        endSessions(sessions::EndKind::ShutDown);
        stopJobs();
        if (auto r = machine::unmountVolumesAndApplyReverts(m_layout); !r)
            log().error("unmounting the volumes failed: %{public}@", r.error());
        stopKernel();
    }

    // The kernel of an HFS+ machine goes with its volume, after every job (platformd's end too).
    void stopKernel()
    {
        std::unique_ptr<platformd::KernelHost> kernel;
        {
            std::lock_guard lock(m_mutex);
            kernel = std::move(m_kernel);
        }
        if (!kernel)
            return;
        machine::detachMachineFileSystem(m_layout);
        kernel->stop();
    }

    std::int64_t generation() const
    {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }

    Dictionary status() const
    {
        std::lock_guard lock(m_mutex);
        Array jobs;
        if (m_launchd)
            for (const auto& j : m_launchd->status())
                jobs.push_back(Dictionary { { "Label", j.label }, { "PID", static_cast<std::int64_t>(j.pid) },
                    { "Runs", static_cast<std::int64_t>(j.runs) } });
        return { { "BootGeneration", m_generation }, { "Jobs", jobs } };
    }

private:
    // An HFS+ machine's kernel, fresh at each boot: it mounts the boot volume at fs/, and the folders
    // every machine binds there come after it. Other machines were bound once, when platformd began.
    Result<void> startKernel()
    {
        if (!m_layout.hfs || m_kernel)
            return {};
        QSX_TRY_ASSIGN(auto kernel, platformd::KernelHost::start(m_layout, platformd::defaultKerneldPath(), std::chrono::seconds(120)));
        kernel->setPanicHandler([this](const std::string&) {
            if (m_onPanic)
                m_onPanic();
        });
        if (auto bound = machine::bindMachineFolders(m_layout, m_buildTrees); !bound) {
            machine::detachMachineFileSystem(m_layout);
            return std::move(bound).error();
        }
        m_kernel = std::move(kernel);
        return {};
    }

    machine::Layout m_layout;
    std::vector<std::string> m_buildTrees;
    std::function<void()> m_onPanic;
    std::unique_ptr<platformd::KernelHost> m_kernel;
    mutable std::mutex m_mutex;
    std::shared_ptr<platformd::PlatformServices> m_services;
    // This boot's services for rights checks, which must not wait for a boot under way (m_mutex).
    mutable std::mutex m_servicesMutex;
    std::shared_ptr<platformd::PlatformServices> m_rightsServices;
    std::unique_ptr<launchd::Host> m_launchd;
    std::int64_t m_generation = 0;
};

// The machine as launchd's control service drives it: a shutdown ends platformd, and so does a restart
// that cannot boot again, once the control host has answered its caller (it then calls shutdown()).
class ControlledPlatform final : public launchd::ControlledMachine {
public:
    ControlledPlatform(Machine& machine, dispatch::RunLoopDriver& driver) : m_machine(machine), m_driver(driver) { }

    std::int64_t generation() const override { return m_machine.generation(); }
    Dictionary status() const override { return m_machine.status(); }
    Result<void> restart() override
    {
        auto r = m_machine.restart();
        if (!r) {
            log().fault("restart failed: %{public}@", r.error());
            m_restartFailed = true;
        }
        return r;
    }
    void shutdown() override
    {
        m_machine.shutdown();
        m_driver.stop();
    }
    // platformd's exit status tells a supervisor that the machine ended because it could not boot again.
    bool restartFailed() const { return m_restartFailed; }

private:
    Machine& m_machine;
    dispatch::RunLoopDriver& m_driver;
    std::atomic<bool> m_restartFailed { false };
};

// platformd's own records, written by its log service directly.
class ServiceOwnSink final : public LogSink {
public:
    explicit ServiceOwnSink(std::shared_ptr<LogService> service) : m_service(std::move(service)) { }
    void write(const LogRecord& record) override { m_service->append(record); }

private:
    std::shared_ptr<LogService> m_service;
};

// The failure on the ready descriptor, one line, for whoever waits for the boot.
void reportBootFailure(int readyFd, const ErrorObject& error)
{
    log().fault("boot failed: %{public}@", error);
    std::string reason = errorDescription(error);
    if (const Value* debug = find(error.userInfo, kDebugDescriptionErrorKey); debug && debug->string())
        reason += " (" + *debug->string() + ")";
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::fprintf(stderr, "platformd: boot failed: %s\n", reason.c_str());
    if (readyFd < 0)
        return;
    const std::string line = "failed " + reason + "\n";
    // Raw write(2): the ready descriptor is a pipe to `machine boot`, not a file.
    [[maybe_unused]] auto n = ::write(readyFd, line.data(), line.size());
    ::close(readyFd);
}

// Writes this process's pid into the locked pid file (`handed`, from `machine boot`), or locks the
// file first when platformd was started without one. Returns the descriptor, kept open (and so locked)
// until the process ends; never inherited by the machine's jobs.
Result<FileDescriptor> writePidFile(const machine::Layout& layout, int handed)
{
    FileDescriptor file;
    if (handed < 0) {
        QSX_TRY_ASSIGN(auto opened, files::openFile(files::HostPath { layout.pidFile() }, files::Access::ReadWrite,
            files::Creation::CreateIfMissing, 0644, files::OpenFlags::NoFollow));
        if (!files::lock(opened, files::Lock::Exclusive, files::Wait::No))
            return posixError(DarwinErrno::kEBUSY, "the machine at " + layout.root + " is already running");
        file = std::move(opened);
    } else {
        // fcntl(2) on a descriptor's own flag, not a file call: the handed one must not reach the jobs.
        if (::fcntl(handed, F_SETFD, FD_CLOEXEC) != 0)
            return posixErrorFromErrno("the pid descriptor");
        file = FileDescriptor::adopt(handed);
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    QSX_TRY(files::setSize(file, 0));
    QSX_TRY(files::writeAt(file, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return file;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    int readyFd = -1;
    int pidFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--machine")
            root = argv[i + 1];
        else if (option == "--ready-fd")
            readyFd = std::atoi(argv[i + 1]);
        else if (option == "--pid-fd")
            pidFd = std::atoi(argv[i + 1]);
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: platformd --machine ROOT [--ready-fd N] [--pid-fd N]\n");
        return 64;
    }
    if (dispatch::blockSignalsAtStart({ SIGTERM, SIGINT, SIGHUP }) != 0)
        return 71;
    ::signal(SIGPIPE, SIG_IGN);
    auto layout = machine::openMachine(root);
    if (!layout) {
        std::fprintf(stderr, "platformd: %s\n", errorObjectDescription(layout.error()).c_str());
        return 66;
    }
    std::vector<std::string> buildTrees;
    if (auto d = readPropertyListFile(layout->description()); d)
        if (const Value* tree = d->find("BuildTree"); tree && tree->string())
            buildTrees.push_back(*tree->string());
    // The tree this platformd runs from, so that the machine's programs find the same libraries.
    // /proc is the kernel's view of this process, not a file of the machine.
    if (auto self = files::readLink(files::HostPath { "/proc/self/exe" }))
        buildTrees.push_back(std::filesystem::path(*self).parent_path().parent_path().parent_path().string());

    // An HFS+ machine's folders are bound once its kernel has mounted the volume (Machine::boot).
    if (auto r = layout->hfs ? machine::unshareMachineNamespace() : machine::enterMachineNamespace(*layout, buildTrees); !r) {
        std::fprintf(stderr, "platformd: %s\n", errorObjectDescription(r.error()).c_str());
        return 71;
    }
    ::setenv("QSX_RUN_DIR", layout->run().c_str(), 1);
    ::setenv("QSX_ROOT", layout->fs().c_str(), 1);
    ::setenv("QSX_LOG_FILE", (layout->run() + "/log").c_str(), 1);
    ::setenv("QSX_CLOCK_PAGE", (layout->run() + "/clock").c_str(), 1);
    ::setenv("QSX_MACHINE_STATE", layout->run().c_str(), 1);
    ::setenv("QSX_LOG_SERVICE", (layout->run() + "/logd").c_str(), 1);
    // The machine's time zone, for platformd's own calendars and times as for its processes'.
    ::setenv("TZ", layout->timeZone.c_str(), 1);
    ::tzset();
    // What atomic writes of the machine's state left when a process was killed in the middle of one.
    for (const std::string& folder : { layout->state(), layout->state() + "/disk", layout->run(), layout->run() + "/tools" })
        files::removeStaleReplacements(files::HostPath { folder });
    // Every process of the machine logs, whatever its user, through the log service: the only writer
    // of the store, which stamps each record with its sender's pid and uid as the kernel gives them.
    // It lives as long as the process, as threads may log while it exits.
    if (auto service = LogService::start(layout->run() + "/log", layout->run() + "/logd"); service) {
        setDefaultLogSink(std::make_shared<ServiceOwnSink>(std::shared_ptr<LogService>(std::move(*service))));
    } else {
        std::fprintf(stderr, "platformd: %s\n", errorObjectDescription(service.error()).c_str());
        return 71;
    }
    // The machine's clock, so that authd's expiries and power's events follow `machine clock`.
    if (auto clock = MachineClock::open(layout->run() + "/clock"); clock)
        setCurrentClock(clock->release());
    else
        log().error("cannot use the machine's clock page: %{public}@", clock.error());
    auto pidFile = writePidFile(*layout, pidFd);
    if (!pidFile) {
        std::fprintf(stderr, "platformd: %s\n", errorObjectDescription(pidFile.error()).c_str());
        return 75;
    }

    dispatch::RunLoopDriver driver;
    if (!driver.install())
        return 70;
    Machine machine(*layout, buildTrees);
    {
        // Each connection holds a descriptor: take all the process may have, so that users held at
        // their connection cap (ipc::ConnectionLimits) still leave room for root's connections.
        rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    auto controlled = std::make_shared<ControlledPlatform>(machine, driver);
    auto control = std::make_shared<launchd::ControlHost>(controlled);
    // A kernel panic restarts the machine, queued behind any restart or shutdown already asked for; one
    // that cannot boot again ends it, as a failed restart does.
    machine.setPanicHandler([control] { control->restartAs(0, false, [](Result<std::int64_t>) {}); });
    launchd::LaunchdServer listener(control);
    if (auto r = listener.resume(); !r) {
        log().fault("cannot serve %{public}s: %{public}@", launchd::kLaunchdServiceName, r.error());
        return 71;
    }
    // The platform services' servers start here, before any job can call them.

    // The disk world: one host for the machine's whole life, installed as this process's backend so
    // that mounting at boot and unmounting at restart go through it and every session hears them.
    // A disk state that cannot be read stops the boot: a machine without its volume records would
    // start with none and lose them at its first disk change.
    auto opened = disk::DiskHost::open(layout->root);
    if (!opened) {
        reportBootFailure(readyFd, opened.error());
        return 1;
    }
    auto disks = *opened;
    disk::setBackend(disks);
    disk::DiskServer diskServer(disks, disk::kDiskServiceName,
        [&machine](uid_t uid, pid_t pid, const std::string& right) { return machine.holdsRight(uid, pid, right); });
    if (auto r = diskServer.resume(); !r) {
        log().fault("cannot serve %{public}s: %{public}@", disk::kDiskServiceName, r.error());
        return 71;
    }

    // Made before the boot, so that a signal during it waits for the handlers below.
    auto term = dispatch::SignalSource::create(SIGTERM, dispatch::Queue::main());
    auto interrupt = dispatch::SignalSource::create(SIGINT, dispatch::Queue::main());
    if (!term || !interrupt) {
        log().fault("cannot watch SIGTERM and SIGINT: %{public}@", !term ? term.error() : interrupt.error());
        return 71;
    }

    if (auto r = machine.boot(); !r) {
        reportBootFailure(readyFd, r.error());
        return 1;
    }
    if (readyFd >= 0) {
        [[maybe_unused]] auto n = ::write(readyFd, "ready\n", 6);
        ::close(readyFd);
    }

    auto down = [&] {
        machine.shutdown();
        driver.stop();
    };
    (*term)->setEventHandler(down);
    (*interrupt)->setEventHandler(down);
    (*term)->resume();
    (*interrupt)->resume();
    driver.run();
    listener.invalidate();
    machine.stopJobs();
    machine.stopKernel();
    // Emptied, not removed: the lock on this one file is what keeps boots apart.
    (void)files::setSize(*pidFile, 0);
    log().log("machine stopped");
    return controlled->restartFailed() ? 1 : 0;
}
