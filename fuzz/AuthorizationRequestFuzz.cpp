// fuzz-libs: qsxauthorization
// A request to authd as it arrives: an envelope (or, for a readable corpus, a property list) holding
// {"selector": string, "args": array}. Whatever passes the interface's kind check goes through the
// request decoder, which must answer with a request or a status and never crash. A decoded request
// must also stay within the limits authd relies on.
#include "platform/core/Envelope.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/AuthorizationProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using namespace qsx;
using namespace qsx::authorization;

namespace {

[[noreturn]] void broken(const char* what, const std::string& selector)
{
    std::fprintf(stderr, "%s (%s)\n", what, selector.c_str());
    std::abort();
}

void checkItems(const AuthorizationItemSet& items, const std::string& selector)
{
    if (items.size() > kMaxItemsPerSet)
        broken("too many items accepted", selector);
    for (const auto& item : items)
        if (item.name.empty() || item.name.size() > kMaxNameLength || item.value.size() > kMaxItemValueLength)
            broken("an item outside the limits was accepted", selector);
}

// The refusal authd sends for `selector` when a request does not pass its checks.
Array refusal(std::string_view selector, OSStatus status)
{
    Array reply;
    AuthorizationProtocol::forEachMethod([&]<typename M>() {
        if (M::selector == selector)
            reply = M::encodeFailure(errorOfStatus(status));
    });
    return reply;
}

void checkRequest(const Value& message)
{
    const Value* selector = message.find("selector");
    const Value* args = message.find("args");
    if (!selector || !selector->string() || !args || !args->array())
        return;
    const std::string& name = *selector->string();
    const auto& interface = AuthorizationProtocol::interface();
    // The XPC layer refuses what does not fit the interface before any handler runs.
    if (!interface.contains(name) || !interface.checkArguments(name, *args->array()))
        return;
    auto decoded = decodeAuthorizationRequest(name, *args->array());
    if (auto* status = std::get_if<OSStatus>(&decoded)) {
        if (*status >= 0)
            broken("a refusal without an error status", name);
        if (!interface.checkReply(name, refusal(name, *status)))
            broken("the error reply does not fit the interface", name);
        return;
    }
    const auto& request = std::get<AuthorizationRequest>(decoded);
    checkItems(request.rights, name);
    checkItems(request.environment, name);
    if (request.method == AuthorizationRequest::Method::CreateFromExternalForm && request.form.size() != kAuthorizationExternalFormLength)
        broken("a form of the wrong length was accepted", name);
    if (request.method == AuthorizationRequest::Method::RightSet && !request.definition.dictionary())
        broken("a definition that is not a dictionary was accepted", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    if (auto value = decodeEnvelope(bytes, {}))
        checkRequest(*value);
    if (auto value = readPropertyList(bytes))
        checkRequest(*value);
    return 0;
}
