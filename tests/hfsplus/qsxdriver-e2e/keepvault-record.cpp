// keepvault-record USER PASSWORD NAME SIZE_MB: a program of the demo's HFS+ machine that records a
// user's Keepvault in the freeze driver's data block, as the administration application does once the
// task daemon has made its image: authenticated as the product user. Exit status 0 when recorded.
#include "QSXClientLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: keepvault-record USER PASSWORD NAME SIZE_MB\n");
        return 64;
    }
    QSXKeepvaultEntry entry {};
    char* end = nullptr;
    const unsigned long size = std::strtoul(argv[4], &end, 10);
    if (!*argv[4] || *end || size == 0 || size > 120000 || std::strlen(argv[3]) >= sizeof entry.name) {
        std::fprintf(stderr, "keepvault-record: a name of at most 31 bytes and a size of 1 to 120000 MB\n");
        return 64;
    }
    entry.sizeInMB = static_cast<std::uint32_t>(size);
    std::strncpy(entry.name, argv[3], sizeof entry.name - 1);
    if (kern_return_t added = QSXClientKeepvaultAdd(argv[1], argv[2], &entry); added != 0) {
        std::fprintf(stderr, "keepvault-record: the driver refused the Keepvault: 0x%x\n", added);
        return 1;
    }
    return 0;
}
