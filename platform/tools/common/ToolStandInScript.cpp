// The tool scripts: checking a script's rules, choosing the rule that answers a call, and writing a
// script.
#include "platform/tools/common/ToolStandIn.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/tools/common/ToolStandInInternal.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>

namespace qsx::tools {

using namespace detail;

namespace {

// A key listed here makes a rule answer and may not stand beside "responses". validateResponse
// checks each key in a branch of its own, so a new key has to be added in both places.
const char* const kResponseKeys[] = { "stdout", "stderr", "delay", "exit", "signal", "after" };

bool isResponseKey(const std::string& key)
{
    for (const char* k : kResponseKeys) {
        if (key == k)
            return true;
    }
    return false;
}

// Signals by name, and the numbers Darwin and Linux agree on.
struct SignalName {
    const char* name;
    int number;
};
// The numbers are the host's own, so a name works even where the two systems number the signal
// differently, as they do for BUS, USR1 and USR2.
constexpr SignalName kSignals[] = {
    { "HUP", SIGHUP }, { "INT", SIGINT }, { "QUIT", SIGQUIT }, { "ILL", SIGILL }, { "TRAP", SIGTRAP },
    { "ABRT", SIGABRT }, { "FPE", SIGFPE }, { "KILL", SIGKILL }, { "SEGV", SIGSEGV }, { "PIPE", SIGPIPE },
    { "ALRM", SIGALRM }, { "TERM", SIGTERM }, { "BUS", SIGBUS }, { "USR1", SIGUSR1 }, { "USR2", SIGUSR2 },
};
// 7, 10 and 12 are left out because they name different signals: 10 is SIGBUS on Darwin but
// SIGUSR1 on Linux.
constexpr int kSharedSignalNumbers[] = { 1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 14, 15 };

bool isInteger(const Value& v)
{
    return v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Unsigned;
}

ErrorObject invalid(const std::string& why)
{
    return posixError(DarwinErrno::kEINVAL, "tool script: " + why);
}

// With allowRuleKeys, the keys that only a rule may have pass unchecked here, and validateRule and
// validateToolScript look at their values. Entries of "responses" are checked without it, so such
// a key inside one is refused as unknown.
Result<void> validateResponse(const Dictionary& d, const std::string& where, bool allowRuleKeys)
{
    for (const auto& [key, value] : d) {
        if (key == "stdout" || key == "stderr") {
            if (!value.isString())
                return invalid(where + "." + key + " must be a string");
        } else if (key == "delay") {
            // A boolean is refused even if it would count as a number, and so are infinity and
            // NaN.
            if (!value.isNumber() || value.isBoolean() || !std::isfinite(value.doubleValue()) || value.doubleValue() < 0)
                return invalid(where + ".delay must be a number of seconds, 0 or more");
        } else if (key == "exit") {
            if (!isInteger(value) || value.int64Value() < 0 || value.int64Value() > 255 || value.uint64Value() > 255)
                return invalid(where + ".exit must be an integer 0..255");
        } else if (key == "after") {
            if (!value.isBoolean())
                return invalid(where + ".after must be a boolean");
        } else if (key == "signal") {
            if (!signalNumber(value))
                return invalid(where + ".signal must be a signal name such as \"SIGINT\" or a number 1..15 that Darwin and Linux share");
        } else if (!allowRuleKeys || (key != "arguments" && key != "responses" && key != "rules" && key != "serial")) {
            return invalid(where + ": unknown key \"" + key + "\"");
        }
    }
    return {};
}

Result<void> validateRule(const Dictionary& rule, const std::string& where)
{
    QSX_TRY(validateResponse(rule, where, true));
    if (const Value* args = find(rule, "arguments")) {
        if (!args->isArray())
            return invalid(where + ".arguments must be an array of strings");
        for (const auto& a : *args->array()) {
            if (!a.isString())
                return invalid(where + ".arguments must be an array of strings");
        }
    }
    if (const Value* responses = find(rule, "responses")) {
        if (!responses->isArray() || responses->array()->empty())
            return invalid(where + ".responses must be a non-empty array of responses");
        // A list and a response key in the same rule would be two answers to one call, so the mix
        // is refused rather than one of them being ignored.
        for (const auto& [key, value] : rule) {
            if (isResponseKey(key))
                return invalid(where + " has both \"responses\" and \"" + key + "\"");
        }
        std::size_t i = 0;
        for (const auto& r : *responses->array()) {
            const std::string at = where + ".responses[" + std::to_string(i++) + "]";
            if (!r.isDictionary())
                return invalid(at + " must be a dictionary");
            QSX_TRY(validateResponse(*r.dictionary(), at, false));
        }
    }
    return {};
}

// Needs a validated rule, because the array and its strings are dereferenced unchecked. The prefix
// --install Update-1 matches the call --install Update-1 --restart but not --install alone, where
// 2 arguments exceed 1. An empty array matches every call.
bool argumentsMatch(const Dictionary& rule, const std::vector<std::string>& arguments)
{
    const Value* prefix = find(rule, "arguments");
    if (!prefix)
        return true;
    const Array& p = *prefix->array();
    if (p.size() > arguments.size())
        return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (*p[i].string() != arguments[i])
            return false;
    }
    return true;
}

} // namespace

