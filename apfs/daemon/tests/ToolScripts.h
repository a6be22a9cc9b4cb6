#pragma once
// The scripts and call records of the tool stand-ins that quiescord's tests install in the machine.
#include "platform/core/PropertyList.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qsx::quiescord::testing {

// A rule of a stand-in's script: the calls whose arguments begin with `prefix` get `answer`.
inline Value rule(std::vector<std::string> prefix, Dictionary answer)
{
    Array args;
    for (auto& a : prefix)
        args.emplace_back(a);
    // No machine runs around these tests: an install asked to restart must not ask for one.
    if (!answer.empty())
        answer["after"] = Value(false);
    answer["arguments"] = Value(std::move(args));
    return Value(std::move(answer));
}

// A new script of `rules` for the stand-in `name`, and its calls counted afresh.
inline void setRulesScript(const std::string& stateDir, const std::string& name, Array rules)
{
    std::error_code ec;
    std::filesystem::remove(tools::toolRecordsPath(stateDir, name), ec);
    ASSERT_TRUE(tools::setToolScript(stateDir, name, Value(Dictionary { { "rules", Value(std::move(rules)) } })));
}

// The arguments of each recorded call, in the order of the calls.
inline std::vector<std::vector<std::string>> argumentsOf(const std::vector<tools::ToolRecord>& records)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records)
        out.push_back(r.arguments);
    return out;
}

// Whether call number `n` (from 1) is the last one recorded and has started its wait on the clock
// page: the wait starts the process's clock watcher thread, its second.
inline bool callWaitingOnClock(const std::vector<tools::ToolRecord>& records, std::size_t n)
{
    if (n == 0 || records.size() != n)
        return false;
    std::error_code ec;
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(records.back().pid) + "/task", ec))
        ++threads;
    return threads >= 2;
}

} // namespace qsx::quiescord::testing
