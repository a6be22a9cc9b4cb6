// The user side against a kernel in this process: matching and properties as product code reads them,
// matching notifications with their drain-to-arm rule, and what every call answers without a kernel.
#include "platform/iokit/IOKitLib.h"
#include "platform/kernel/userclient/tests/TestKernel.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

using namespace qsx;
using namespace qsx::testing;

namespace {

// Handles differ from call to call even for the same service, so the tests compare registry entry
// ids instead. A failed lookup is reported and gives 0.
std::uint64_t idOf(io_object_t object)
{
    std::uint64_t id = 0;
    EXPECT_EQ(IORegistryEntryGetRegistryEntryID(object, &id), kIOReturnSuccess);
    return id;
}

// Reads until IOIteratorNext gives 0, which is also what arms a notification's iterator, so a call
// here has that effect as well. The object handles are released; the iterator stays the caller's.
std::vector<std::uint64_t> drain(io_iterator_t iterator)
{
    std::vector<std::uint64_t> ids;
    while (io_object_t object = IOIteratorNext(iterator)) {
        ids.push_back(idOf(object));
        IOObjectRelease(object);
    }
    return ids;
}

class IOKitLib : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_kernel.ok()); }

    // Declaration order matters: the socket path needs the directory, and the variable must name
    // that path before a test makes its first call. Destruction runs backwards, so the kernel goes
    // before the directory that holds its socket.
    TempDir m_dir;
    std::string m_socket = m_dir.path() + "/kernel";
    ScopedEnv m_env { "QSX_KERNEL_SOCKET", m_socket };
    TestKernel m_kernel { m_socket };
};

} // namespace

TEST_F(IOKitLib, MatchingAndPropertiesComeBackAsTheKernelHoldsThem)
{
    // A second service of the class the fixture's kernel already publishes, so that matching by
    // class alone finds two and only the property tells them apart.
    const std::uint64_t pdb = m_kernel.publishService({
        { "PDB", "Yes" },
        { "com.tessaril.quiescor.status", Dictionary { { "Frozen", true } } },
        { "com.tessaril.quiescor.pbd", false },
        { "Name", "master" },
    });
    m_kernel.setNumber32(pdb, "Version", 7);

    Dictionary matching = IOServiceMatching("BridgeTestService");
    matching["IOPropertyMatch"] = Dictionary { { "PDB", "Yes" } };
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, matching);
    ASSERT_NE(service, 0u);
    EXPECT_EQ(idOf(service), pdb) << "only the service with the property matches";

    io_name_t className;
    ASSERT_EQ(IOObjectGetClass(service, className), kIOReturnSuccess);
    EXPECT_STREQ(className, "BridgeTestService");

    auto status = IORegistryEntryCreateCFProperty(service, "com.tessaril.quiescor.status");
    ASSERT_TRUE(status);
    // Compares the nested dictionary as a whole, so a boolean that came back as a number inside it
    // would show.
    EXPECT_TRUE(status->identical(Value(Dictionary { { "Frozen", true } }))) << status->description();
    auto pbd = IORegistryEntryCreateCFProperty(service, "com.tessaril.quiescor.pbd");
    ASSERT_TRUE(pbd);
    // The type is checked before the value: a false that crossed the socket as the number 0 would
    // pass the second check alone.
    EXPECT_TRUE(pbd->isBoolean());
    EXPECT_FALSE(pbd->boolValue());
    auto version = IORegistryEntryCreateCFProperty(service, "Version");
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->isNumber() && !version->isBoolean());
    EXPECT_EQ(version->uint64Value(), 7u);
    auto name = IORegistryEntryCreateCFProperty(service, "Name");
    ASSERT_TRUE(name && name->string());
    EXPECT_EQ(*name->string(), "master");
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(service, "com.tessaril.quiescor.master")) << "absent";

    Dictionary all;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(service, &all), kIOReturnSuccess);
    // IOUserClientClass was not among the properties given above, so the full set also carries
    // what the kernel side added itself.
    EXPECT_TRUE(all.count("PDB") && all.count("Version") && all.count("IOUserClientClass"));

    // Both test services, in registry order, and both below the same parent.
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("BridgeTestService"), &iterator), kIOReturnSuccess);
    EXPECT_EQ(drain(iterator), (std::vector<std::uint64_t> { m_kernel.serviceID(), pdb }));
    EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);

    io_registry_entry_t parent = 0;
    ASSERT_EQ(IORegistryEntryGetParentEntry(service, kIOServicePlane, &parent), kIOReturnSuccess);
    io_iterator_t children = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(parent, kIOServicePlane, &children), kIOReturnSuccess);
    auto siblings = drain(children);
    // Only membership is checked, because the parent may have other children than the two test
    // services.
    EXPECT_EQ(std::set<std::uint64_t>(siblings.begin(), siblings.end()).count(pdb), 1u);
    IOObjectRelease(children);
    IOObjectRelease(parent);

    matching = IOServiceMatching("BridgeTestService");
    // Same class, other property value: neither service has PDB set to No, so a class match alone
    // must not be enough.
    matching["IOPropertyMatch"] = Dictionary { { "PDB", "No" } };
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, matching), 0u);
    EXPECT_EQ(IOObjectRelease(service), kIOReturnSuccess);
    // The first release gave up the only reference, so the number no longer names an object and is
    // refused like any unknown handle.
    EXPECT_EQ(IOObjectRelease(service), kIOReturnBadArgument) << "a handle released twice";
}

