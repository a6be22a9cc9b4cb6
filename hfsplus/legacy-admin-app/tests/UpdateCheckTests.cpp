// The update check: the request document, the language it names, what an answer means (with the
// exact log line of every failure), a real POST to a local server, and the web help's address.
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/UpdateCheck.h"

#include "platform/dispatch/ManualExecutor.h"
#include "platform/testing/HttpTestServer.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

using namespace qsx;
using namespace qsx::control;
using qsx::testing::HttpTestServer;

namespace {

// The request's elements in document order, as "path[@attribute=value][=text]".
std::vector<std::string> elementsOf(const QByteArray& body)
{
    // Walks the raw bytes, so the reader has to recognise the encoding itself. path and open grow
    // and shrink together while out only grows, which puts a parent ahead of its children. For
    // <a><b>x</b></a> the result is "a", then "a/b=x".
    QXmlStreamReader reader(body);
    std::vector<std::string> path, out;
    std::vector<std::size_t> open; // the entry of each open element
    QString text;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            path.push_back(reader.name().toString().toStdString());
            std::string joined;
            for (const std::string& p : path)
                joined += (joined.empty() ? "" : "/") + p;
            // Attributes are joined on before the entry is stored, so they come ahead of the text,
            // as in "tessarilupdate@version=1".
            for (const auto& attribute : reader.attributes())
                joined += "@" + attribute.name().toString().toStdString() + "="
                    + attribute.value().toString().toStdString();
            // The index is taken before the push, so it names the entry about to be added. Text
            // can then be attached to it later, when children have already followed it in out.
            open.push_back(out.size());
            out.push_back(joined);
            // Text seen before a child starts is dropped here, so a child cannot inherit
            // characters that belong to its parent.
            text.clear();
        } else if (token == QXmlStreamReader::Characters) {
            text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            // The entry is found through open.back() because out.back() may be a child of the
            // element being closed. An element without text gets no "=", while whitespace ahead of
            // a closing tag counts as text and would show up in the entry.
            if (!text.isEmpty())
                out[open.back()] += "=" + text.toStdString();
            // Cleared again so that the closed element's text is not also given to its parent when
            // that one ends.
            text.clear();
            open.pop_back();
            path.pop_back();
        }
    }
    // Malformed input ends the loop too, since atEnd() turns true on an error. This check keeps a
    // truncated document from passing as a short list. It is an EXPECT because the fatal ASSERT
    // form cannot be used in a function that returns a value.
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return out;
}

} // namespace

TEST(UpdateRequest, DocumentInOrderWithTheVersionSplitAtDots)
{
    const QByteArray body = updateRequestXml("5.2", "de");
    // UTF-16 little-endian with a byte-order mark, declared as UTF-16.
    ASSERT_GE(body.size(), 2);
    // The cast matters where char is signed: the byte 0xFF would otherwise compare as -1 and never
    // equal 0xFF.
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0xFE);
    QStringDecoder decoder(QStringConverter::Utf16LE);
    const QString text = decoder.decode(body.mid(2));
    // The declaration is checked on the decoded text because elementsOf reports elements and
    // nothing of the prolog.
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>")))
        << text.left(60).toStdString();
    // "5.2" has two parts, so hotfixversion and build stay in the document without text, while
    // versionnumber keeps the string unsplit. The bare "tessarilupdate/product" entry also
    // requires that no whitespace stands before its closing tag.
    EXPECT_EQ(elementsOf(body),
        (std::vector<std::string> {
            "tessarilupdate@version=1",
            "tessarilupdate/response=XML",
            "tessarilupdate/testing=live",
            "tessarilupdate/email",
            "tessarilupdate/language=de",
            "tessarilupdate/product",
            "tessarilupdate/product/productcode=QSM",
            "tessarilupdate/product/releasetype=full",
            "tessarilupdate/product/majorversion=5",
            "tessarilupdate/product/minorversion=2",
            "tessarilupdate/product/hotfixversion",
            "tessarilupdate/product/build",
            "tessarilupdate/product/versionnumber=5.2",
        }));
}

