#pragma once
// A real listener on a test service name, with scripted answers, for the unit tests of clients.
//
//     FakeXpcService service("com.tessaril.holdbayd", HoldbayConnectionProtocol::interface(), kXpcConnectionPrivileged);
//     service.reply<HoldbayURLMethod>(Url { "file:///Volumes/Holdbay/" });
//     ... run the client ...
//     EXPECT_EQ(service.calls().at(0).selector, HoldbayURLMethod::selector);
//
// It binds and resumes on construction (QSX_RUN_DIR or the path mapper decide where, as for any
// listener). Every connection gets the whole interface, unless setLimitedInterface() names a second one
// for peers whose code does not satisfy a requirement (as a service that keeps its whole protocol for
// its maker's programs serves everyone else a smaller one, silently). For each request that the served
// interface accepts, the call is recorded (selector, arguments, the peer's audit) and then, by what the
// test scripted for its selector:
//   replyOnce(selector, values)  answers that one request with `values` after the latency; answers
//                             queued this way for a selector are used one per request, in the order
//                             given, before its standing script below applies;
//   reply(selector, values)   answers with `values` after the latency;
//   neverReply(selector)      keeps the request unanswered until the service is destroyed;
//   dieOnRequest(selector)    drops the client's connection without answering, as a crashing service
//                             would: the client sees 4097 (interrupted);
//   nothing scripted          the reply is dropped, which the client sees as 4101.
// setLatency() delays every reply on the current clock's monotonic line (a VirtualClock moves it).
// setRefusesConnections(true) makes the delegate refuse new connections (the client sees 4099).
// Destroying the service answers nothing more: held requests get the layer's "reply dropped" error
// and live connections end as if the service had exited (4097).
//
// Error contract: construction throws std::runtime_error when the listener cannot bind (a test setup
// fault that must not pass silently).
#include "platform/core/Value.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/ipc/Connection.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcProtocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qsx {

class FakeXpcService final : private XpcListenerDelegate {
public:
    struct Call {
        std::string selector;
        Array args;
        ipc::PeerCredentials peer;
        ipc::CodeIdentity identity;
    };

    FakeXpcService(std::string machServiceName, XpcInterface interface, std::uint64_t options = kXpcConnectionNoOptions);
    ~FakeXpcService() override;
    FakeXpcService(const FakeXpcService&) = delete;
    FakeXpcService& operator=(const FakeXpcService&) = delete;

    const std::string& serviceName() const { return m_listener.serviceName(); }

    void reply(const std::string& selector, Array values);
    void replyOnce(const std::string& selector, Array values);
    void neverReply(const std::string& selector);
    void dieOnRequest(const std::string& selector);
    void setLatency(std::chrono::nanoseconds latency);
    void setRefusesConnections(bool refuses);
    // Connections accepted from now on whose peer's code identity does not satisfy `requirement` (a
    // requirement text; only its team clause counts, as for CodeRequirement) are served `limited`.
    // Throws std::runtime_error when the requirement does not compile.
    void setLimitedInterface(XpcInterface limited, std::string_view requirement);

    // The same for a declared method (XpcProtocol.h): its results, encoded in the method's own shape.
    template <typename M, typename... R>
    void reply(R&&... results)
    {
        reply(std::string(M::selector), M::encodeSuccess(std::forward<R>(results)...));
    }
    template <typename M, typename... R>
    void replyOnce(R&&... results)
    {
        replyOnce(std::string(M::selector), M::encodeSuccess(std::forward<R>(results)...));
    }
    template <typename M>
    void neverReply() { neverReply(std::string(M::selector)); }
    template <typename M>
    void dieOnRequest() { dieOnRequest(std::string(M::selector)); }

    std::vector<Call> calls() const;
    // Waits until at least `count` calls were recorded; false after `deadline` of real time (a safety
    // net against hangs, not a timing assertion).
    bool waitForCalls(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    std::size_t connectionCount() const { return m_listener.connectionCount(); }

private:
    enum class Behaviour { Drop, Reply, Never, Die };
    struct Script {
        Behaviour behaviour = Behaviour::Drop;
        Array values;
    };
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::map<std::string, Script> scripts;
        std::map<std::string, std::deque<Array>> onceReplies;
        std::optional<std::pair<XpcInterface, ipc::CodeRequirement>> limited;
        std::chrono::nanoseconds latency { 0 };
        bool refuses = false;
        std::vector<Call> calls;
        std::vector<std::shared_ptr<XpcReply>> held;
    };

    bool shouldAcceptNewConnection(XpcConnection& connection) override;
    void script(const std::string& selector, Behaviour behaviour, Array values);

    XpcInterface m_interface;
    std::shared_ptr<Shared> m_shared;
    XpcListener m_listener;
};

} // namespace qsx
