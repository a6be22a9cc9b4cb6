// The Remote Desktop status field: the computer's frozen state shown in one of the four free
// computer-information fields of the Remote Desktop preferences (any user, current host).
//
// Calls come from the freeze queue (start timer, mount checks), the concurrent queue (freeze and thaw)
// and the preferences queue (the setting). Clearing and writing are two steps with the status answer
// in between, arriving on the freeze queue; were they left to their callers' queues, two overlapping
// calls could leave a stale text, or texts in two fields after the field changed. So every call runs on
// one serial queue in call order, and a status answer is written only when no later call was made.
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/QuiescorDaemon.h"

#include "platform/services/preferences/Preferences.h"

#include <array>
#include <atomic>

namespace qsx::quiescord {

namespace {

constexpr const char* kRemoteDesktopDomain = "com.apple.RemoteDesktop";
const std::array<std::string, 4> kFieldKeys { "Text1", "Text2", "Text3", "Text4" };
constexpr std::array<const char*, 4> kStatusTexts { "Thawed", "Thawed (Restart required)", "Frozen", "Unknown" };

const char* statusText(std::int64_t status)
{
    switch (status) {
    case 3:
        return "Thawed";
    case 7:
        return "Thawed (Restart required)";
    case 1:
    case 5:
        return "Frozen";
    default:
        return "Unknown";
    }
}

// Only a field holding exactly one of our texts is ours: an administrator's own text is never touched.
bool isStatusText(const Value& value)
{
    const std::string* text = value.string();
    if (!text)
        return false;
    for (const char* status : kStatusTexts)
        if (*text == status)
            return true;
    return false;
}

dispatch::Queue remoteDesktopQueue()
{
    static const dispatch::Queue q = dispatch::Queue::serial("com.tessaril.apfs.quiescord.ard");
    return q;
}

// The number of the latest call; a status answer of an older call is dropped.
std::atomic<std::uint64_t> latestRequest { 0 };

bool synchronize()
{
    return prefs::CFPreferencesSynchronize(kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
}

} // namespace

void QuiescorDaemon::writeArdInfoField(std::int64_t field)
{
    const std::uint64_t request = ++latestRequest;
    remoteDesktopQueue().async([this, field, request] {
        const std::vector<std::string> keys(kFieldKeys.begin(), kFieldKeys.end());
        const Dictionary current =
            prefs::CFPreferencesCopyMultiple(keys, kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
        Dictionary cleared;
        for (const auto& [key, value] : current)
            if (isStatusText(value))
                cleared.emplace(key, Value(std::string()));
        if (!cleared.empty())
            prefs::CFPreferencesSetMultiple(cleared, {}, kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
        if (!synchronize())
            startupLog().error("Error writing ARD preferences when clearing status.");

        if (field < 1 || field > static_cast<std::int64_t>(kFieldKeys.size()))
            return;
        // Before the start-up has created the handler there is no status to show: the field stays
        // cleared, and the start timer's write comes later.
        auto handler = this->handler();
        if (!handler)
            return;
        handler->statusWithReply([field, request](std::int64_t status, std::optional<ErrorObject>) {
            remoteDesktopQueue().async([field, request, status] {
                if (request != latestRequest.load())
                    return;
                prefs::CFPreferencesSetValue(kFieldKeys[static_cast<std::size_t>(field - 1)], Value(std::string(statusText(status))),
                    kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
                if (!synchronize())
                    startupLog().error("Error when writing ARD preferences.");
            });
        });
    });
}

} // namespace qsx::quiescord
