/*
 * Holds argument and reply arrays against a small table of selectors and value kinds, with no
 * connection involved. Messages that do not fit come back as an error result, because they may
 * come from a peer. Declarations that contradict themselves throw, because they are mistakes in
 * the program.
 */
#include "platform/core/Errors.h"
#include "platform/xpc/XpcInterface.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qsx;
using K = Value::Kind;

namespace {

// Each row gives a selector, its argument kinds and its reply kinds. The last colon stands for the
// reply block and has no argument kind: thawVolume:authorization:reply: has three colons and two
// kinds.
XpcInterface protocol()
{
    return XpcInterface("P", {
        { "levelWithReply:", {}, { K::Integer, K::Error } },
        { "thawVolume:authorization:reply:", { K::Url, K::Data }, { K::Error } },
        { "setFlag:reply:", { K::Boolean }, { K::Error } },
    });
}

TEST(XpcInterfaceTests, ArgumentsMustFitTheSelectorsKinds)
{
    const XpcInterface p = protocol();
    struct Case {
        const char* name;
        const char* selector;
        Array args;
        bool ok;
    } cases[] = {
        { "exact kinds", "thawVolume:authorization:reply:", { Value(Url { "file:///" }), Value(Data(32, 1)) }, true },
        { "nil for an object", "thawVolume:authorization:reply:", { Value(), Value(Data(32, 1)) }, true },
        { "string for a URL", "thawVolume:authorization:reply:", { Value("file:///"), Value(Data(32, 1)) }, false },
        { "too few", "thawVolume:authorization:reply:", { Value(Url { "file:///" }) }, false },
        { "too many", "levelWithReply:", { Value(1) }, false },
        { "BOOL for BOOL", "setFlag:reply:", { Value(true) }, true },
        { "integer for BOOL", "setFlag:reply:", { Value(1) }, false },
        { "nil for a scalar", "setFlag:reply:", { Value() }, false },
        { "unknown selector", "freezeWithReply:", {}, false },
    };
    for (const Case& c : cases) {
        auto r = p.checkArguments(c.selector, c.args);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!r.ok()) {
            EXPECT_TRUE(isError(r.error(), kCocoaErrorDomain, 4101)) << c.name;
        }
    }
    // Nil in the error slot fits and means that there was no error.
    EXPECT_TRUE(p.checkReply("levelWithReply:", { Value(3), Value() }).ok());
    EXPECT_FALSE(p.checkReply("levelWithReply:", { Value(3u), Value() }).ok()); // unsigned is not int64
}

TEST(XpcInterfaceTests, MalformedDeclarationsAreRejectedAndRestrictionKeepsOnlyNamedSelectors)
{
    XpcInterface p;
    // Apart from the reply block, this selector has room for one argument, yet two kinds are
    // given.
    EXPECT_THROW(p.add({ "thawVolume:reply:", { K::Url, K::Data }, {} }), std::invalid_argument);
    // Without a final colon there is no place for a reply block.
    EXPECT_THROW(p.add({ "statusWithReply", {}, {} }), std::invalid_argument);
    p.add({ "levelWithReply:", {}, {} });
    EXPECT_THROW(p.add({ "levelWithReply:", {}, {} }), std::invalid_argument);

    // A name the protocol lacks is ignored and adds nothing to the result.
    const XpcInterface limited = protocol().restrictedTo({ "levelWithReply:", "noSuchSelector:" });
    EXPECT_EQ(limited.selectors(), std::vector<std::string> { "levelWithReply:" });
}

} // namespace
