// registry-probe CLASS KEY [BSD-NAME]: a program of the freeze driver's machine tests that reads one
// property through the user side of the I/O Kit and prints it on one line: "true" or "false" for a
// boolean, a string as it is, "none" when the service has no such property, "no service" when no
// service of the class (with that "BSD Name", when one is given) is registered. Exit status 0 only
// when the property was printed.
#include "platform/iokit/IOKitLib.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: registry-probe CLASS KEY [BSD-NAME]\n");
        return 64;
    }
    const std::string key = argv[2];
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(argv[1]), &services) != kIOReturnSuccess) {
        std::printf("no service\n");
        return 1;
    }
    int status = 1;
    bool found = false;
    while (io_object_t service = IOIteratorNext(services)) {
        if (!found && argc == 4) {
            auto name = IORegistryEntryCreateCFProperty(service, "BSD Name");
            if (!name || !name->string() || *name->string() != argv[3]) {
                IOObjectRelease(service);
                continue;
            }
        }
        if (!found) {
            found = true;
            auto value = IORegistryEntryCreateCFProperty(service, key);
            if (!value)
                std::printf("none\n");
            else if (value->isBoolean())
                std::printf("%s\n", value->boolValue() ? "true" : "false");
            else if (value->string())
                std::printf("%s\n", value->string()->c_str());
            else
                std::printf("not a boolean or string\n");
            status = value && (value->isBoolean() || value->string()) ? 0 : 1;
        }
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    if (!found)
        std::printf("no service\n");
    return status;
}
