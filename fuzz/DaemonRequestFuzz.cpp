// fuzz-libs: apfs-common
// A request to quiescord as it arrives: an envelope (or, for a readable corpus, a property list) holding
// {"selector": string, "args": array}. It is taken as the listener takes it, for a peer of either
// protocol: refused unless the peer's interface has the selector and the arguments fit its kinds, then
// decoded into the method's typed arguments, which the handler receives. The workers never run. What
// the interface lets through must decode, and decode to exactly what was sent.
#include "QSXDaemonProtocol.h"
#include "platform/core/Envelope.h"
#include "platform/core/PropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

using namespace qsx;

namespace {

[[noreturn]] void broken(const char* what, const std::string& selector)
{
    std::fprintf(stderr, "%s (%s)\n", what, selector.c_str());
    std::abort();
}

void checkRequest(const Value& message)
{
    const Value* selector = message.find("selector");
    const Value* args = message.find("args");
    if (!selector || !selector->string() || !args || !args->array())
        return;
    const std::string& name = *selector->string();
    const XpcInterface& full = QSXDaemonConnectionProtocol::interface();
    const XpcInterface& limited = QSXDaemonLimitedConnectionProtocol::interface();
    // What a limited peer may send, a full peer may send too, with the same kinds.
    if (limited.contains(name) && (!full.contains(name) || static_cast<bool>(limited.checkArguments(name, *args->array()))
                                      != static_cast<bool>(full.checkArguments(name, *args->array()))))
        broken("the limited protocol disagrees with the full one", name);
    // The XPC layer refuses what does not fit the peer's interface before any handler runs.
    if (!full.contains(name) || !full.checkArguments(name, *args->array()))
        return;
    bool found = false;
    QSXDaemonConnectionProtocol::forEachMethod([&]<typename M>() {
        if (M::selector != name)
            return;
        found = true;
        auto decoded = M::decodeArguments(*args->array());
        if (!decoded)
            broken("arguments the interface accepts do not decode", name);
        Array again = std::apply([](auto... a) { return M::encodeArguments(std::move(a)...); }, std::move(*decoded));
        if (!Value(again).identical(*args))
            broken("decoded arguments differ from those sent", name);
    });
    if (!found)
        broken("a selector of the interface has no method", name);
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
