#pragma once
// The console table of a bench that is read as ratios: it remembers each benchmark's real time per
// iteration, so that the bench's Finalize() can print one benchmark's time as a multiple of another's
// after the table.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qsx::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }

protected:
    // `name`'s time over `base`'s ("BM_X/real_time"), or 0 when either did not run or failed.
    double ratio(const std::string& name, const std::string& base) const
    {
        const auto it = m_ns.find(name), baseIt = m_ns.find(base);
        if (it == m_ns.end() || baseIt == m_ns.end() || baseIt->second <= 0)
            return 0;
        return it->second / baseIt->second;
    }

private:
    std::map<std::string, double> m_ns;
};

} // namespace qsx::bench
