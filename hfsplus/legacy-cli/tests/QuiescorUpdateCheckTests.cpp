// The update check, run as a program against a scripted update service on 127.0.0.1: the request it
// sends (read back with ICU's UTF-16 decoder, not ours), the one line each answer or its absence gives,
// and what stops the check before anything is sent. Then the answer reader on its own, for the forms
// of XML a service may send.
#include "QuiescorProgram.h"
#include "QuiescorUpdateXml.h"

#include "platform/core/PropertyList.h"
#include "platform/testing/HttpTestServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicode/ucnv.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quiescor::testing {
namespace {

using qsx::testing::HttpTestServer;
using namespace std::chrono_literals;

// These texts are compared with the child's whole output, final newline included, so one extra
// line or a missing newline fails a case.
const std::string kLatest = "You are using the latest version of Quiescor Mac.\n";
const std::string kUpdate = "A new version of Quiescor Mac is available.\n";
const std::string kServerError = "Update server returned an error.\n";
const std::string kUnknown = "Unknown result returned by update server.\n";
const std::string kNoContact
    = "Unable to contact the update server. Please check your Internet connection and try again.\n";
const std::string kNotSupported = "This command is not supported in this version of Quiescor Mac.\n";
const std::string kNoBundle = "Could not read version number (could not find application bundle).\n";
const std::string kNoVersion = "Could not read version number (could not read the information from the bundle).\n";
constexpr const char* kAppInfo = "/Applications/Tessaril/QSXControl.app/Contents/Info.plist";
constexpr const char* kPreferences = "/Library/Preferences/com.tessaril.quiescor.plist";

// The word goes in as it is, without escaping, so callers pass text that is valid inside an
// element. The blanks in " latest " reach the tool unchanged.
std::string answerDocument(const std::string& word)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<tessarilupdateresult><result>" + word
        + "</result></tessarilupdateresult>";
}

// Carries the encoded bytes in a std::string, since that is what an answer's body takes. Building
// it from iterators keeps the zero bytes that UTF-16 has for each ASCII character.
std::string utf16Text(const std::string& utf8)
{
    auto b = utf16WithByteOrderMark(utf8);
    return { b.begin(), b.end() };
}

