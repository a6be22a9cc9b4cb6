// toy-kext-client uid|counts|crash|die: a user program of the HFS+ machine's tests that opens the toy
// pass-through driver through the user side and prints one line:
//   uid     "uid <the caller's euid as the kernel saw it>"
//   counts  "read <bytes> written <bytes> died <clients>"
//   crash   calls the method that brings the kernel down (prints "called <status>" if it returns)
//   die     opens the driver, prints "open", and kills itself without closing
#include "platform/iokit/IOKitLib.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string command = argc == 2 ? argv[1] : "";
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("ToyPassThroughDriver"));
    if (!service) {
        std::printf("no service\n");
        return 1;
    }
    io_connect_t connect = 0;
    const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
    IOObjectRelease(service);
    if (opened != kIOReturnSuccess) {
        std::printf("open 0x%x\n", static_cast<unsigned>(opened));
        return 1;
    }
    std::uint64_t out[3] = {};
    std::uint32_t count = 3;
    kern_return_t status = kIOReturnSuccess;
    if (command == "uid") {
        count = 1;
        status = IOConnectCallScalarMethod(connect, 0, nullptr, 0, out, &count);
        std::printf("uid %llu\n", static_cast<unsigned long long>(out[0]));
    } else if (command == "counts") {
        status = IOConnectCallScalarMethod(connect, 1, nullptr, 0, out, &count);
        std::printf("read %llu written %llu died %llu\n", static_cast<unsigned long long>(out[0]),
            static_cast<unsigned long long>(out[1]), static_cast<unsigned long long>(out[2]));
    } else if (command == "crash") {
        count = 0;
        status = IOConnectCallScalarMethod(connect, 2, nullptr, 0, nullptr, &count);
        std::printf("called 0x%x\n", static_cast<unsigned>(status));
    } else if (command == "die") {
        std::printf("open\n");
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
    } else {
        std::fprintf(stderr, "usage: toy-kext-client uid|counts|crash|die\n");
        return 64;
    }
    IOServiceClose(connect);
    return status == kIOReturnSuccess ? 0 : 1;
}