TEST_F(IOKitLib, AMatchingNotificationDeliversExistingServicesThenLaterOnesOncePerDrain)
{
    // Shared between the callback on the port's queue and the test's thread. The counter is atomic
    // so that waiting can poll it without the mutex that guards the ids.
    struct Seen {
        std::mutex mutex;
        std::vector<std::uint64_t> ids;
        std::atomic<int> callbacks { 0 };
    } seen;
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    ASSERT_NE(port, nullptr);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::serial("test.notifications"));
    // The callback type is a plain function pointer, so the lambda captures nothing and reaches
    // its state through refcon.
    auto callback = [](void* refcon, io_iterator_t iterator) {
        auto* s = static_cast<Seen*>(refcon);
        auto ids = drain(iterator);
        std::lock_guard lock(s->mutex);
        s->ids.insert(s->ids.end(), ids.begin(), ids.end());
        // Raised after the ids are stored, so a waiter that sees the new count also finds the ids
        // of that round.
        ++s->callbacks;
    };
    io_iterator_t notification = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification, IOServiceMatching("BridgeTestService"), callback,
                  &seen, &notification),
        kIOReturnSuccess);
    // This first drain returns the fixture's service and arms the notification; without it the
    // callback below would not run.
    EXPECT_EQ(drain(notification), (std::vector<std::uint64_t> { m_kernel.serviceID() })) << "what matches already";

    const std::uint64_t later = m_kernel.publishService({});
    // Waiting for the first callback before publishing again keeps the two services in separate
    // rounds. Published together, both could be queued for a single callback and the count might
    // stay at 1.
    ASSERT_TRUE(waitUntil([&] { return seen.callbacks.load() == 1; }));
    const std::uint64_t another = m_kernel.publishService({});
    ASSERT_TRUE(waitUntil([&] { return seen.callbacks.load() == 2; })) << "the drain in the callback armed it again";
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.ids, (std::vector<std::uint64_t> { later, another })) << "each service once";
    }
    // Released before the port is destroyed and before seen goes out of scope, because the
    // callback writes through a pointer to it.
    EXPECT_EQ(IOObjectRelease(notification), kIOReturnSuccess);
    IONotificationPortDestroy(port);
}

