#pragma once
// The method table of a protocol that crosses an XPC connection.
//
// A method is its selector string, exactly as the wire names it ("thawVolume:authorization:reply:"),
// the kinds of its arguments before the reply block, and the kinds of the reply block's arguments.
// Every method has a reply block, which is always the selector's last keyword, so a selector has one
// colon per argument plus one for the reply.
//
// Checking follows what an Objective-C signature allows: a scalar (Boolean, Integer, Unsigned, Real)
// must be exactly that kind (a BOOL is never an integer), an object (every other kind) must be that
// kind or nil. The contents of arrays and dictionaries are the receiver's to validate.
//
// Error contract: checkArguments/checkReply fail with NSCocoaErrorDomain 4101 (XPCConnectionReplyInvalid)
// naming the selector and the offending position under "NSDebugDescription"; add() throws
// std::invalid_argument for a method whose selector does not match its argument count or that is
// already in the table (a programming error in a protocol header).
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qsx {

struct XpcMethod {
    std::string selector;
    std::vector<Value::Kind> arguments; // before the reply block
    std::vector<Value::Kind> reply;     // the reply block's arguments
};

class XpcInterface {
public:
    XpcInterface() = default;
    XpcInterface(std::string name, std::initializer_list<XpcMethod> methods);

    // For logs ("QSXDaemonConnectionProtocol").
    const std::string& name() const { return m_name; }

    void add(XpcMethod method);
    const XpcMethod* method(std::string_view selector) const;
    bool contains(std::string_view selector) const { return method(selector) != nullptr; }
    std::vector<std::string> selectors() const;

    // The same protocol cut down to `selectors` (a listener's policy for peers it trusts less);
    // selectors that are not in this table are ignored.
    XpcInterface restrictedTo(std::initializer_list<std::string_view> selectors) const;

    // Whether `args` fit the method's arguments, and `reply` its reply block's.
    Result<void> checkArguments(std::string_view selector, const Array& args) const;
    Result<void> checkReply(std::string_view selector, const Array& reply) const;

private:
    std::string m_name;
    std::map<std::string, XpcMethod, std::less<>> m_methods;
};

// Whether a value of kind `actual` may stand where `declared` is expected.
bool xpcKindAccepts(Value::Kind declared, Value::Kind actual);

} // namespace qsx