// `bytes` decoded by ICU's "UTF-16" converter, which reads the byte-order mark; nothing on an error.
std::optional<std::string> decodedByIcu(const std::string& bytes)
{
    // Room for the worst case: a two-byte unit becomes at most three bytes of UTF-8, and a
    // surrogate pair of four bytes stays at four. For 100 bytes of input at most 150 are needed
    // and 216 are there.
    std::string out(bytes.size() * 2 + 16, '\0');
    UErrorCode error = U_ZERO_ERROR;
    // ICU's default handling replaces a malformed unit with a substitution character instead of
    // failing, so such input shows up in the caller's comparison of the text and not as an error
    // here.
    const int32_t length = ucnv_convert("UTF-8", "UTF-16", out.data(), static_cast<int32_t>(out.size()), bytes.data(),
        static_cast<int32_t>(bytes.size()), &error);
    // ICU's warnings are negative codes and pass this test; only real errors, such as a buffer
    // that is too small, give nothing.
    if (U_FAILURE(error))
        return std::nullopt;
    // Cuts off the unused zeros, which would otherwise count as part of the string when it is
    // compared.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closedPort()
{
    // The port in `address` stays 0, so bind lets the system pick a free one and getsockname reads
    // back which it was. The socket never listens and is closed before the return, so a connection
    // to the port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    // The socket call stores the port in network byte order; the URL needs it as an ordinary
    // number.
    return ntohs(address.sin_port);
}

// Chooses the address written into the preferences: the fixture's own server, or a port from
// closedPort().
enum class Service { Scripted, Refusing };

// What the tool finds on the machine. The defaults describe a complete installation, so a case
// names only what it takes away: without `bundle` no Info.plist is written at all, without
// `version` one is written that lacks the key, and `policyInUse` goes into the driver's record
// instead of a file.
struct Installed {
    bool bundle = true;
    std::optional<std::string> version = "4.2.1.100"; // nothing: an Info.plist without CFBundleVersion
    bool policyInUse = false;
};

// One machine per run, its update service set to the fixture's server (or a closed port).
class UpdateCheck : public ::testing::Test {
protected:
    struct Run {
        Outcome outcome;
        std::chrono::steady_clock::duration took {};
    };

    // Builds a fresh machine, writes the application's and the tool's property lists into it, runs
    // the tool once and returns its output, status and duration. The machine is local and ends
    // with the call, so no state passes from one run to the next except in the fixture's server.
    Run check(const Installed& installed, const std::vector<std::string>& args, Service service = Service::Scripted,
        double timeoutSeconds = 20, bool driver = true)
    {
        QSXData data = standardData();
        data.policyInUse = installed.policyInUse ? 1 : 0;
        QuiescorMachine machine(data);
        EXPECT_TRUE(machine.ok());
        if (installed.bundle) {
            // The name is written in each case, so without a version the file is still a valid
            // dictionary that merely lacks CFBundleVersion. That separates kNoVersion from
            // kNoBundle.
            qsx::Dictionary info { { "CFBundleName", qsx::Value(std::string("QSXControl")) } };
            if (installed.version)
                info["CFBundleVersion"] = qsx::Value(*installed.version);
            machine.writeFile(kAppInfo, plist(qsx::Value(std::move(info))));
        }
        const std::string base
            = service == Service::Scripted ? server.url("") : "http://127.0.0.1:" + std::to_string(closedPort());
        // The base has no slash at its end, so the one added here gives the URL exactly one; the
        // request is then expected at "/CheckFileXml.aspx". The time-out is stored as a real
        // number, which lets a case ask for 0.5 seconds.
        machine.writeFile(kPreferences,
            plist(qsx::Value(qsx::Dictionary { { "UpdateServerURL", qsx::Value(base + "/") },
                { "UpdateCheckTimeout", qsx::Value(timeoutSeconds) } })));
        std::map<std::string, std::string> more;
        // Points the child at a socket path under the machine's root that nothing serves, so it
        // finds no driver even though the machine's own is running.
        if (!driver)
            more["QSX_KERNEL_SOCKET"] = machine.root() + "/no-kernel";
        // Started after the machine and its files are ready, so `took` covers the child's run and
        // not the preparation.
        const auto start = std::chrono::steady_clock::now();
        Run run;
        run.outcome = machine.run(args, "secret", std::nullopt, std::nullopt, QSX_QUIESCOR_PROGRAM, more);
        run.took = std::chrono::steady_clock::now() - start;
        return run;
    }

    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // write is recorded by EXPECT and gives an empty string, without touching the missing bytes.
    static std::string plist(const qsx::Value& value)
    {
        const auto bytes = qsx::writePropertyList(value, qsx::PropertyListFormat::Xml);
        EXPECT_TRUE(bytes);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    // One server for the whole test, whose list of requests grows from case to case. The loops
    // therefore note the count before a run and look only at what was added.
    HttpTestServer server;
};

const std::vector<std::string> kNoUserCheck = { "checkForUpdates" };
// The same command after the administrator's login. The table uses both forms because the check is
// expected to work with and without a user.
const std::vector<std::string> kUserCheck = kAsAdmin + std::vector<std::string> { "checkForUpdates" };

// For each version string, compares the complete request with one built here: method, target,
// headers, the first bytes, and the body after decoding.
TEST_F(UpdateCheck, SendsTheProductDocumentInUtf16)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the machine's kernel is served as root";
    struct Case {
        const char* version;
        const char* parts; // the four number elements, as sent
    };
    const Case cases[] = {
        { "4.2.1.100",
            "<majorversion>4</majorversion><minorversion>2</minorversion><hotfixversion>1</hotfixversion><build>100</"
            "build>" },
        // Two components: the hotfix and build elements are sent empty.
        { "4.2",
            "<majorversion>4</majorversion><minorversion>2</minorversion><hotfixversion></hotfixversion><build></"
            "build>" },
        // Only the first four components are numbers; the whole string is the version number.
        { "10.4.2.1187.5",
            "<majorversion>10</majorversion><minorversion>4</minorversion><hotfixversion>2</hotfixversion><build>1187</"
            "build>" },
        // Characters past ASCII travel as UTF-16 (one of them as a surrogate pair); markup characters
        // are escaped.
        { "3.0\xce\xb2.1&2.<\xf0\x9f\x90\xa7>",
            "<majorversion>3</majorversion><minorversion>0\xce\xb2</minorversion><hotfixversion>1&amp;2</hotfixversion>"
            "<build>&lt;\xf0\x9f\x90\xa7&gt;</build>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const std::size_t before = server.requests().size();
        // Set before the run, because check() returns only when the tool has ended and the answer
        // has to be ready by then.
        server.answer(HttpTestServer::Answer::status(200, answerDocument("latest")));
        const Run run = check(Installed { .version = c.version }, kNoUserCheck);
        EXPECT_EQ(run.outcome.output, kLatest);
        EXPECT_EQ(run.outcome.status, 0);
        // A copy of the server's list, and it needs a name: `request` below refers to an element
        // inside it.
        const auto requests = server.requests();
        // Exactly one new request: a retry or a second call by the tool would fail here, and
        // back() below has an element to return.
        ASSERT_EQ(requests.size(), before + 1);
        const HttpTestServer::Request& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/CheckFileXml.aspx");
        EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-16");
        // The length counts bytes, not characters: in UTF-16 an ASCII character takes two, and one
        // sent as a surrogate pair takes four.
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        // The byte-order mark, then little-endian units.
        ASSERT_GE(request.body.size(), 4u);
        // The length 4 is given because the literal holds a zero byte, at which a plain C string
        // would end. The units are FF FE and then 3C 00, the "<" that opens the declaration.
        EXPECT_EQ(request.body.substr(0, 4), std::string("\xff\xfe<\0", 4));
        std::string versionText = c.version;
        // The ampersand has to be first: replaced after the others, it would escape the "&" of
        // their results again. The search goes on behind the inserted text, since "&amp;" itself
        // contains the character looked for. The version's "1&2.<" becomes "1&amp;2.<" and then
        // "1&amp;2.&lt;".
        for (const auto& [from, to] :
            { std::pair { "&", "&amp;" }, std::pair { "<", "&lt;" }, std::pair { ">", "&gt;" } })
            for (std::size_t at = versionText.find(from); at != std::string::npos;
                 at = versionText.find(from, at + std::strlen(to)))
                versionText.replace(at, 1, to);
        // The "UTF-16" converter consumes the byte-order mark, so the expected text starts at the
        // declaration. For "10.4.2.1187.5" the parts end at build 1187, while versionnumber
        // carries the ".5" as well.
        EXPECT_EQ(decodedByIcu(request.body),
            std::string(
                "<?xml version=\"1.0\" encoding=\"UTF-16\"?><tessarilupdate version=\"1\"><response>XML</response>"
                "<testing>live</testing><email></email><language>en</language><product><productcode>QSM</productcode>"
                "<releasetype>full</releasetype>")
                + c.parts + "<versionnumber>" + versionText + "</versionnumber></product></tessarilupdate>");
    }
}

TEST_F(UpdateCheck, OneLineForEachAnswerAndExitZero)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the machine's kernel is served as root";
    // The first three members are given in each row; the rest default to a complete installation,
    // no user, a reachable service and one request. Since rows are filled by position, a row that
    // changes a late member has to spell out the ones before it.
    struct Case {
        const char* label;
        // Nothing here means that no answer is set, for the rows in which no request is expected
        // to reach the server.
        std::optional<HttpTestServer::Answer> answer;
        std::string output;
        Installed installed = {};
        std::vector<std::string> args = kNoUserCheck;
        Service service = Service::Scripted;
        double timeout = 20;
        bool driver = true;
        // How many requests the server should see. It is 0 where the tool has to stop before
        // sending, and also for the refused connection, which never gets to this server.
        std::size_t sent = 1;
    };
    // The word is split between a CDATA section and plain text, "upd" and "ate", and follows a
    // comment. It reads as "update" only if the reader joins the pieces and skips the comment.
    const std::string utf16Update
        = utf16Text("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<tessarilupdateresult>\n"
                    "  <!-- checked --><result><![CDATA[upd]]>ate</result>\n</tessarilupdateresult>\n");
    const Case cases[] = {
        { "latest", HttpTestServer::Answer::status(200, answerDocument("latest")), kLatest },
        { "latest, -x ignored", HttpTestServer::Answer::status(200, answerDocument("latest")), kLatest, {},
            { "checkForUpdates", "-x" } },
        { "update, with a user", HttpTestServer::Answer::status(200, answerDocument("update")), kUpdate, {},
            kUserCheck },
        { "update in UTF-16", HttpTestServer::Answer::status(200, utf16Update), kUpdate },
        // The status is read before the body.
        { "404 with a word", HttpTestServer::Answer::status(404, answerDocument("latest")), kServerError },
        { "500", HttpTestServer::Answer::status(500, "oops"), kServerError, {}, kUserCheck },
        { "not XML", HttpTestServer::Answer::status(200, "<html><body>Service Unavailable"), kUnknown },
        { "no body", HttpTestServer::Answer::status(200, ""), kUnknown },
        { "another word", HttpTestServer::Answer::status(200, answerDocument("later")), kUnknown },
        { "the word with blanks", HttpTestServer::Answer::status(200, answerDocument(" latest ")), kUnknown },
        { "another root", HttpTestServer::Answer::status(200, "<updateresult><result>latest</result></updateresult>"),
            kUnknown },
        // The word is there, but the document never ends: not a document.
        { "cut short", HttpTestServer::Answer::status(200, "<tessarilupdateresult><result>latest</result>"), kUnknown },
        { "labelled UTF-16, sent in UTF-8",
            HttpTestServer::Answer::status(200,
                "<?xml version=\"1.0\" "
                "encoding=\"utf-16\"?><tessarilupdateresult><result>latest</result></tessarilupdateresult>"),
            kUnknown },
        { "closed without an answer", HttpTestServer::Answer::closeWithoutAnswer(), kNoContact },
        { "not HTTP", HttpTestServer::Answer::raw("SSH-2.0-OpenSSH\r\n\r\n"), kNoContact },
        { "refused", std::nullopt, kNoContact, {}, kNoUserCheck, Service::Refusing, 20, true, 0 },
        // Ends by the configured time-out, well before the default minute.
        { "never answers", HttpTestServer::Answer::neverAnswer(), kNoContact, {}, kUserCheck, Service::Scripted, 0.5 },
        { "policy in use", std::nullopt, kNotSupported, { .policyInUse = true }, kNoUserCheck, Service::Scripted, 20,
            true, 0 },
        { "policy in use, with a user", std::nullopt, kNotSupported, { .policyInUse = true }, kUserCheck,
            Service::Scripted, 20, true, 0 },
        { "no application", std::nullopt, kNoBundle, { .bundle = false }, kNoUserCheck, Service::Scripted, 20, true,
            0 },
        { "no version", std::nullopt, kNoVersion, { .version = std::nullopt }, kUserCheck, Service::Scripted, 20, true,
            0 },
        { "no driver", std::nullopt, "Unable to read the data, error code is 0xe00002c0\n", {}, kNoUserCheck,
            Service::Scripted, 20, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = server.requests().size();
        if (c.answer)
            server.answer(*c.answer);
        const Run run = check(c.installed, c.args, c.service, c.timeout, c.driver);
        EXPECT_EQ(run.outcome.output, c.output);
        // Every row expects 0, the failures too: the outcome of a check is told by its line of
        // output and not by the exit status.
        EXPECT_EQ(run.outcome.status, 0);
        // The server runs beside the child, so its list may lag behind the end of the run; this
        // waits until the request is recorded. With nothing expected there is nothing to wait for.
        if (c.sent != 0) {
            EXPECT_TRUE(server.waitForRequests(before + c.sent));
        }
        // Waiting only shows that enough requests came; the exact count also rules out a surplus
        // one, or any at all where `sent` is 0.
        EXPECT_EQ(server.requests().size(), before + c.sent);
        // The limit is also below the 20 seconds most rows configure, so a row that ended only
        // because its time-out ran out would fail here even if its output were right.
        EXPECT_LT(run.took, 15s); // never the default minute
    }
}

// ---- the answer reader --------------------------------------------------------------------------------

std::vector<std::uint8_t> bytes(std::string_view text) { return { text.begin(), text.end() }; }

// Widens each character to a unit with a zero high byte, high byte first, so "<" becomes 00 3C.
// That is right for ASCII input only. The mark FE FF is optional, so that rows can test
// recognition without it.
std::vector<std::uint8_t> utf16BigEndian(std::string_view ascii, bool mark)
{
    std::vector<std::uint8_t> out;
    if (mark)
        out = { 0xFE, 0xFF };
    for (const char c : ascii) {
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// Runs updateResultText() directly on bytes, with no machine or server, so unlike the tests above
// it does not need root.
TEST(UpdateAnswer, ReadsWellFormedDocumentsOnly)
{
    const std::string result = "<tessarilupdateresult><result>latest</result></tessarilupdateresult>";
    struct Case {
        const char* label;
        std::vector<std::uint8_t> document;
        // Nothing and the empty string are different results: `<result/>` gives "", while a
        // malformed document, or one without a result directly under the expected root, gives
        // nothing.
        std::optional<std::string> text;
    };
    // The first rows vary the encoding, the middle ones where and how the result stands in the
    // tree, and those after "Not documents." break a rule of XML or a limit of the reader. Several
    // of the last hold a perfectly good result, as in "two roots", so finding the word early is
    // not enough.
    const Case cases[] = {
        { "bare", bytes(result), "latest" },
        { "declared, with a comment, a processing instruction and blanks",
            bytes("<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<!-- a -->\n<?note x?>\n" + result
                + "\n<!-- b -->\n"),
            "latest" },
        { "UTF-8 byte-order mark", bytes("\xef\xbb\xbf" + result), "latest" },
        { "UTF-16 big-endian with mark", utf16BigEndian(result, true), "latest" },
        { "UTF-16 big-endian declared, without mark",
            utf16BigEndian("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + result, false), "latest" },
        { "UTF-16 without mark or declaration", utf16BigEndian(result, false), std::nullopt },
        { "Latin-1 declared",
            bytes("<?xml version=\"1.0\" "
                  "encoding=\"ISO-8859-1\"?><tessarilupdateresult><result>caf\xe9</result></tessarilupdateresult>"),
            "caf\xc3\xa9" },
        { "bytes that are not UTF-8", bytes("<tessarilupdateresult><result>caf\xe9</result></tessarilupdateresult>"),
            std::nullopt },
        { "an unknown encoding", bytes("<?xml version=\"1.0\" encoding=\"EBCDIC\"?>" + result), std::nullopt },
        { "references and CDATA",
            bytes("<tessarilupdateresult><result>l&#97;&#x74;<![CDATA[e]]>st&amp;</result></tessarilupdateresult>"),
            "latest&" },
        { "text of nested elements",
            bytes("<tessarilupdateresult><result>la<b x=\"1\">te</b>st</result></tessarilupdateresult>"), "latest" },
        { "the first result",
            bytes(
                "<tessarilupdateresult><other/><result>update</result><result>latest</result></tessarilupdateresult>"),
            "update" },
        { "empty result", bytes("<tessarilupdateresult><result/></tessarilupdateresult>"), "" },
        { "a result deeper down", bytes("<tessarilupdateresult><x><result>latest</result></x></tessarilupdateresult>"),
            std::nullopt },
        { "in a namespace",
            bytes("<tessarilupdateresult xmlns=\"urn:x\"><result>latest</result></tessarilupdateresult>"),
            std::nullopt },
        { "namespace undone",
            bytes("<tessarilupdateresult xmlns=\"urn:x\"><result xmlns=\"\">latest</result></tessarilupdateresult>"),
            std::nullopt },
        { "a prefixed name",
            bytes("<tessarilupdateresult><p:result xmlns:p=\"urn:x\">latest</p:result></tessarilupdateresult>"),
            std::nullopt },
        { "line ends", bytes("<tessarilupdateresult><result>a\r\nb\rc</result></tessarilupdateresult>"), "a\nb\nc" },
        // Not documents.
        { "document type",
            bytes("<!DOCTYPE x [<!ENTITY w "
                  "\"latest\">]><tessarilupdateresult><result>&w;</result></tessarilupdateresult>"),
            std::nullopt },
        { "unknown entity", bytes("<tessarilupdateresult><result>&w;</result></tessarilupdateresult>"), std::nullopt },
        { "a reference to no character", bytes("<tessarilupdateresult><result>&#0;</result></tessarilupdateresult>"),
            std::nullopt },
        { "mismatched end", bytes("<tessarilupdateresult><result>latest</Result></tessarilupdateresult>"),
            std::nullopt },
        { "two roots", bytes(result + "<x/>"), std::nullopt },
        { "text after the root", bytes(result + "latest"), std::nullopt },
        { "a bare ampersand", bytes("<tessarilupdateresult><result>a & b</result></tessarilupdateresult>"),
            std::nullopt },
        { "a doubled attribute",
            bytes("<tessarilupdateresult a=\"1\" a=\"2\"><result>latest</result></tessarilupdateresult>"),
            std::nullopt },
        { "an unquoted attribute", bytes("<tessarilupdateresult a=1><result>latest</result></tessarilupdateresult>"),
            std::nullopt },
        { "double hyphen in a comment", bytes("<!-- a -- b -->" + result), std::nullopt },
        { "declaration not first", bytes(" <?xml version=\"1.0\"?>" + result), std::nullopt },
        { "version 2", bytes("<?xml version=\"2.0\"?>" + result), std::nullopt },
        { "a control character", bytes("<tessarilupdateresult><result>lat\x01est</result></tessarilupdateresult>"),
            std::nullopt },
        { "]]> in text", bytes("<tessarilupdateresult><result>a]]>b</result></tessarilupdateresult>"), std::nullopt },
        { "odd UTF-16",
            [] {
                auto b = utf16BigEndian(std::string("<tessarilupdateresult/>"), true);
                // The mark and 23 characters make 48 bytes; this one more leaves half a unit at
                // the end.
                b.push_back(0);
                return b;
            }(),
            std::nullopt },
        { "too deep",
            bytes("<tessarilupdateresult>" +
                [] {
                    std::string s;
                    // 300 elements inside the root make 301 levels. The end tags below balance
                    // them, so the nesting itself is well formed.
                    for (int i = 0; i < 300; ++i)
                        s += "<a>";
                    for (int i = 0; i < 300; ++i)
                        s += "</a>";
                    return s;
                }()
                + "</tessarilupdateresult>"),
            std::nullopt },
        { "nothing", {}, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Compares optional with optional, so a row expecting nothing fails on an empty string and
        // the other way round.
        EXPECT_EQ(updateResultText(c.document), c.text);
    }
}

} // namespace
} // namespace quiescor::testing
