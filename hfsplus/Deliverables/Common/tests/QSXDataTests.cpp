// Byte order of the data block and the schedule block. The expected word lists are written out here
// by offset, independently of the structs, so a swap that follows a moved or forgotten field fails.
#include "QSXData.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// One field the swap must reverse, as a byte offset from the start of the record and a width in
// bytes. Only 2 and 4 are used as widths.
struct Word {
    std::size_t offset;
    int width;
};

// Every word of the data block that changes order. A field kept in host order, such as the one at
// offset 634, must stay out of this list.
std::vector<Word> dataWords()
{
    std::vector<Word> words { { 0, 2 }, { 242, 2 }, { 676, 2 }, { 728, 2 }, { 232, 4 }, { 236, 4 }, { 660, 4 },
        { 672, 4 }, { 680, 4 }, { 684, 4 }, { 712, 4 }, { 720, 4 }, { 724, 4 }, { 732, 4 } };
    // One word per slot at a stride of 36 bytes: slot 0 is at 2720 and slot 31 at 2720 + 1116 =
    // 3836.
    for (std::size_t i = 0; i < 32; ++i)
        words.push_back({ 2720 + 36 * i, 4 });
    return words;
}

std::vector<Word> scheduleWords()
{
    std::vector<Word> words { { 0, 2 }, { 4, 2 } };
    // Two 2-byte words open each 576-byte slot, so slot 9 contributes offsets 5192 and 5194. The
    // rest of a slot is expected to stay as it was.
    for (std::size_t i = 0; i < 10; ++i) {
        words.push_back({ 8 + 576 * i, 2 });
        words.push_back({ 8 + 576 * i + 2, 2 });
    }
    return words;
}

template<typename Record>
std::array<std::uint8_t, sizeof(Record)> pattern()
{
    std::array<std::uint8_t, sizeof(Record)> bytes;
    // The bytes run 3, 10, 17 and so on, modulo 256. Since 7 is odd, a value comes back only after
    // 256 bytes, so the bytes within a word always differ and a missing swap shows.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Takes the bytes by value, so the caller's original survives for the later comparison. A word
// listed twice would be turned back again, so the lists must hold no duplicates or overlaps.
template<std::size_t N>
std::array<std::uint8_t, N> reversedWords(std::array<std::uint8_t, N> bytes, const std::vector<Word>& words)
{
    for (const Word& w : words) {
        if (w.width == 2) {
            std::swap(bytes[w.offset], bytes[w.offset + 1]);
        } else {
            // Outer pair, then inner pair: 1 2 3 4 becomes 4 2 3 1 and then 4 3 2 1.
            std::swap(bytes[w.offset], bytes[w.offset + 3]);
            std::swap(bytes[w.offset + 1], bytes[w.offset + 2]);
        }
    }
    return bytes;
}

template<typename Record>
std::array<std::uint8_t, sizeof(Record)> bytesOf(const Record& record)
{
    std::array<std::uint8_t, sizeof(Record)> bytes;
    // Copies the whole record, padding included, so a stray write between the fields is noticed
    // too.
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// Record can't be deduced from the array sizes, so callers name it. The assertion leaves only this
// helper at the first differing byte; the calling test goes on.
template<typename Record>
void expectSameBytes(const std::array<std::uint8_t, sizeof(Record)>& actual,
    const std::array<std::uint8_t, sizeof(Record)>& expected)
{
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(actual[i], expected[i]) << "byte " << i;
}

class LittleEndianHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests may assume that host
        // and file order differ.
        if constexpr (std::endian::native == std::endian::big)
            GTEST_SKIP() << "the swaps are no-ops on a big-endian host";
    }
};

using QSXDataSwapTest = LittleEndianHost;

TEST_F(QSXDataSwapTest, SwapsExactlyTheListedWordsAndIsItsOwnInverse)
{
    const auto original = pattern<QSXData>();
    const auto expected = reversedWords(original, dataWords());
    QSXData data;
    std::memcpy(&data, original.data(), sizeof data);

    // After one swap the listed words must be reversed and all other bytes unchanged; the second
    // swap must then restore the original exactly.
    QSXDataSwapHostToBig(&data);
    expectSameBytes<QSXData>(bytesOf(data), expected);
    QSXDataSwapBigToHost(&data);
    expectSameBytes<QSXData>(bytesOf(data), original);
}

TEST_F(QSXDataSwapTest, ScheduleSwapCoversEverySlotWhateverTheCount)
{
    // The pattern also fills the count with an arbitrary value, so the swap can't pass by relying
    // on it.
    auto original = pattern<QSXSchedule>();
    const auto expected = reversedWords(original, scheduleWords());
    QSXSchedule schedule;
    std::memcpy(&schedule, original.data(), sizeof schedule);

    QSXScheduleSwapHostToBig(&schedule);
    expectSameBytes<QSXSchedule>(bytesOf(schedule), expected);
    QSXScheduleSwapBigToHost(&schedule);
    expectSameBytes<QSXSchedule>(bytesOf(schedule), original);

    // With no schedule in use the last slot is still converted.
    QSXSchedule sparse {};
    sparse.numberOfSchedules = 0;
    // On this host 0x0105 lies in memory as 05 01 and 0x0080 as 80 00; the checks below expect 01
    // 05 and 00 80.
    sparse.schedules[9].warningMinutes = 0x0105;
    sparse.schedules[9].dayOfWeek = 0x0080;
    QSXScheduleSwapHostToBig(&sparse);
    const auto bytes = bytesOf(sparse);
    const std::size_t slot9 = 8 + 576 * 9;
    EXPECT_EQ(bytes[slot9], 0x01);
    EXPECT_EQ(bytes[slot9 + 1], 0x05);
    EXPECT_EQ(bytes[slot9 + 2], 0x00);
    EXPECT_EQ(bytes[slot9 + 3], 0x80);
}

TEST_F(QSXDataSwapTest, FileFormOfSelectedFields)
{
    QSXData data {};
    data.inMaintenanceMode = 1; // host order on disk
    data.bootHow = 1;
    data.userKeepvault[31].sizeInMB = 0x01020304; // last slot
    data.userKeepvault[5].sizeInMB = 0;           // a free slot
    data.version = kQSXDataVersion;

    QSXDataSwapHostToBig(&data);
    const auto bytes = bytesOf(data);
    // The value 1 still has its low byte first, which shows that the swap left this field alone.
    EXPECT_EQ(bytes[634], 0x01);
    EXPECT_EQ(bytes[635], 0x00);
    EXPECT_EQ((std::array<std::uint8_t, 4> { bytes[672], bytes[673], bytes[674], bytes[675] }),
        (std::array<std::uint8_t, 4> { 0, 0, 0, 1 }));
    // Slot 31 is at 2720 + 36 * 31 = 3836, and 0x01020304 must read there from its high byte down.
    EXPECT_EQ((std::array<std::uint8_t, 4> { bytes[3836], bytes[3837], bytes[3838], bytes[3839] }),
        (std::array<std::uint8_t, 4> { 1, 2, 3, 4 }));
    // Zero is the same in either order, so a free slot still reads as free after the swap.
    EXPECT_EQ(data.userKeepvault[5].sizeInMB, 0u);
    EXPECT_EQ(bytes[0], 0x00);
    // The version is a 2-byte word at offset 0, so in file order its value 12 sits in the second
    // byte.
    EXPECT_EQ(bytes[1], 12);
}

} // namespace
