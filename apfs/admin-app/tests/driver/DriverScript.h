#pragma once
// The command line of qsx-app-driver read into its options and steps (see AppDriver.cpp for what
// each step does). Kept apart from the widgets so that the grammar is tested without a display.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qsx::app::driver {

struct Step {
    std::string verb;
    std::vector<std::string> operands;
    std::string describe() const
    {
        std::string s = verb;
        for (const auto& o : operands)
            s += " \"" + o + "\"";
        return s;
    }
};

struct Script {
    std::string bundle = "/Applications/Tessaril/Quiescor Mac.app";
    std::chrono::seconds timeout { 60 };
    std::vector<Step> steps;
};

// How many operands each verb takes; nothing for an unknown verb.
inline std::optional<int> operandCount(const std::string& verb)
{
    for (const char* v : { "quit" })
        if (verb == v)
            return 0;
    for (const char* v : { "wait", "enabled", "gone", "click", "alert", "menu", "print", "check", "uncheck", "rows" })
        if (verb == v)
            return 1;
    for (const char* v : { "text", "type", "grab", "select", "extend", "row", "norow", "checked", "choose", "set",
             "file", "tick", "grabmenu", "resize" })
        if (verb == v)
            return 2;
    return std::nullopt;
}

// "HH:MM" (24-hour, two digits each) as minutes after midnight; nothing for any other text.
inline std::optional<int> minutesOfClockTime(const std::string& text)
{
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return std::nullopt;
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59)
        return std::nullopt;
    return hour * 60 + minute;
}

// The options and steps of `args` (the program's arguments without its name), or why they cannot be
// run. Operands that only a widget can judge (a number for a spin box, a time for a time field) are
// checked when the step runs; those whose form is fixed are checked here, so that a typing error in a
// script fails before the application starts.
inline std::variant<Script, std::string> parseScript(const std::vector<std::string>& args)
{
    Script script;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--bundle" || arg == "--timeout") {
            if (i + 1 >= args.size())
                return arg + " takes a value";
            const std::string& value = args[++i];
            if (arg == "--bundle") {
                script.bundle = value;
                continue;
            }
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || seconds <= 0)
                return std::string("--timeout takes a number of seconds");
            script.timeout = std::chrono::seconds(seconds);
            continue;
        }
        const auto count = operandCount(arg);
        if (!count)
            return "unknown step \"" + arg + "\"";
        if (i + static_cast<std::size_t>(*count) >= args.size())
            return "\"" + arg + "\" takes " + std::to_string(*count) + " operands";
        Step step { arg, {} };
        for (int k = 0; k < *count; ++k)
            step.operands.push_back(args[++i]);
        if (step.verb == "checked" && step.operands[1] != "0" && step.operands[1] != "1")
            return "\"checked\" takes 0 or 1, not \"" + step.operands[1] + "\"";
        script.steps.push_back(std::move(step));
    }
    if (script.steps.empty())
        return std::string("no steps");
    return script;
}

} // namespace qsx::app::driver