TEST(UpdateRequest, FourComponentsAtMostAndTheWholeVersion)
{
    // The indices are positions in the element list of the previous test: 8 is majorversion, 11
    // build and 12 versionnumber. The fifth part, 5, gets no element of its own and survives in
    // versionnumber. An element inserted ahead of these would shift the numbers.
    const auto elements = elementsOf(updateRequestXml("1.2.3.4.5", "en"));
    EXPECT_EQ(elements[8], "tessarilupdate/product/majorversion=1");
    EXPECT_EQ(elements[11], "tessarilupdate/product/build=4");
    EXPECT_EQ(elements[12], "tessarilupdate/product/versionnumber=1.2.3.4.5");
}

TEST(UpdateRequest, Language)
{
    // Full English names and short codes lead to the same result, "zh-Hans" passes through whole,
    // and a language outside the set, such as "it", falls back to "en".
    const std::pair<const char*, const char*> cases[] = { { "en", "en" }, { "English", "en" }, { "German", "de" },
        { "de", "de" }, { "Japanese", "ja" }, { "Spanish", "es" }, { "fr", "fr" }, { "pt", "pt" },
        { "zh-Hans", "zh-Hans" }, { "it", "en" }, { "", "en" } };
    for (const auto& [localization, code] : cases)
        EXPECT_EQ(updateLanguage(localization), code) << localization;
}

TEST(UpdateAnswer, Classification)
{
    struct Case {
        const char* name;
        UpdateAnswer answer;
        UpdateMessage message;
        std::string logLine;
    };
    // data is an optional so that an absent body (nullopt) and a present but empty one can be told
    // apart when building a case. The table expects the same outcome for both.
    auto response = [](int status, std::optional<QByteArray> data) {
        UpdateAnswer a;
        a.hasResponse = true;
        a.status = status;
        a.statusText = standardStatusText(status);
        a.data = std::move(data);
        return a;
    };
    // Only the error text is set here, so this case stands for a request that failed before any
    // status or body arrived.
    UpdateAnswer error;
    error.error = "Could not connect to the server.";
    const QByteArray latest = "<tessarilupdateresult><result>latest</result></tessarilupdateresult>";
    // The 500 and 404 cases carry a body that says "latest" and must still end as NetworkProblem,
    // so the status is judged before the body. A missing result node and an unknown value log
    // almost the same text, with two dots for the first and one for the second. When there are two
    // result nodes, the first decides.
    const Case cases[] = {
        { "transport error", error, UpdateMessage::NetworkProblem,
            "Communication Error: Could not connect to the server." },
        { "status 500", response(500, latest), UpdateMessage::NetworkProblem,
            "Communication Error: Status Code (500) internal server error" },
        { "status 404", response(404, latest), UpdateMessage::NetworkProblem,
            "Communication Error: Status Code (404) not found" },
        { "no response", UpdateAnswer {}, UpdateMessage::NetworkProblem, "" },
        { "no data", response(200, std::nullopt), UpdateMessage::NetworkProblem,
            "XML Error: No data in check for update response" },
        { "empty data", response(200, QByteArray()), UpdateMessage::NetworkProblem,
            "XML Error: No data in check for update response" },
        { "missing node", response(200, "<tessarilupdateresult><other/></tessarilupdateresult>"),
            UpdateMessage::NetworkProblem, "Check for Update error: Unknown response.." },
        { "latest", response(200, latest), UpdateMessage::NoUpdate, "" },
        { "update", response(200, "<tessarilupdateresult><result>update</result></tessarilupdateresult>"),
            UpdateMessage::OutOfDate, "" },
        { "other value", response(200, "<tessarilupdateresult><result>maybe</result></tessarilupdateresult>"),
            UpdateMessage::NetworkProblem, "Check for Update error: Unknown response." },
        { "first of two nodes",
            response(
                200, "<tessarilupdateresult><result>update</result><result>latest</result></tessarilupdateresult>"),
            UpdateMessage::OutOfDate, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateOutcome outcome = classifyUpdateAnswer(c.answer);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.logLine, c.logLine);
    }
    // Kept out of the table because the end of this log line is the parser's own message. rfind
    // with position 0 can match only at the start, so comparing it with 0 tests the prefix alone.
    const UpdateOutcome notXml = classifyUpdateAnswer(response(200, "this is <not xml"));
    EXPECT_EQ(notXml.message, UpdateMessage::NetworkProblem);
    EXPECT_EQ(notXml.logLine.rfind("Check for Update XML error: ", 0), 0u) << notXml.logLine;
}

