#pragma once
// The update check, the web help address and the texts of the update result: the request document
// sent to the update service, the language it names, and what the answer means. The request itself
// goes through the platform's HTTP client (UpdateCheck.cpp); the result window is a view.
#include <QByteArray>

#include <functional>
#include <optional>
#include <string>

namespace qsx::control {

// The language code of the request for the first preferred localization.
std::string updateLanguage(const std::string& localization);

// The request document: XML 1.0, UTF-16 little-endian with a byte-order mark, declared "UTF-16".
QByteArray updateRequestXml(const std::string& bundleVersion, const std::string& language);

enum class UpdateMessage { NetworkProblem, NoUpdate, OutOfDate };

// What the exchange gave: a transport error (its description), or a response with its status.
struct UpdateAnswer {
    std::optional<std::string> error;
    bool hasResponse = false;
    int status = 0;
    std::string statusText; // the standard text of the status
    std::optional<QByteArray> data;
};

struct UpdateOutcome {
    UpdateMessage message = UpdateMessage::NetworkProblem;
    std::string logLine; // empty: nothing is logged
};

// The standard text of an HTTP status, as the URL loading system words it for logs.
std::string standardStatusText(int status);

UpdateOutcome classifyUpdateAnswer(const UpdateAnswer& answer);

// Where the request goes: the preference "UpdateURL" of QSXControl's domain (the user's, else the
// computer's) when it is set, else the update service's check page.
std::string updateCheckURL();
inline constexpr const char* kUpdateCheckPage = "http://updates.tessaril.com/CheckFileXml.aspx";
inline constexpr const char* kControlPreferencesDomain = "com.tessaril.QSXControl";

// Posts the request; `done` runs once on the main queue.
void sendUpdateRequest(const std::string& url, const QByteArray& body, std::function<void(UpdateAnswer)> done);

// The web help's address for this version: "id" fixed, the path QSM/62/[cloud/]<language>/wwhelp/...
std::string helpURL(bool managedByCloud, const std::string& language);
inline constexpr const char* kHelpRedirector = "http://www.tessaril.com/redirect.aspx?id=3107&r=%2FQSM";

// The links inside the update result texts.
inline constexpr const char* kSupportURL = "http://www.tessaril.com/support";
inline constexpr const char* kDownloadURL = "http://www.tessaril.com/downloads";

// The result window's text as HTML: the message key's text, with the link placed on the linked words.
std::string updateMessageHtml(UpdateMessage message);

} // namespace qsx::control
