/*
 * Builds the update request, posts it and reduces the reply to one of three messages with an
 * optional log line; it also composes the help address. The language from updateLanguage goes into
 * updateRequestXml, and that document goes with the address from updateCheckURL to
 * sendUpdateRequest. The resulting UpdateAnswer is the input of classifyUpdateAnswer, whose
 * message updateMessageHtml turns into text. The functions keep no state between calls; everything
 * passes through arguments and results.
 */
#include "hfsplus/legacy-admin-app/core/UpdateCheck.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-cli/QuiescorUpdateXml.h"

#include "platform/core/Bundle.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HttpClient.h"
#include "platform/services/preferences/Preferences.h"

#include <QString>
#include <QStringConverter>
#include <QXmlStreamReader>

#include <chrono>
#include <vector>

namespace qsx::control {

// Matches the whole name exactly, as a short code or an English language name: "German" and "de"
// both give "de". A name not listed, such as "it" or "pt-BR", falls back to "en".
std::string updateLanguage(const std::string& localization)
{
    if (localization == "en" || localization == "English")
        return "en";
    if (localization == "ja" || localization == "Japanese")
        return "ja";
    if (localization == "de" || localization == "German")
        return "de";
    if (localization == "es" || localization == "Spanish")
        return "es";
    if (localization == "fr" || localization == "French")
        return "fr";
    if (localization == "pt" || localization == "zh-Hans")
        return localization;
    return "en";
}

QByteArray updateRequestXml(const std::string& bundleVersion, const std::string& language)
{
    // The same document as the command-line tool's, in the user's language.
    const std::vector<std::uint8_t> document = quiescor::updateRequestDocument(bundleVersion, language);
    return QByteArray(reinterpret_cast<const char*>(document.data()), static_cast<qsizetype>(document.size()));
}

// The checks run from the transport inwards: error, HTTP status, missing response, empty body,
// then the XML. Each failure yields NetworkProblem and differs only in the log line, so the order
// decides which cause is logged. A 404 with an HTML body, for example, is logged as a status and
// never parsed.
UpdateOutcome classifyUpdateAnswer(const UpdateAnswer& answer)
{
    if (answer.error)
        return { UpdateMessage::NetworkProblem, "Communication Error: " + *answer.error };
    if (answer.hasResponse && answer.status >= 400)
        return { UpdateMessage::NetworkProblem,
            "Communication Error: Status Code (" + std::to_string(answer.status) + ") " + answer.statusText };
    // Neither an error nor a response leaves nothing to describe, so the log line stays empty.
    if (!answer.hasResponse)
        return { UpdateMessage::NetworkProblem, {} };
    if (!answer.data || answer.data->isEmpty())
        return { UpdateMessage::NetworkProblem, "XML Error: No data in check for update response" };

    QXmlStreamReader reader(*answer.data);
    // `path` holds the names of the open elements from the root down, and `text` the characters
    // read since the last start or end tag.
    std::vector<QString> path;
    std::optional<QString> result;
    QString text;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            path.push_back(reader.name().toString());
            text.clear();
        } else if (token == QXmlStreamReader::Characters) {
            // The reader may deliver one element's text in several pieces, so they are appended.
            text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            // Only the first "result" directly below the root counts. In
            // <tessarilupdateresult><result>latest</result></tessarilupdateresult> the path has
            // two entries at that end tag; a "result" nested one level deeper would make it three
            // and be passed over.
            if (!result && path.size() == 2 && path[0] == u"tessarilupdateresult" && path[1] == u"result")
                result = text;
            path.pop_back();
            text.clear();
        }
    }
    // atEnd() is also true after a parse error, so the error is tested before the result: a
    // "result" read ahead of a malformed tail is discarded.
    if (reader.hasError()) {
        const std::string description = reader.errorString().toStdString();
        return { UpdateMessage::NetworkProblem,
            description.empty() ? "Check for Update error: Unknown response."
                                : "Check for Update XML error: " + description };
    }
    if (!result)
        return { UpdateMessage::NetworkProblem, "Check for Update error: Unknown response.." };
    // The text is compared as it stands, case and surrounding whitespace included.
    if (*result == u"latest")
        return { UpdateMessage::NoUpdate, {} };
    if (*result == u"update")
        return { UpdateMessage::OutOfDate, {} };
    return { UpdateMessage::NetworkProblem, "Check for Update error: Unknown response." };
}

