// The other process of the bridge tests: a user program that reaches the test kernel (QSX_KERNEL_SOCKET)
// through the user side only, prints what it saw, one line each, and exits.
//   report  open the test service, print "uid <euid the kernel saw>", "root <status> <answer>" of the
//           root-only method with 41, "serial <user client>", then close it and print "closed <status>"
//   hold    open the test service twice, print "serial <a> <b>", then wait for the end of standard input
// A second argument, a uid, is the user the program becomes (group staff) before it does anything.
#include "platform/iokit/IOKitLib.h"
#include "platform/kernel/userclient/tests/TestKernel.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace qsx::testing;

namespace {

io_connect_t openTestService()
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("BridgeTestService"));
    if (!service) {
        std::printf("no service\n");
        return 0;
    }
    io_connect_t connect = 0;
    const kern_return_t status = IOServiceOpen(service, mach_task_self(), 0, &connect);
    IOObjectRelease(service);
    if (status != kIOReturnSuccess)
        std::printf("open 0x%x\n", static_cast<unsigned>(status));
    return connect;
}

std::uint64_t scalar(io_connect_t connect, std::uint32_t selector)
{
    std::uint64_t out = 0;
    std::uint32_t count = 1;
    (void)IOConnectCallScalarMethod(connect, selector, nullptr, 0, &out, &count);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    // The identity is dropped before the program connects, as a user's process would run.
    if (argc > 2) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (uid != 0 && (::setresgid(20, 20, 20) != 0 || ::setresuid(uid, uid, uid) != 0))
            return 126;
    }
    if (command == "report") {
        io_connect_t connect = openTestService();
        if (!connect)
            return 1;
        std::printf("uid %llu\n", static_cast<unsigned long long>(scalar(connect, kCallerUid)));
        std::uint64_t in = 41, out = 0;
        std::uint32_t count = 1;
        const kern_return_t status = IOConnectCallScalarMethod(connect, kRootOnly, &in, 1, &out, &count);
        std::printf("root 0x%x %llu\n", static_cast<unsigned>(status), static_cast<unsigned long long>(out));
        std::printf("serial %llu\n", static_cast<unsigned long long>(scalar(connect, kClientSerial)));
        std::printf("closed 0x%x\n", static_cast<unsigned>(IOServiceClose(connect)));
        return 0;
    }
    if (command == "hold") {
        io_connect_t a = openTestService(), b = openTestService();
        if (!a || !b)
            return 1;
        std::printf("serial %llu %llu\n", static_cast<unsigned long long>(scalar(a, kClientSerial)),
            static_cast<unsigned long long>(scalar(b, kClientSerial)));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) { }
        return 0;
    }
    std::fprintf(stderr, "usage: UserClientTestClient report|hold\n");
    return 2;
}