TEST(UpdateRequest, PostedToTheServiceWithItsContentType)
{
    // The answer arrives through a callback, so the executor is installed before anything is sent,
    // and runUntil later drives the work until answer is filled.
    dispatch::ManualExecutor executor;
    ASSERT_TRUE(executor.install());
    HttpTestServer server;
    server.answer(
        HttpTestServer::Answer::status(200, "<tessarilupdateresult><result>update</result></tessarilupdateresult>"));
    const QByteArray body = updateRequestXml("6.2.0.26", "en");
    std::optional<UpdateAnswer> answer;
    sendUpdateRequest(server.url("/CheckFileXml.aspx"), body, [&](UpdateAnswer a) { answer = std::move(a); });
    // Fatal on failure, because the code below dereferences answer and reads the first recorded
    // request.
    ASSERT_TRUE(executor.runUntil([&] { return answer.has_value(); }));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/CheckFileXml.aspx");
    EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-16");
    // Compared byte for byte: the UTF-16 body contains zero bytes, and fromStdString keeps them
    // because it goes by the string's length and not by a terminator.
    EXPECT_EQ(QByteArray::fromStdString(request.body), body);
    EXPECT_EQ(classifyUpdateAnswer(*answer).message, UpdateMessage::OutOfDate);

    // A server that is not there.
    answer.reset();
    // Port 1 on the loopback address normally has no listener, so the connection fails. answer was
    // emptied first, as otherwise the wait below would end at once on the earlier reply. The error
    // wording depends on the transport, so just the log prefix is compared.
    sendUpdateRequest("http://127.0.0.1:1/CheckFileXml.aspx", body, [&](UpdateAnswer a) { answer = std::move(a); });
    ASSERT_TRUE(executor.runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->error.has_value());
    EXPECT_EQ(classifyUpdateAnswer(*answer).logLine.rfind("Communication Error: ", 0), 0u);
}

TEST(HelpAddress, PathEncodedUnderTheRedirector)
{
    // Each slash of the help path is written as %2F, so the path travels as a single value behind
    // the redirector. Passing true inserts a "cloud" segment ahead of the language, and the
    // language is used in the case given.
    EXPECT_EQ(
        helpURL(false, "EN"), std::string(kHelpRedirector) + "%2F62%2FEN%2Fwwhelp%2Fwwhimpl%2Fjs%2Fhtml%2Fwwhelp.htm");
    EXPECT_EQ(helpURL(true, "DE"),
        std::string(kHelpRedirector) + "%2F62%2Fcloud%2FDE%2Fwwhelp%2Fwwhimpl%2Fjs%2Fhtml%2Fwwhelp.htm");
}

TEST(UpdateMessages, LinksOnTheirWords)
{
    qsx::control::test::useAppBundle();
    const std::string problem = updateMessageHtml(UpdateMessage::NetworkProblem);
    // Searching for the whole anchor ties the address to its words: a right link around the wrong
    // text, or the reverse, fails.
    EXPECT_NE(
        problem.find(std::string("<a href=\"") + kSupportURL + "\">Tessaril Technical Support</a>"), std::string::npos)
        << problem;
    const std::string outOfDate = updateMessageHtml(UpdateMessage::OutOfDate);
    EXPECT_NE(outOfDate.find(std::string("<a href=\"") + kDownloadURL + "\">tessaril.com</a>"), std::string::npos)
        << outOfDate;
    EXPECT_EQ(updateMessageHtml(UpdateMessage::NoUpdate).find("<a"), std::string::npos);
}
