// keepvault-tasks VERB NAME TYPE [SIZE [UID GID]]: a program of the machine tests that runs one Keepvault
// image task of the common library in the machine, as the command-line tool and the task daemon run
// them, and prints its result on one line: create and delete "true" or "false", resize its status,
// limits the minimum hdiutil gave ("nil" without one). Exit status 0 when it ran, 64 for bad arguments.
#include "QSXKeepvaultTasks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: keepvault-tasks create|delete|resize|limits NAME TYPE [SIZE [UID GID]]\n");
        return 64;
    }
    const std::string verb = argv[1];
    qsx::Dictionary keepvault { { kKeepvaultTaskNameKey, qsx::Value(argv[2]) },
        { kKeepvaultTaskTypeKey, qsx::Value(std::uint64_t { std::strtoull(argv[3], nullptr, 10) }) } };
    if (argc > 4)
        keepvault[kKeepvaultTaskSizeKey] = qsx::Value(std::uint64_t { std::strtoull(argv[4], nullptr, 10) });
    if (argc > 6) {
        keepvault[kKeepvaultTaskUniqueIDKey] = qsx::Value(argv[5]);
        keepvault[kKeepvaultTaskPrimaryGroupIDKey] = qsx::Value(argv[6]);
    }
    if (verb == "create")
        std::printf("%s\n", doCreateKeepvault(keepvault) ? "true" : "false");
    else if (verb == "delete")
        std::printf("%s\n", doDeleteKeepvault(keepvault) ? "true" : "false");
    else if (verb == "resize")
        std::printf("%d\n", doResizeKeepvault(keepvault));
    else if (verb == "limits") {
        const std::string image = std::string(kKeepvaultFolderPath) + "/" + argv[2] + ".dmg";
        std::printf("%s\n", doResizeTask(image).description().c_str());
    } else
        return 64;
    return 0;
}
