// Keyboards coming and going: each one's reports are read for the shortcut while it is there, and one
// that went away leaves nothing behind on the main queue.
#include "hfsplus/legacy-agent/core/KeyboardWatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qsx::agent;

namespace {

// A keyboard whose reports the test sends; it remembers whether its source is still installed.
struct FakeKeyboard final : HIDKeyboard {
    struct State {
        bool open = false;
        bool sourceInstalled = false;
        std::uint8_t* buffer = nullptr;
        std::size_t capacity = 0;
        Report report;
        std::function<void()> terminated;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    bool refuseOpen = false;

    bool open() override { return !refuseOpen && (state->open = true); }
    void close() override { state->open = false; }
    bool addReportSource(std::uint8_t* buffer, std::size_t capacity, Report report) override
    {
        state->buffer = buffer;
        state->capacity = capacity;
        state->report = std::move(report);
        state->sourceInstalled = true;
        return true;
    }
    void removeReportSource() override
    {
        state->sourceInstalled = false;
        state->report = nullptr;
    }
    void setTerminationHandler(std::function<void()> terminated) override { state->terminated = std::move(terminated); }
};

// What the main queue would deliver: a report only while the source is installed.
void send(FakeKeyboard::State& k, std::vector<std::uint8_t> bytes)
{
    if (!k.sourceInstalled)
        return;
    std::memcpy(k.buffer, bytes.data(), bytes.size());
    k.report(bytes.size());
}

} // namespace

TEST(KeyboardWatch, EveryKeyboardIsWatchedUntilItGoes)
{
    int launches = 0;
    KeyboardWatch watch([&] { ++launches; });
    auto first = std::make_unique<FakeKeyboard>();
    auto second = std::make_unique<FakeKeyboard>();
    auto a = first->state, b = second->state;
    watch.keyboardAdded(10, std::move(first));
    watch.keyboardAdded(11, std::move(second));
    EXPECT_TRUE(a->open && b->open);
    EXPECT_EQ(a->capacity, 256u);

    // F6 first, the modifiers after: the report that carries all four launches, every time.
    send(*a, { 0x00, 0x00, 0x3F, 0, 0, 0, 0, 0 });
    send(*a, { 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 });
    send(*b, { 0x02, 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 });
    send(*b, { 0x02, 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 });
    EXPECT_EQ(launches, 3);

    // Unplugged: the kernel's termination message closes it.
    ASSERT_TRUE(a->terminated);
    a->terminated();
    EXPECT_FALSE(a->open);
    EXPECT_FALSE(a->sourceInstalled) << "a gone keyboard's report source must leave the main queue";
    EXPECT_EQ(watch.keyboardCount(), 1u);
    send(*a, { 0x07, 0x00, 0x3F, 0, 0, 0, 0, 0 });
    EXPECT_EQ(launches, 3);

    // A short report after a long one: the stale bytes of the shared buffer do not complete it.
    send(*b, { 0x01, 0x07, 0x00, 0x3F });
    EXPECT_EQ(launches, 4);
    send(*b, { 0x01, 0x07, 0x00 });
    EXPECT_EQ(launches, 4);
}

TEST(KeyboardWatch, KeyboardThatCannotBeOpenedIsSkipped)
{
    KeyboardWatch watch([] {});
    auto refusing = std::make_unique<FakeKeyboard>();
    refusing->refuseOpen = true;
    auto state = refusing->state;
    watch.keyboardAdded(1, std::move(refusing));
    EXPECT_EQ(watch.keyboardCount(), 0u);
    EXPECT_FALSE(state->sourceInstalled);
    watch.keyboardAdded(2, nullptr);
    EXPECT_EQ(watch.keyboardCount(), 0u);
}