TEST_F(IOKitLib, AsyncEventsOfAConnectionReachItsCallbackInOrderWhileItIsSet)
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("BridgeTestService"));
    ASSERT_NE(service, 0u);
    io_connect_t connection = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
    // Has the test user client send the text back as an async event. The call itself returns no
    // structure, hence the null output arguments.
    auto send = [&](const std::string& text) {
        return IOConnectCallStructMethod(connection, kSendAsync, text.data(), text.size(), nullptr, nullptr);
    };
    std::mutex mutex;
    std::vector<std::string> received;
    auto collect = [&](const Value& payload) {
        std::lock_guard lock(mutex);
        // A payload that is not data is recorded as a question mark, so it fails the comparison at
        // the end rather than vanishing.
        received.push_back(payload.data() ? std::string(payload.data()->begin(), payload.data()->end()) : "?");
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };
    const dispatch::Queue queue = dispatch::Queue::serial("test.async");
    // Clearing a callback that was never set succeeds, so callers need not track whether one is
    // there.
    EXPECT_EQ(IOConnectSetAsyncCallback(connection, queue, nullptr), kIOReturnSuccess);
    EXPECT_EQ(IOConnectSetAsyncCallback(service, queue, collect), kIOReturnBadArgument) << "not a connection";
    // The connection does not depend on the service handle it was opened from; everything below
    // runs after this release.
    IOObjectRelease(service);

    ASSERT_EQ(IOConnectSetAsyncCallback(connection, queue, collect), kIOReturnSuccess);
    ASSERT_EQ(send("one"), kIOReturnSuccess);
    ASSERT_EQ(send("two"), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    // Without a callback the connection's events are dropped, not kept for later.
    ASSERT_EQ(IOConnectSetAsyncCallback(connection, queue, nullptr), kIOReturnSuccess);
    ASSERT_EQ(send("unheard"), kIOReturnSuccess);
    // The kernel sends a call's events before the next call's reply: once that came, "unheard" was seen.
    std::uint64_t serial = 0;
    // Goes in as the room in the output, one scalar, and comes back as the number produced.
    std::uint32_t serialCount = 1;
    ASSERT_EQ(IOConnectCallScalarMethod(connection, kClientSerial, nullptr, 0, &serial, &serialCount), kIOReturnSuccess);
    ASSERT_EQ(IOConnectSetAsyncCallback(connection, queue, collect), kIOReturnSuccess);
    ASSERT_EQ(send("three"), kIOReturnSuccess);
    // Had the unheard event been kept, it would be delivered ahead of the third one, and the
    // comparison below would show it in the list.
    ASSERT_TRUE(waitUntil([&] { return count() == 3; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, (std::vector<std::string> { "one", "two", "three" }));
    }
    EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
    // Nothing of the callback's is left on its queue when the test's variables go.
    queue.sync([] { });
}

// The user side with its kernel socket where no kernel listens.
class IOKitLibWithoutKernel : public ::testing::Test {
protected:
    // The directory exists but nothing creates a socket in it, so connecting fails at once and no
    // real kernel on the machine can be reached.
    TempDir m_dir;
    ScopedEnv m_env { "QSX_KERNEL_SOCKET", m_dir.path() + "/nobody" };
};

TEST_F(IOKitLibWithoutKernel, EveryCallSaysThereIsNoDevice)
{
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOService")), MACH_PORT_NULL);
    // Starts at a nonzero value so the check for 0 proves that the failing call cleared the output
    // rather than left it alone.
    io_iterator_t iterator = 7;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOService"), &iterator), kIOReturnNoDevice);
    EXPECT_EQ(iterator, 0u);
    // Making a port succeeds without a kernel; the failure shows only when a notification is added
    // to it.
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    io_iterator_t notification = 7;
    EXPECT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification, IOServiceMatching("IOService"),
                  [](void*, io_iterator_t) { }, nullptr, &notification),
        kIOReturnNoDevice);
    EXPECT_EQ(notification, 0u);
    IONotificationPortDestroy(port);
    // Handles that never came from a kernel are refused as such.
    io_connect_t connect = 7;
    // The handle is checked before the kernel is contacted, so the answer is a bad argument and
    // not a missing device.
    EXPECT_EQ(IOServiceOpen(0xFFFFFFF0u, mach_task_self(), 0, &connect), kIOReturnBadArgument);
    EXPECT_EQ(connect, 0u);
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(0xFFFFFFF0u, "Frozen"));
    std::uint64_t out = 0;
    std::uint32_t count = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(0xFFFFFFF0u, 0, nullptr, 0, &out, &count), kIOReturnBadArgument);
}

TEST_F(IOKitLibWithoutKernel, WalksToAParentOrChildrenRefuseMissingArgumentsOtherPlanesAndUnknownHandles)
{
    using Walk = kern_return_t (*)(io_registry_entry_t, const char*, io_object_t*);
    // Both walks have the same signature and must refuse the same things, so one table of cases
    // runs against each.
    const std::pair<const char*, Walk> walks[] = {
        { "parent", IORegistryEntryGetParentEntry },
        { "children", IORegistryEntryGetChildIterator },
    };
    // One call and its outcome. The answer starts at 7, so answerAfter tells a call that left it
    // untouched (7) from one that cleared it before failing (0).
    struct Case {
        const char* plane;
        bool withAnswer;
        kern_return_t expected;
        io_object_t answerAfter;
    };
    // The rows follow the order of the checks: missing arguments first, then the plane, then the
    // handle. The handle is unknown in all of them, so the IODeviceTree row gives
    // kIOReturnUnsupported only because the plane is looked at before the handle.
    const Case cases[] = {
        { nullptr, true, kIOReturnBadArgument, 7 }, // refused before the answer is touched
        { kIOServicePlane, false, kIOReturnBadArgument, 7 },
        { "IODeviceTree", true, kIOReturnUnsupported, 0 },
        { kIOServicePlane, true, kIOReturnBadArgument, 0 }, // a handle that never came from a kernel
    };
    for (const auto& [name, walk] : walks) {
        for (const Case& c : cases) {
            // Names the walk and the case in a failure message, since all rows share the same two
            // checks. The null plane is replaced by text because a string cannot be built from a
            // null pointer.
            SCOPED_TRACE(std::string(name) + " in " + (c.plane ? c.plane : "no plane") + (c.withAnswer ? "" : ", no answer"));
            io_object_t answer = 7;
            EXPECT_EQ(walk(0xFFFFFFF0u, c.plane, c.withAnswer ? &answer : nullptr), c.expected);
            EXPECT_EQ(answer, c.answerAfter);
        }
    }
}