namespace detail {

// "SIGINT" and "INT" both give SIGINT. The comparison is exact, so "int" gives nothing, which
// validateResponse reports as an invalid signal.
std::optional<int> signalNumber(const Value& v)
{
    if (const std::string* s = v.string()) {
        std::string_view name = *s;
        if (name.starts_with("SIG"))
            name.remove_prefix(3);
        for (const auto& entry : kSignals) {
            if (name == entry.name)
                return entry.number;
        }
        return std::nullopt;
    }
    if (v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Unsigned) {
        for (int n : kSharedSignalNumbers) {
            // The signed and the unsigned reading must both equal n, so a number that fits only
            // one of them cannot pass for a small signal number.
            if (v.int64Value() == n && v.uint64Value() == static_cast<std::uint64_t>(n))
                return n;
        }
    }
    return std::nullopt;
}

// The name is joined into a path below the tools folder. A slash or a dot name would lead
// elsewhere, and a NUL would cut the path short once it is handed to the system as a C string.
bool validName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool answers(const Dictionary& rule)
{
    if (find(rule, "responses"))
        return true;
    for (const auto& [key, value] : rule) {
        if (isResponseKey(key))
            return true;
    }
    return false;
}

// Tries the rules in the order written, then the top level, which has to match its own "arguments"
// if it has them. A rule that matches but does not answer is passed over, so a later one can still
// answer.
int chooseRule(const Value& script, const std::vector<std::string>& arguments)
{
    if (!script.isDictionary())
        return kRuleNone;
    const Dictionary& top = *script.dictionary();
    if (const Value* rules = find(top, "rules")) {
        int i = 0;
        for (const auto& r : *rules->array()) {
            if (answers(*r.dictionary()) && argumentsMatch(*r.dictionary(), arguments))
                return i;
            // Rules that are passed over are counted too, so the result is the position in the
            // stored array, which is what ruleAt indexes. If rule 0 has no response and rule 1
            // matches, the result is 1.
            ++i;
        }
    }
    if (answers(top) && argumentsMatch(top, arguments))
        return kRuleTopLevel;
    return kRuleNone;
}

// The index must come from chooseRule for this same script, since it is used as it is.
const Dictionary* ruleAt(const Value& script, int rule)
{
    if (rule == kRuleNone || !script.isDictionary())
        return nullptr;
    if (rule == kRuleTopLevel)
        return script.dictionary();
    return (*script.find("rules")->array())[static_cast<std::size_t>(rule)].dictionary();
}

std::string scriptSerial(const Value& script)
{
    const Value* s = script.find("serial");
    return s && s->string() ? *s->string() : std::string();
}

} // namespace detail

std::string toolScriptPath(const std::string& stateDir, const std::string& name)
{
    return stateDir + "/tools/" + name + ".plist";
}

Result<void> validateToolScript(const Value& script)
{
    if (!script.isDictionary())
        return invalid("the script must be a dictionary");
    const Dictionary& top = *script.dictionary();
    QSX_TRY(validateRule(top, "script"));
    if (const Value* serial = find(top, "serial"); serial && !serial->isString())
        return invalid("script.serial must be a string");
    if (const Value* rules = find(top, "rules")) {
        if (!rules->isArray())
            return invalid("script.rules must be an array of rules");
        std::size_t i = 0;
        for (const auto& r : *rules->array()) {
            const std::string where = "script.rules[" + std::to_string(i++) + "]";
            if (!r.isDictionary())
                return invalid(where + " must be a dictionary");
            // This has to come before validateRule, which accepts "rules" and "serial" as known
            // keys; only the top level may hold them.
            if (find(*r.dictionary(), "rules") || find(*r.dictionary(), "serial"))
                return invalid(where + ": rules do not nest");
            QSX_TRY(validateRule(*r.dictionary(), where));
        }
    }
    return {};
}

Result<void> setToolScript(const std::string& stateDir, const std::string& name, const Value& script)
{
    if (!validName(name))
        return posixError(DarwinErrno::kEINVAL, "tool name \"" + name + "\" is not a plain file name");
    const std::string path = toolScriptPath(stateDir, name);
    if (script.isNil()) {
        // Removing a script that is not there counts as done.
        if (auto removed = files::removeFile(files::HostPath { path }); !removed && !isPosixError(removed.error(), DarwinErrno::kENOENT))
            return removed;
        return {};
    }
    QSX_TRY(validateToolScript(script));

    // A fresh serial restarts the count of calls per rule.
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
        return posixErrorFromErrno("getrandom");
    // The serial goes into a copy, so the caller's script stays as it was, and a "serial" already
    // in it is replaced.
    Value stored = script;
    char serial[32];
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(nonce));
    (*stored.dictionary())["serial"] = std::string(serial);

    QSX_TRY_ASSIGN(auto bytes, writePropertyList(stored, PropertyListFormat::Xml));
    QSX_TRY(makeToolsFolder(stateDir));
    QSX_TRY(openToolsFolder(stateDir));
    return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0644);
}

} // namespace qsx::tools
