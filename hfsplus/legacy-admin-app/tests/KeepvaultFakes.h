/*
 * Every double here follows one pattern: a test fills public fields with the answers it wants,
 * runs the code under test, then reads what was recorded. The task and mapping doubles answer at
 * once, while the sheets keep the completion callback they are handed and leave the test to call
 * it, which is how a user's choice is played back. Requests to the daemon go into one call log in
 * the order they arrive, so tests can compare a whole sequence. None of the doubles checks its
 * input, so the test must supply well-formed dictionaries.
 */
#pragma once
// Recording stand-ins for the Keepvault list and the mapping: the task daemon's requests, the
// computer's accounts and volumes, the sheets and the progress.
#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"
#include "hfsplus/legacy-admin-app/core/MappingSession.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control::test {

class FakeRootTasks final : public RootTasks {
public:
    // "create KEEPVAULT", "delete anna", "resize bob", "get", "map anna".
    std::vector<std::string> calls;
    // Holds the dictionaries of Keepvault and mapping requests but nothing for "get", so its
    // indexes stop matching those of calls once the mappings have been read.
    std::vector<Dictionary> sent;
    // The code per Keepvault name (0 when absent).
    std::map<std::string, std::uint32_t> codes;
    std::uint32_t getCode = 0;
    Array records;
    // The mapping result per short name; absent: 0; nullopt: a reply without one.
    std::map<std::string, std::optional<std::int64_t>> mapResults;

    std::uint32_t keepvaultTask(QSXPrivilegeCommand command, const Dictionary& entry) override
    {
        // Whatever is neither a create nor a delete command is logged as a resize.
        const char* verb = command == kQSXPrivilegeCommandCreateKeepvault ? "create "
            : command == kQSXPrivilegeCommandDeleteKeepvault              ? "delete "
                                                                          : "resize ";
        const std::string name = stringOf(entry, "_keepvaultName");
        calls.push_back(verb + name);
        sent.push_back(entry);
        // The code is looked up by name alone, so a delete and a create of the same Keepvault get
        // the same answer.
        auto it = codes.find(name);
        return it == codes.end() ? 0 : it->second;
    }
    std::uint32_t getMappings(Array* out) override
    {
        calls.push_back("get");
        // On a failure code the caller's array is left as it was.
        if (getCode == 0)
            *out = records;
        return getCode;
    }
    std::optional<std::int64_t> doMappings(const Dictionary& request) override
    {
        const std::string name = stringOf(request, "_sShortName");
        calls.push_back("map " + name);
        sent.push_back(request);
        auto it = mapResults.find(name);
        // The explicit optional keeps an unlisted name (0) apart from a listed nullopt.
        return it == mapResults.end() ? std::optional<std::int64_t>(0) : it->second;
    }
};

inline Dictionary account(const std::string& name, const std::string& fullName, const std::string& uid)
{
    return Dictionary { { "_keepvaultName", name }, { "_name", fullName }, { "dsAttrTypeStandard:UniqueID", uid },
        { "dsAttrTypeStandard:PrimaryGroupID", "20" } };
}

class FakeKeepvaultSystem final : public KeepvaultSystem {
public:
    Array users;
    std::map<std::string, std::uint64_t> used;
    std::uint64_t freeBytes = 1'000'000'000'000;

    Array systemUsers() override { return users; }
    std::optional<Dictionary> account(const std::string& name) override
    {
        // Each entry is dereferenced unchecked, so users must hold nothing but dictionaries.
        for (const Value& value : users)
            if (stringOf(*value.dictionary(), "_keepvaultName") == name)
                return *value.dictionary();
        return std::nullopt;
    }
    std::optional<std::uint64_t> usedMegabytes(const std::string& name) override
    {
        auto it = used.find(name);
        // An unlisted name gives nullopt, meaning the use is unknown, which differs from a listed
        // 0.
        return it == used.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    std::uint64_t bootVolumeFreeBytes() override { return freeBytes; }
};

class FakeKeepvaultSheets final : public KeepvaultSheets {
public:
    // Stays empty until the sheet is opened, so a test can tell a sheet that never opened from one
    // opened with no candidates.
    std::optional<Array> addCandidates;
    std::function<void(std::optional<Array>)> addDone;
    std::optional<Array> resizeEntries;
    std::function<void(std::optional<std::uint64_t>)> resizeDone;
    // Collects the opening text and each later update in one list; the fraction passed with an
    // update is dropped.
    std::vector<std::string> progress;
    bool progressOpen = false;

    void openAdd(const Array& candidates, std::function<void(std::optional<Array>)> done) override
    {
        addCandidates = candidates;
        addDone = std::move(done);
    }
    void openResize(const Array& entries, std::function<void(std::optional<std::uint64_t>)> done) override
    {
        resizeEntries = entries;
        resizeDone = std::move(done);
    }
    void showProgress(const std::string& text) override
    {
        progressOpen = true;
        progress.push_back(text);
    }
    void setProgress(const std::string& text, std::optional<double>) override { progress.push_back(text); }
    void closeProgress() override { progressOpen = false; }
    void listChanged() override { }
};

class FakeMappingProgress final : public MappingProgress {
public:
    std::vector<std::string> texts;
    bool open = false;
    void showUser(const std::string& text, const Value&, double) override
    {
        open = true;
        texts.push_back(text);
    }
    void closeProgress() override { open = false; }
};

} // namespace qsx::control::test
