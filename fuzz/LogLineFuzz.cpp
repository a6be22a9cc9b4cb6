// fuzz-libs: qsxcore
// The machine's log file, line by line, as the store's reader reads it: any process of the machine
// appends to it, so a line may be torn, foreign or hostile. A line that reads as a record must write
// back as a line that reads as the same record, and that line must stay one line. The store's reader
// (readLogRecords) must find exactly the records of the file's complete lines.
#include "fuzz/FuzzSupport.h"
#include "platform/core/LogLine.h"
#include "platform/core/LogStore.h"

#include <cmath>

using namespace qsx;

namespace {

bool sameRecord(const LogRecord& a, const LogRecord& b)
{
    // The time travels in microseconds through a calendar conversion and a double, whose precision
    // in year 9999 is some 30 microseconds: equal to within that.
    return std::fabs(a.time.seconds - b.time.seconds) < 1e-4 && a.pid == b.pid && a.level == b.level && a.subsystem == b.subsystem
        && a.category == b.category && a.message == b.message;
}

void checkLine(std::string_view line)
{
    auto record = parseLogLine(line);
    if (!record)
        return;
    if (!std::isfinite(record->time.seconds))
        fuzz::broken("a record with a time that is not a number was read");
    const std::string written = formatLogLine(*record);
    if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1)
        fuzz::broken("a record read from a line is not written as one line", written);
    auto again = parseLogLine(written);
    if (!again)
        fuzz::broken("a line written for a record read cannot be read", written);
    if (!sameRecord(*record, *again))
        fuzz::broken("a record changed on its way through the log file", written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes = fuzz::text({ data, size });
    // The whole input as one line, then each of its lines.
    checkLine(bytes);
    std::size_t start = 0;
    std::size_t records = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            break;
        const std::string_view line = bytes.substr(start, end + 1 - start);
        checkLine(line);
        records += parseLogLine(line) ? 1 : 0;
        start = end + 1;
    }
    const std::string file = fuzz::Scratch::path() + "/log";
    fuzz::putFile(file, { data, size });
    auto read = readLogRecords(file);
    if (!read)
        fuzz::broken("a log file that exists cannot be read", read.error().localizedDescription());
    if (read->size() != records)
        fuzz::broken("the store's reader found another number of records than the file's lines hold",
            std::to_string(read->size()) + " for " + std::to_string(records));
    return 0;
}
