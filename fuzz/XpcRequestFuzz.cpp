// fuzz-libs: qsxnotify qsxpower qsxsessions qsxdisk qsxauthorization qsxlaunchd
// A request to a platform service (or holdbayd) as it arrives: an envelope (or, for a readable corpus,
// a property list) holding {"selector": string, "args": array}. It takes the path a listener gives it:
// the selector looked up in each service's interface, the argument kinds checked against the method,
// the arguments decoded into the handler's types, then the service's own reading of them (a new
// volume, a dissent, an authorization request). The typed decoding must agree with the kind check (it
// refuses only a nil where an object is required) and give back the very arguments it was handed; a
// service's reader must give back what it read.
// The same message with "reply" in place of "args" is a reply as a client reads it: the reply's shape,
// then what the client makes of the results (the disk world, snapshot records, disk events); what a
// client reads must encode back to the reply it came in.
#include "apfs/apfs-common/HoldbayProtocol.h"
#include "fuzz/FuzzSupport.h"
#include "platform/services/authorization/AuthorizationProtocol.h"
#include "platform/services/disk/DiskCodecs.h"
#include "platform/services/disk/DiskProtocol.h"
#include "platform/services/disk/DiskTypes.h"
#include "platform/services/launchd/LaunchdProtocol.h"
#include "platform/services/notify/NotifyProtocol.h"
#include "platform/services/power/PowerProtocol.h"
#include "platform/services/sessions/SessionsProtocol.h"

#include <tuple>
#include <type_traits>

using namespace qsx;

