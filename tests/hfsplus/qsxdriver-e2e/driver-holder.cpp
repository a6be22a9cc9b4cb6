// driver-holder SECONDS MARKER: a program of the freeze driver's machine tests that opens the driver's
// user client as the user it runs as, without authenticating, and keeps it open: once it holds the
// driver it writes its pid to MARKER, then waits SECONDS (or until it is killed) and exits. Exit status
// 0 when it held the driver, 1 when the open failed (its code on standard error), 64 for bad arguments.
#include "QSXClientLib.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: driver-holder SECONDS MARKER\n");
        return 64;
    }
    io_connect_t connection = 0;
    const kern_return_t opened = QSXClientOpenConnection(&connection);
    if (opened != KERN_SUCCESS) {
        std::fprintf(stderr, "driver-holder: open failed 0x%x\n", static_cast<unsigned>(opened));
        return 1;
    }
    FILE* marker = std::fopen(argv[2], "w");
    if (!marker)
        return 1;
    std::fprintf(marker, "%d\n", static_cast<int>(::getpid()));
    std::fclose(marker);
    // Holding is the point: nothing is sent until the time is up.
    ::sleep(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)));
    QSXClientCloseConnection(connection);
    return 0;
}
