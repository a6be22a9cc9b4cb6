/*
 * Turns a parsed property list into a Job, or into an EINVAL error that names the job and the key
 * at fault. fromPlist fills a local Job key by key and returns at the first bad value, so a caller
 * gets a complete job or none. Label is read first because the later messages quote it, and the
 * program is settled from two keys before the optional ones. Absent optional keys leave the
 * defaults of the Job struct in place. The helpers above it hold the checks that several keys
 * share, and restartsAfter later applies the keepAlive value chosen here.
 */
#include "platform/services/launchd/LaunchdJob.h"

#include "platform/core/Errors.h"

namespace qsx::launchd {

namespace {

// An empty label stands for a failure before Label was read, so the message then says "job <no
// label>: ...".
ErrorObject invalid(const std::string& label, const std::string& what)
{
    return posixError(DarwinErrno::kEINVAL, "job " + (label.empty() ? std::string("<no label>") : label) + ": " + what);
}

// The name becomes one path component in the folder of the job's domain, so a slash, "." or ".."
// would lead to another place, and a NUL would cut the path short in system calls.
bool validServiceName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

bool absolutePath(const std::string& path) { return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos; }

// Three outcomes: an absent key is success with an empty optional, an absolute path is success
// with a value, and anything else is an error. Callers must therefore not take an empty optional
// for a failure.
Result<std::optional<std::string>> optionalPath(const Dictionary& d, const char* key, const std::string& label)
{
    const Value* v = find(d, key);
    if (!v)
        return std::optional<std::string>();
    if (!v->string() || !absolutePath(*v->string()))
        return invalid(label, std::string(key) + " must be an absolute path");
    return std::optional<std::string>(*v->string());
}

// Unlike an absent key, an empty string is refused, so a present but blank UserName cannot pass
// for one that was left out.
Result<std::optional<std::string>> optionalString(const Dictionary& d, const char* key, const std::string& label)
{
    const Value* v = find(d, key);
    if (!v)
        return std::optional<std::string>();
    if (!v->string() || v->string()->empty())
        return invalid(label, std::string(key) + " must be a non-empty string");
    return std::optional<std::string>(*v->string());
}

} // namespace

bool Job::restartsAfter(bool exitedNormally, int status) const
{
    switch (keepAlive) {
    case KeepAlive::Never:
        return false;
    case KeepAlive::Always:
        return true;
    case KeepAlive::AfterFailure:
        // status counts only after a normal exit. Exit 0 gives false, exit 1 gives true, and death
        // by a signal gives true whatever status holds.
        return !exitedNormally || status != 0;
    }
    return false;
}

Result<Job> Job::fromPlist(const Value& plist)
{
    const Dictionary* d = plist.dictionary();
    if (!d)
        return invalid("", "the property list is not a dictionary");
    Job job;
    if (const Value* v = find(*d, "Label"); v && v->string() && !v->string()->empty())
        job.label = *v->string();
    else
        return invalid("", "Label is missing or not a string");

    if (const Value* v = find(*d, "ProgramArguments")) {
        if (!v->array())
            return invalid(job.label, "ProgramArguments is not an array");
        for (const Value& a : *v->array()) {
            // Arguments end up as C strings, where an embedded NUL would silently drop the rest of
            // the value.
            if (!a.string() || a.string()->find('\0') != std::string::npos)
                return invalid(job.label, "ProgramArguments holds a value that is not a string");
            job.arguments.push_back(*a.string());
        }
    }
    // Program wins over ProgramArguments[0], which then stays as argv[0] only and may be any
    // string. With ProgramArguments { "/bin/sh", "-c", "x" } alone, program becomes "/bin/sh" and
    // all three arguments are kept.
    if (const Value* v = find(*d, "Program")) {
        if (!v->string())
            return invalid(job.label, "Program is not a string");
        job.program = *v->string();
    } else if (!job.arguments.empty()) {
        job.program = job.arguments.front();
    }
    // One check serves both sources. If neither key gave a program, the string is still empty and
    // fails here too.
    if (!absolutePath(job.program))
        return invalid(job.label, "no Program or ProgramArguments with an absolute path");
    // With Program alone, argv still needs its first entry, so the path itself is used.
    if (job.arguments.empty())
        job.arguments.push_back(job.program);

    if (const Value* v = find(*d, "RunAtLoad")) {
        if (!v->isBoolean())
            return invalid(job.label, "RunAtLoad is not a boolean");
        job.runAtLoad = v->boolValue();
    }
    if (const Value* v = find(*d, "KeepAlive")) {
        if (v->isBoolean()) {
            job.keepAlive = v->boolValue() ? KeepAlive::Always : KeepAlive::Never;
        } else if (const Dictionary* k = v->dictionary()) {
            // A dictionary without SuccessfulExit, even an empty one, ends up as AfterFailure.
            const Value* successful = find(*k, "SuccessfulExit");
            if (successful && !successful->isBoolean())
                return invalid(job.label, "KeepAlive.SuccessfulExit is not a boolean");
            // SuccessfulExit=true (start again after a clean exit) is the one case launchd keeps a job
            // alive for regardless of crashes; treat it as always, the other keys as after a failure.
            job.keepAlive = successful && successful->boolValue() ? KeepAlive::Always : KeepAlive::AfterFailure;
        } else {
            return invalid(job.label, "KeepAlive is neither a boolean nor a dictionary");
        }
    }
    if (const Value* v = find(*d, "MachServices")) {
        if (!v->dictionary())
            return invalid(job.label, "MachServices is not a dictionary");
        for (const auto& [name, value] : *v->dictionary()) {
            if (!validServiceName(name))
                return invalid(job.label, "MachServices names an invalid service \"" + name + "\"");
            if (!value.isBoolean() && !value.dictionary())
                return invalid(job.label, "MachServices." + name + " is neither a boolean nor a dictionary");
            // A false entry declares no service and is skipped, but only after its name was
            // checked, so a bad name fails the job even when it is switched off.
            if (value.isBoolean() && !value.boolValue())
                continue;
            job.machServices.push_back(name);
        }
    }
    if (const Value* v = find(*d, "Sockets")) {
        if (!v->dictionary())
            return invalid(job.label, "Sockets is not a dictionary");
        for (const auto& [name, value] : *v->dictionary()) {
            // Both forms are brought to one array, so the loop below handles a single dictionary
            // as a list of one. Two dictionaries under one name give two paths under that name, in
            // list order.
            Array entries;
            if (value.dictionary())
                entries.push_back(value);
            else if (value.array())
                entries = *value.array();
            else
                return invalid(job.label, "Sockets." + name + " is neither a dictionary nor an array");
            if (name.empty() || entries.empty())
                return invalid(job.label, "Sockets." + name + " is empty");
            for (const Value& e : entries) {
                const Value* path = e.find("SockPathName");
                if (!path || !path->string() || !absolutePath(*path->string()))
                    return invalid(job.label, "Sockets." + name + " has no absolute SockPathName");
                job.sockets[name].push_back(*path->string());
            }
        }
    }
    QSX_TRY_ASSIGN(auto user, optionalString(*d, "UserName", job.label));
    job.userName = user;
    QSX_TRY_ASSIGN(auto group, optionalString(*d, "GroupName", job.label));
    job.groupName = group;
    if (const Value* v = find(*d, "EnvironmentVariables")) {
        if (!v->dictionary())
            return invalid(job.label, "EnvironmentVariables is not a dictionary");
        for (const auto& [name, value] : *v->dictionary()) {
            // Variables are passed on as NAME=value, so a "=" inside the name would move the
            // split: "A=B" set to "c" would read as A with the value "B=c".
            if (name.empty() || name.find('=') != std::string::npos || !value.string())
                return invalid(job.label, "EnvironmentVariables." + name + " is not a string variable");
            job.environment[name] = *value.string();
        }
    }
    // Pairs each key with the address of its field in the local job, so job must stay where it is
    // until the loop ends.
    for (auto [key, field] : { std::pair { "StandardOutPath", &job.standardOutPath },
             std::pair { "StandardErrorPath", &job.standardErrorPath },
             std::pair { "WorkingDirectory", &job.workingDirectory } }) {
        QSX_TRY_ASSIGN(auto p, optionalPath(*d, key, job.label));
        *field = p;
    }
    if (const Value* v = find(*d, "ExitTimeOut")) {
        if (v->kind() != Value::Kind::Integer && v->kind() != Value::Kind::Unsigned)
            return invalid(job.label, "ExitTimeOut is not an integer");
        std::int64_t s = v->int64Value();
        // Both ends are allowed: 0 and 3600 pass, -1 and 3601 fail. Without the key the default of
        // 20 seconds stays.
        if (s < 0 || s > 3600)
            return invalid(job.label, "ExitTimeOut is out of range");
        job.exitTimeOut = std::chrono::seconds(s);
    }
    return job;
}

} // namespace qsx::launchd
