// The status bar through its service: items show once they have contents, newest first; a chosen
// entry comes back to the item's owner only; an item goes when it is removed and when its owner's
// connection ends; nobody touches another owner's items; contents that cannot be read are refused.
#include "platform/services/statusbar/StatusBar.h"
#include "platform/services/statusbar/StatusBarServer.h"

#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "platform/xpc/XpcCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace qsx;
using namespace qsx::statusbar;

namespace {

// Tags count from 1000 and separators use none up: Frozen, -, Open, Off get 1000, 0, 1001 and
// 1002. The title "Off" makes a disabled entry.
ItemContents contents(const std::string& image, std::vector<std::string> titles)
{
    ItemContents c;
    c.image = StatusImage { image, Data { 0x89, 'P', 'N', 'G' }, true };
    std::int64_t tag = 1000;
    for (const auto& t : titles)
        c.menu.push_back(t == "-" ? MenuEntry::separatorEntry() : MenuEntry { t, false, t != "Off", tag++ });
    return c;
}

// Image names in the order the bar shows them, so a test can compare content and order at once.
std::vector<std::string> shownImages(const StatusBarHost& host)
{
    std::vector<std::string> out;
    for (const auto& item : host.shownItems())
        out.push_back(item.contents.image.name);
    return out;
}

// Runs a real server and reaches it through real connections. The host is declared before the
// server because the server is constructed from it, and the change counter is atomic because the
// handler runs on a connection's queue.
class StatusBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.ok());
        host->setChangeHandler([this] { ++changes; });
        ASSERT_TRUE(server.resume());
    }
    qsx::testing::RunDirectory run;
    std::shared_ptr<StatusBarHost> host = std::make_shared<StatusBarHost>();
    StatusBarServer server { host };
    std::atomic<int> changes { 0 };
    dispatch::Queue queue = dispatch::Queue::serial("status bar test");
};

} // namespace

TEST_F(StatusBarTest, ItemsShowNewestFirstAndClicksGoBackToTheirOwner)
{
    std::mutex mutex;
    std::vector<std::string> heard;
    auto record = [&](std::string who) {
        return [&, who](const MenuClick& c) {
            std::lock_guard lock(mutex);
            heard.push_back(who + " " + std::to_string(c.index) + " " + std::to_string(c.tag));
        };
    };
    // Two bars make two connections, and so two owners, although both live in this process.
    StatusBar first(kStatusBarServiceName, queue);
    StatusBar second(kStatusBarServiceName, queue);
    auto a = first.statusItem(record("a"));
    auto b = second.statusItem(record("b"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(host->shownItems().empty()) << "nothing shown before it has contents";

    CaptureSink capture;
    capture.install();
    // Contents are set on the older item first, yet the newer is expected in front below: the
    // order follows when items were added, not when they were filled.
    ASSERT_TRUE((*a)->setContents(contents("frozen", { "Frozen", "-", "Open", "Off" })));
    ASSERT_TRUE((*b)->setContents(contents("other", { "Other" })));
    EXPECT_EQ(shownImages(*host), (std::vector<std::string> { "other", "frozen" }));
    const auto items = host->shownItems();
    // The comparison holds for the separator too, since separatorEntry() is already disabled, just
    // as decoding leaves it.
    EXPECT_EQ(items[1].contents, contents("frozen", { "Frozen", "-", "Open", "Off" })) << "contents arrive whole";
    const auto lines = capture.messages({ .subsystem = "com.qsx.platform.menubar" });
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(" shows frozen menu: Frozen | - | Open | (Off)"), std::string::npos) << lines.front();

    const std::int64_t idA = (*a)->identifier();
    EXPECT_FALSE(host->choose(idA, 1)) << "a separator";
    EXPECT_FALSE(host->choose(idA, 3)) << "a disabled entry";
    EXPECT_FALSE(host->choose(idA, 9)) << "no such entry";
    EXPECT_TRUE(host->choose(idA, 2));
    EXPECT_TRUE(host->choose((*b)->identifier(), 0));
    // Clicks come back through the standing fetch and then the queue, so they arrive some time
    // after choose() returns.
    ASSERT_TRUE(qsx::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    // The two clicks travel over separate connections with no order between them; sorting makes
    // the comparison steady. Open is at index 2 with tag 1001, as the separator before it took no
    // tag.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string> { "a 2 1001", "b 0 1000" }));

    // Shown anew: still one item.
    ASSERT_TRUE((*a)->setContents(contents("thawed", { "Thawed" })));
    EXPECT_EQ(shownImages(*host), (std::vector<std::string> { "other", "thawed" }));
}

TEST_F(StatusBarTest, AnItemGoesWhenRemovedAndWhenItsOwnerLeaves)
{
    auto bar = std::make_unique<StatusBar>(kStatusBarServiceName, queue);
    auto kept = bar->statusItem({});
    auto removed = bar->statusItem({});
    ASSERT_TRUE(kept && removed);
    ASSERT_TRUE((*kept)->setContents(contents("kept", { "A" })));
    ASSERT_TRUE((*removed)->setContents(contents("removed", { "B" })));
    const int before = changes;
    // Destroys the item, which sends the removal without waiting for an answer; hence the wait on
    // the next line.
    removed->reset();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return shownImages(*host) == std::vector<std::string> { "kept" }; }));
    EXPECT_GT(changes, before) << "the bar hears of it";

    // The owner's connection ends (its program exited) with the item still up.
    auto orphan = std::move(*kept);
    // The item object is still alive, so it has sent no removal: only the end of the connection
    // can clear the bar. When the object is destroyed later, its handler is already gone and it
    // sends nothing.
    bar.reset();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return host->shownItems().empty(); }));
}

TEST_F(StatusBarTest, OthersItemsAndUnreadableContentsAreRefused)
{
    StatusBar owner(kStatusBarServiceName, queue);
    auto item = owner.statusItem({});
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->setContents(contents("mine", { "A" })));

    // A plain connection, since a StatusItem can only name its own identifier and this test needs
    // to send another owner's.
    XpcConnection intruder(kStatusBarServiceName, kXpcConnectionNoOptions);
    intruder.setRemoteObjectInterface(StatusBarProtocol::interface());
    intruder.resume();
    const std::int64_t id = (*item)->identifier();
    auto set = xpc::callSync<SetItemMethod>(intruder, id, encodeContents(contents("theirs", { "B" })));
    ASSERT_FALSE(set);
    EXPECT_TRUE(isPosixError(set.error(), DarwinErrno::kENOENT));
    auto removed = xpc::callSync<RemoveItemMethod>(intruder, id);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(isPosixError(removed.error(), DarwinErrno::kENOENT));

    // An item of the caller's own, so that the contents are the only thing wrong with the calls
    // below.
    auto own = xpc::callSync<AddItemMethod>(intruder);
    ASSERT_TRUE(own);
    // In turn: required keys missing, a menu entry that is a number and not a dictionary, and an
    // image that is a string. The missing Template is not the reason for any refusal, as it
    // defaults to true.
    for (const Dictionary& bad :
        { Dictionary {}, Dictionary { { "ImageName", "x" }, { "Image", Data {} }, { "Menu", Array { 3 } } },
            Dictionary { { "ImageName", "x" }, { "Image", "not data" }, { "Menu", Array {} } } }) {
        auto r = xpc::callSync<SetItemMethod>(intruder, *own, bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL));
    }
    // The first owner's contents are untouched, and the second connection's item is not listed
    // because none of its contents were accepted.
    EXPECT_EQ(shownImages(*host), (std::vector<std::string> { "mine" }));
    intruder.invalidate();
}