namespace {

bool sameNewVolume(const disk::NewVolume& a, const disk::NewVolume& b)
{
    return a.container == b.container && a.name == b.name && a.roles == b.roles && a.groupUuid == b.groupUuid
        && a.mountPoint == b.mountPoint && a.mount == b.mount && a.internal == b.internal && a.snapshotCapable == b.snapshotCapable;
}

void readNewVolume(const Dictionary& spec)
{
    auto volume = disk::decodeNewVolume(Value(spec));
    if (!volume)
        return;
    auto again = disk::decodeNewVolume(disk::encodeNewVolume(*volume));
    if (!again || !sameNewVolume(*volume, *again))
        fuzz::broken("a new volume does not read back as itself", volume->name);
}

void readDissent(const std::optional<Dictionary>& dissent)
{
    auto decoded = dissent ? disk::decodeDissent(Value(*dissent)) : std::nullopt;
    if (dissent && !decoded)
        fuzz::broken("a dissent was read as an approval");
    if (!decoded)
        return;
    auto again = disk::decodeDissent(disk::encodeDissent(decoded));
    if (!again || again->status != decoded->status || again->statusString != decoded->statusString)
        fuzz::broken("a dissent does not read back as itself");
}

void readAuthorizationRequest(std::string_view selector, const Array& args)
{
    auto decoded = authorization::decodeAuthorizationRequest(selector, args);
    if (auto* status = std::get_if<OSStatus>(&decoded); status && *status >= 0)
        fuzz::broken("authd refused a request without an error status", selector);
}

// What the service itself reads from M's arguments beyond their kinds.
template <typename M>
void readArguments(const typename M::Arguments& args, const Array& raw)
{
    if constexpr (std::is_same_v<M, disk::AddVolumeMethod>)
        readNewVolume(std::get<0>(args));
    else if constexpr (std::is_same_v<M, disk::AnswerApprovalMethod>)
        readDissent(std::get<2>(args));
    else if constexpr (authorization::AuthorizationProtocol::contains<M>)
        readAuthorizationRequest(M::selector, raw);
}

template <typename P>
void serve(const std::string& selector, const Array& args)
{
    const XpcInterface& interface = P::interface();
    if (!interface.contains(selector))
        return;
    const bool fits = static_cast<bool>(interface.checkArguments(selector, args));
    P::forEachMethod([&]<typename M>() {
        if (M::selector != selector)
            return;
        auto decoded = M::decodeArguments(args);
        if (decoded && !fits)
            fuzz::broken("arguments the interface refuses were decoded", selector);
        if (!fits)
            return;
        if (!decoded) {
            bool nil = false;
            for (const Value& v : args)
                nil = nil || v.isNil();
            if (!nil)
                fuzz::broken("arguments of the method's kinds could not be decoded", selector);
            return;
        }
        Array again = std::apply([](auto... a) { return M::encodeArguments(std::move(a)...); }, *decoded);
        if (!Value(again).identical(Value(args)))
            fuzz::broken("decoded arguments do not encode as they arrived", selector);
        readArguments<M>(*decoded, args);
    });
}


// A record that reads from `v` must read the same from what it writes.
template <typename Record>
void readRecord(const Value& v, const char* what)
{
    auto first = Record::fromPlist(v);
    if (!first)
        return;
    const Value written = first->toPlist();
    auto second = Record::fromPlist(written);
    if (!second || !second->toPlist().identical(written))
        fuzz::broken("a record does not read back as itself", what);
}

void readDiskEvents(const Array& events)
{
    for (const Value& e : events) {
        auto event = disk::decodeDiskEvent(e);
        if (!event)
            continue;
        const Value written = disk::encodeDiskEvent(*event);
        auto again = disk::decodeDiskEvent(written);
        if (!again || !disk::encodeDiskEvent(*again).identical(written))
            fuzz::broken("a disk event does not read back as itself", event->bsdName);
    }
}

// What a client makes of M's results.
template <typename M>
void readResults(const typename M::Reply& reply)
{
    if constexpr (std::is_same_v<M, disk::WorldMethod>)
        readRecord<disk::World>(Value(*reply), "world");
    else if constexpr (std::is_same_v<M, disk::SnapshotListMethod>)
        for (const Value& v : *reply)
            readRecord<disk::SnapshotRecord>(v, "snapshot");
    else if constexpr (std::is_same_v<M, disk::NextSessionMessagesMethod>)
        readDiskEvents(std::get<0>(*reply));
}

template <typename M>
Array encodeResults(typename M::Reply reply)
{
    constexpr std::size_t count = std::tuple_size_v<typename M::Results>;
    if constexpr (count == 0)
        return M::encodeSuccess();
    else if constexpr (count == 1)
        return M::encodeSuccess(std::move(*reply));
    else
        return std::apply([](auto... r) { return M::encodeSuccess(std::move(r)...); }, std::move(*reply));
}

template <typename P>
void receive(const std::string& selector, const Array& values)
{
    P::forEachMethod([&]<typename M>() {
        if (M::selector != selector)
            return;
        auto reply = M::decodeReply(values);
        if (!reply)
            return;
        if (!Value(encodeResults<M>(reply)).identical(Value(values)))
            fuzz::broken("the results of a reply do not encode as they arrived", selector);
        readResults<M>(reply);
    });
}

void checkRequest(const Value& message)
{
    const Value* selector = message.find("selector");
    const Value* args = message.find("args");
    if (!selector || !selector->string())
        return;
    const std::string& name = *selector->string();
    if (const Value* reply = message.find("reply"); reply && reply->array()) {
        const Array& values = *reply->array();
        receive<notify::NotifyProtocol>(name, values);
        receive<power::PowerProtocol>(name, values);
        receive<sessions::SessionsProtocol>(name, values);
        receive<disk::DiskProtocol>(name, values);
        receive<authorization::AuthorizationProtocol>(name, values);
        receive<launchd::LaunchdProtocol>(name, values);
        receive<holdbay::HoldbayConnectionProtocol>(name, values);
    }
    if (!args || !args->array())
        return;
    const Array& values = *args->array();
    serve<notify::NotifyProtocol>(name, values);
    serve<power::PowerProtocol>(name, values);
    serve<sessions::SessionsProtocol>(name, values);
    serve<disk::DiskProtocol>(name, values);
    serve<authorization::AuthorizationProtocol>(name, values);
    serve<launchd::LaunchdProtocol>(name, values);
    serve<holdbay::HoldbayConnectionProtocol>(name, values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::forEachMessage({ data, size }, checkRequest);
    return 0;
}
