// fuzz-libs: qsxsessions
// The login records file ("/private/var/run/utmpx"), as every reader of it and pututxline's
// read-modify-write read it: whatever is in the file, readers get records or none, each with the type
// the file gives it (an integer that is no short is no type), only user processes on the line
// "console" count as console users, and writing one record keeps every record that was read beside
// it, unchanged.
#include "fuzz/FuzzSupport.h"
#include "platform/core/PathMapper.h"
#include "platform/services/sessions/Utmpx.h"

#include <algorithm>
#include <cctype>
#include <limits>

using namespace qsx;
using namespace qsx::sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Scratch::path();
    auto path = PathMapper::map(kUtmpxPath);
    if (!path)
        fuzz::broken("the login records have no place");
    fuzz::putFile(*path, { data, size });

    const std::vector<Utmpx> before = readUtmpx();
    std::size_t iterated = 0;
    setutxent();
    while (getutxent())
        ++iterated;
    endutxent();
    if (iterated != before.size())
        fuzz::broken("iterating the records gives another number of them than reading them");
    for (const Utmpx& u : consoleUsers()) {
        if (u.type != USER_PROCESS)
            fuzz::broken("a record that is not a user process counts as a console user", u.user);
        std::string line = u.line;
        for (char& c : line)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line != "console")
            fuzz::broken("a record of another line counts as a console user", u.line);
    }
    if (auto file = readPropertyList(std::span<const std::uint8_t>(data, size)); file && file->array()) {
        std::size_t i = 0;
        for (const Value& v : *file->array()) {
            if (!v.dictionary())
                continue;
            if (i >= before.size())
                fuzz::broken("a record of the file was not read");
            const Value* type = v.find("type");
            if (type && type->kind() == Value::Kind::Integer) {
                const std::int64_t t = type->int64Value();
                const bool isShort = t >= std::numeric_limits<short>::min() && t <= std::numeric_limits<short>::max();
                if (before[i].type != (isShort ? t : EMPTY))
                    fuzz::broken("a record reads with another type than the file gives it", std::to_string(t));
            }
            ++i;
        }
    }

    // A line no input uses: the write adds a record and must keep all the others.
    Utmpx entry;
    entry.type = USER_PROCESS;
    entry.user = "fuzz";
    entry.id = "fz";
    entry.line = "fuzz-line-that-no-corpus-uses";
    entry.pid = 4242;
    entry.time = Date { 1000 };
    const bool lineTaken = std::any_of(before.begin(), before.end(), [&](const Utmpx& u) { return u.line == entry.line; });
    if (lineTaken || !pututxline(entry))
        return 0;
    std::vector<Utmpx> expected = before;
    expected.push_back(entry);
    if (readUtmpx() != expected)
        fuzz::broken("writing one login record changed or lost others");
    return 0;
}