std::string standardStatusText(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 401:
        return "unauthorized";
    case 403:
        return "forbidden";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 408:
        return "request timed out";
    case 500:
        return "internal server error";
    case 501:
        return "unimplemented";
    case 502:
        return "bad gateway";
    case 503:
        return "service unavailable";
    case 504:
        return "gateway timed out";
    default:
        break;
    }
    // Codes without an entry of their own get a text by range: 505 gives "server error", 418
    // "client error", 200 "no error". The 500 test has to come first, since those codes also
    // satisfy the 400 test.
    if (status >= 500)
        return "server error";
    if (status >= 400)
        return "client error";
    return "no error";
}

std::string updateCheckURL()
{
    // The user's own setting first, then the computer's.
    for (const Value& value : { prefs::CFPreferencesCopyAppValue("UpdateURL", kControlPreferencesDomain),
             prefs::CFPreferencesCopyValue("UpdateURL", kControlPreferencesDomain, prefs::kCFPreferencesAnyUser,
                 prefs::kCFPreferencesCurrentHost) })
        if (value.string() && !value.string()->empty())
            return *value.string();
    return kUpdateCheckPage;
}

void sendUpdateRequest(const std::string& url, const QByteArray& body, std::function<void(UpdateAnswer)> done)
{
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    // The charset has to agree with the UTF-16 encoding of the document in the body.
    request.headers.push_back({ "Content-Type", "text/xml; charset=utf-16" });
    request.body.assign(body.begin(), body.end());
    // The check is only informative: it must not hold the menu item for long.
    request.timeout = std::chrono::seconds(30);
    net::sendHttpRequest(
        std::move(request), dispatch::Queue::main(), [done = std::move(done)](Result<net::HttpResponse> result) {
            UpdateAnswer answer;
            if (!result) {
                answer.error = result.error().localizedDescription();
            } else {
                // A response is handed on whatever its status; classifyUpdateAnswer is where 400
                // and above become a failure.
                answer.hasResponse = true;
                answer.status = result->status;
                answer.statusText = standardStatusText(result->status);
                // The bytes are copied, so the answer does not depend on the response's lifetime.
                // An empty body arrives as an empty array, not as nullopt.
                answer.data = QByteArray(
                    reinterpret_cast<const char*>(result->body.data()), static_cast<qsizetype>(result->body.size()));
            }
            done(std::move(answer));
        });
}

// The pieces are written already percent-encoded because the whole path is the value of the
// redirector's "r" parameter. For a cloud-managed "de" it decodes to
// /QSM/62/cloud/de/wwhelp/wwhimpl/js/html/wwhelp.htm. The language is inserted unencoded, so it
// must be a plain code.
std::string helpURL(bool managedByCloud, const std::string& language)
{
    std::string url = kHelpRedirector;
    url += "%2F62";
    if (managedByCloud)
        url += "%2Fcloud";
    url += "%2F" + language + "%2Fwwhelp%2Fwwhimpl%2Fjs%2Fhtml%2Fwwhelp.htm";
    return url;
}

namespace {

// Text and link words are both escaped before the search, so words containing "&" still match and
// the anchor is the only markup added. Only the first occurrence is linked; a translation that
// lacks the words is returned without a link.
QString linked(const std::string& textKey, const std::string& linkKey, const char* url)
{
    const QString text = QString::fromStdString(localized(textKey)).toHtmlEscaped();
    const QString words = QString::fromStdString(localized(linkKey)).toHtmlEscaped();
    QString html = text;
    const qsizetype at = html.indexOf(words);
    // The two-argument arg() fills both places in one pass, so a "%1" within the words would not
    // be substituted again.
    if (at >= 0)
        html.replace(at, words.size(), QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromLatin1(url), words));
    return html;
}

} // namespace

std::string updateMessageHtml(UpdateMessage message)
{
    switch (message) {
    case UpdateMessage::NetworkProblem:
        return linked("CHECKFORUPDATENETWORKPROBLEM", "Tessaril Technical Support", kSupportURL).toStdString();
    case UpdateMessage::NoUpdate:
        return QString::fromStdString(localized("CHECKFORUPDATENOUPDATE")).toHtmlEscaped().toStdString();
    case UpdateMessage::OutOfDate:
        return linked("CHECKFORUPDATENEWVERSION", "tessaril.com", kDownloadURL).toStdString();
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return {};
}

} // namespace qsx::control
