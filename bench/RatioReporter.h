#pragma once
// The console table of a bench that is read as ratios: it remembers each benchmark's real time per
// iteration, so that the bench's Finalize() can print one benchmark's time as a multiple of another's
// after the table.
//
// A bench may register the same benchmark several times, interleaved with the ones it is compared
// with (repetition by repetition), so that a machine whose speed drifts during the run, or the order
// of the states, favours neither side. The nth time of one name is then paired with the nth time of
// the other, and the ratio is the median of those pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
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
                m_ns[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }

protected:
    // `name`'s time over `base`'s ("BM_X/real_time"), the median over their repetitions, or 0 when
    // either did not run or failed.
    double ratio(const std::string& name, const std::string& base) const
    {
        const auto it = m_ns.find(name), baseIt = m_ns.find(base);
        if (it == m_ns.end() || baseIt == m_ns.end())
            return 0;
        std::vector<double> ratios;
        for (size_t i = 0; i < it->second.size() && i < baseIt->second.size(); ++i)
            if (baseIt->second[i] > 0)
                ratios.push_back(it->second[i] / baseIt->second[i]);
        if (ratios.empty())
            return 0;
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> m_ns;
};

} // namespace qsx::bench
