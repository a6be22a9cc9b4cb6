// "checkForUpdates": asks the update service whether a newer release exists and prints its answer.
// Whatever happens the command exits 0: a script that checks for updates never fails on it.
//
// The service's address is configuration: the string "UpdateServerURL" (a plain "http://host[:port]"
// base, to which the fixed path is appended) in the computer's preferences domain
// "com.tessaril.quiescor", and without it a built-in host. The exchange gives up after
// "UpdateCheckTimeout" seconds of the same domain, 60 without it, as the system's default session
// does.
#include "Quiescor.h"
#include "QuiescorUpdateXml.h"

#include "QSXClientLib.h"

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoopDriver.h"
#include "platform/net/HttpClient.h"
#include "platform/services/preferences/Preferences.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace quiescor {

namespace {

constexpr const char* kInstalledAppPath = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kUpdateCheckPath = "/CheckFileXml.aspx";
constexpr const char* kUpdatePreferencesDomain = "com.tessaril.quiescor";
constexpr const char* kServerKey = "UpdateServerURL";
constexpr const char* kTimeoutKey = "UpdateCheckTimeout";
// The name reserved for names that never resolve: a computer that was given no update service asks
// none, and its check reports that the service cannot be reached.
constexpr const char* kDefaultUpdateServer = "http://update.tessaril.invalid";

qsx::Value computerPreference(const char* key)
{
    return qsx::prefs::CFPreferencesCopyValue(
        key, kUpdatePreferencesDomain, qsx::prefs::kCFPreferencesAnyUser, qsx::prefs::kCFPreferencesCurrentHost);
}

std::string checkUrl()
{
    std::string base = kDefaultUpdateServer;
    const qsx::Value configured = computerPreference(kServerKey);
    if (const std::string* text = configured.string(); text && !text->empty())
        base = *text;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + kUpdateCheckPath;
}

std::chrono::milliseconds checkTimeout()
{
    const qsx::Value configured = computerPreference(kTimeoutKey);
    if (!configured.isNumber() || configured.isBoolean())
        return qsx::net::kDefaultHttpTimeout;
    const double seconds = configured.doubleValue();
    // Zero or less would wait for nothing; a time-out past a day is no time-out a person waits for.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
        return qsx::net::kDefaultHttpTimeout;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// What the answer (or its absence) means, as one line. (A transfer either fails or brings a response:
// there is no exchange without both.)
const char* answerLine(const qsx::Result<qsx::net::HttpResponse>& outcome)
{
    if (!outcome)
        return "Unable to contact the update server. Please check your Internet connection and try again.";
    if (outcome->status >= 400)
        return "Update server returned an error.";
    const std::optional<std::string> result = updateResultText(outcome->body);
    if (result == "latest")
        return "You are using the latest version of Quiescor Mac.";
    if (result == "update")
        return "A new version of Quiescor Mac is available.";
    return "Unknown result returned by update server.";
}

// Sends the request and waits in the main run loop until its completion has run.
qsx::Result<qsx::net::HttpResponse> exchange(qsx::net::HttpRequest request)
{
    qsx::dispatch::RunLoopDriver loop;
    if (!loop.install()) {
        // Another loop owns the main queue (never in the tool itself): wait on this thread instead.
        return qsx::net::sendHttpRequestSync(request);
    }
    std::optional<qsx::Result<qsx::net::HttpResponse>> outcome;
    qsx::net::sendHttpRequest(std::move(request), qsx::dispatch::Queue::main(),
        [&outcome, &loop](qsx::Result<qsx::net::HttpResponse> result) {
            outcome = std::move(result);
            loop.stop();
        });
    // The client completes every request exactly once, at the latest when its time-out has passed.
    loop.run();
    return std::move(*outcome);
}

} // namespace

CommandResult processCheckForUpdates(CommandContext&)
{
    bool policyInUse = false;
    const kern_return_t code = QSXClientIsPolicyInUse(&policyInUse);
    if (code != kIOReturnSuccess) {
        std::printf("Unable to read the data, error code is 0x%x\n", static_cast<unsigned>(code));
        return kExitSuccess;
    }
    if (policyInUse) {
        std::printf("This command is not supported in this version of Quiescor Mac.\n");
        return kExitSuccess;
    }

    const qsx::Result<qsx::files::FileStatus> bundle = qsx::files::status(kInstalledAppPath);
    const qsx::Result<std::string> hostPath = qsx::PathMapper::map(kInstalledAppPath);
    if (!bundle || bundle->type != qsx::files::FileType::Folder || !hostPath) {
        std::printf("Could not read version number (could not find application bundle).\n");
        return kExitSuccess;
    }
    const std::optional<qsx::Value> version = qsx::Bundle(*hostPath).objectForInfoDictionaryKey("CFBundleVersion");
    if (!version || !version->string()) {
        std::printf("Could not read version number (could not read the information from the bundle).\n");
        return kExitSuccess;
    }

    qsx::net::HttpRequest request;
    request.method = "POST";
    request.url = checkUrl();
    request.headers = { { "Content-Type", "text/xml; charset=utf-16" } };
    request.body = updateRequestDocument(*version->string());
    request.timeout = checkTimeout();

    // Printed after the run loop has ended: the line is the command's last word, on the main thread.
    std::printf("%s\n", answerLine(exchange(std::move(request))));
    return kExitSuccess;
}

} // namespace quiescor
