// The daemon of the end-to-end tests. Modes:
//   serve NAME              check in, serve the Mach service NAME at once; SIGTERM ends it cleanly
//   late NAME FILE          check in, resume the listener only once FILE exists
//   socket KEY              check in, answer each connection on the Sockets entry KEY with "served by PID"
//   stubborn                ignore SIGTERM and run until killed
//   timers                  arm a 900 s monotonic timer and a wall-clock timer one day ahead, watch for
//                           the clock-change notice, and log each as it fires
// Every step is logged ("testd ...") so tests can wait for it in the machine's log store.
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Process.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/notify/Notify.h"
#include "platform/xpc/XpcListener.h"
#include "tests/daemon/TestDaemonProtocol.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace qsx;

namespace {

const Logger log("com.qsx.test.daemon", "testd");

class Delegate : public XpcListenerDelegate {
public:
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler(test::kPingSelector, [](Array, XpcReply reply) { reply({ Value(std::int64_t(::getpid())) }); });
        connection.setExportedInterface(test::testDaemonInterface());
        connection.setExportedObject(object);
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
        log.log("testd stubborn ignores SIGTERM (pid %d)", static_cast<int>(::getpid()));
        for (;;)
            ::pause();
    }
    if (mode == "timers") {
        if (dispatch::blockSignalsAtStart({ SIGTERM }) != 0)
            return 71;
        dispatch::RunLoopDriver driver;
        if (!driver.install())
            return 70;
        dispatch::TimerSource monotonic(dispatch::Queue::main());
        monotonic.setEventHandler([] { log.log("testd monotonic timer fired"); });
        monotonic.setTimer(dispatch::TimerStart::afterDelay(std::chrono::seconds(900)));
        const Date wallAt = currentClock().now().addingSeconds(86400);
        dispatch::TimerSource wall(dispatch::Queue::main());
        wall.setEventHandler([] { log.log("testd wall-clock timer fired"); });
        wall.setTimer(dispatch::TimerStart::at(wallAt));
        int token = 0;
        std::uint32_t status = notify::notify_register_dispatch("com.apple.system.clock_set", &token, dispatch::Queue::main(),
            [](int) { log.log("testd noticed the clock change"); });
        if (status != notify::NOTIFY_STATUS_OK) {
            log.error("testd cannot register for the clock-change notice: %u", status);
            return 1;
        }
        auto term = dispatch::SignalSource::create(SIGTERM, dispatch::Queue::main());
        if (!term) {
            log.error("testd cannot watch SIGTERM: %{public}@", term.error());
            return 1;
        }
        (*term)->setEventHandler([&] { driver.stop(); });
        (*term)->resume();
        monotonic.resume();
        wall.resume();
        log.log("testd timers armed (wall clock at %lld)", static_cast<long long>(wallAt.unixSeconds()));
        driver.run();
        notify::notify_cancel(token);
        return 0;
    }
    auto checkIn = launchd::checkIn();
    if (!checkIn) {
        log.error("testd could not check in: %{public}@", checkIn.error());
        return 1;
    }
    std::string label = checkIn->label;
    log.log("testd %{public}s runs as uid %d gid %d", label, static_cast<int>(::getuid()), static_cast<int>(::getgid()));
    // The socket mode keeps SIGTERM's default action: it ends the daemon at once.
    if (mode == "socket" && argc > 2) {
        auto it = checkIn->sockets.find(argv[2]);
        if (it == checkIn->sockets.end() || it->second.empty())
            return 1;
        int listener = it->second.front().fd();
        log.log("testd %{public}s serving socket %{public}s", label, argv[2]);
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string answer = "served by " + std::to_string(::getpid()) + "\n";
            [[maybe_unused]] auto n = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    if (dispatch::blockSignalsAtStart({ SIGTERM }) != 0)
        return 71;
    dispatch::RunLoopDriver driver;
    if (!driver.install())
        return 70;

    if ((mode != "serve" && mode != "late") || argc < 3)
        return 64;
    std::string name = argv[2];
    auto fd = checkIn->machServices.find(name);
    if (fd == checkIn->machServices.end()) {
        log.error("testd %{public}s has no socket for %{public}s", label, name);
        return 1;
    }
    XpcListener listener(name, fd->second);
    Delegate delegate;
    listener.setDelegate(&delegate);
    if (mode == "late") {
        std::string file = argc > 3 ? argv[3] : "/private/tmp/resume";
        log.log("testd %{public}s waiting for %{public}s before resuming", label, file);
        // SIGTERM is blocked (it is read from a signalfd once the loop runs): take it here meanwhile.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        const timespec tick { 0, 10'000'000 };
        while (::access(file.c_str(), F_OK) != 0) {
            if (::sigtimedwait(&term, nullptr, &tick) == SIGTERM) {
                log.log("testd %{public}s got SIGTERM", label);
                return 0;
            }
        }
    }
    auto term = dispatch::SignalSource::create(SIGTERM, dispatch::Queue::main());
    if (!term) {
        log.error("testd %{public}s cannot watch SIGTERM: %{public}@", label, term.error());
        return 1;
    }
    (*term)->setEventHandler([&] {
        log.log("testd %{public}s got SIGTERM", label);
        driver.stop();
    });
    (*term)->resume();
    if (auto r = listener.resume(); !r) {
        log.error("testd %{public}s cannot resume: %{public}@", label, r.error());
        return 1;
    }
    log.log("testd %{public}s resumed its listener (pid %d)", label, static_cast<int>(::getpid()));
    driver.run();
    return 0;
}
