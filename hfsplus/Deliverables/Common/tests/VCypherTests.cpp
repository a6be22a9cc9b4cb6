// The data file's keystream against vectors computed outside C++ (golden/vcypher.py), and the two
// records as they stand in the file: wrapped to big-endian words, then scrambled.
#include "QSXData.h"
#include "VCypher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each line that is neither empty nor begun with # holds a name, a decimal byte count and the
// bytes in hex, parted by blanks. A file that cannot be opened gives an empty map; the failure
// then comes from vector(), for the name asked. A name that stands twice keeps its later bytes.
std::map<std::string, Bytes> loadVectors()
{
    std::map<std::string, Bytes> vectors;
    std::ifstream in(QSX_VCYPHER_VECTORS);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, hex;
        std::size_t length = 0;
        fields >> name >> length >> hex;
        // Two digits make a byte: "bbe2" gives 0xbb at i = 0 and 0xe2 at i = 2. An odd last digit
        // is dropped and left to the length check. An empty string gives no bytes, without the
        // wrap that size() - 1 would have there.
        Bytes bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(bytes.size(), length) << name;
        vectors[name] = bytes;
    }
    return vectors;
}

// The file is read once, on the first call, so a wrong length in it is reported by the test that
// asks first and not again by later ones.
const std::map<std::string, Bytes>& vectors()
{
    static const std::map<std::string, Bytes> loaded = loadVectors();
    return loaded;
}

// A missing name fails the test but does not stop it: the caller gets an empty vector and has to
// check the size before it indexes or takes a range.
const Bytes& vector(const std::string& name)
{
    auto found = vectors().find(name);
    if (found == vectors().end())
        ADD_FAILURE() << "no vector " << name << " in " << QSX_VCYPHER_VECTORS;
    static const Bytes none;
    return found == vectors().end() ? none : found->second;
}

template<typename Record>
Bytes bytesOf(const Record& record)
{
    Bytes bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// ASSERT leaves only this helper, so the caller runs on after a mismatch. The size check comes
// first to keep the loop inside both buffers, and the stop at the first difference reports one
// index instead of thousands.
void expectSameBytes(const Bytes& actual, const Bytes& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(actual[i], expected[i]) << "byte " << i;
}

// No terminator is written and no room is checked, so the field must be zeroed before and at least
// as long as the name.
void copyName(char* field, const char* name) { std::memcpy(field, name, std::strlen(name)); }

// The same record vcypher.py builds byte by byte, built here through the struct's fields.
QSXData sampleData()
{
    QSXData d {};
    d.version = kQSXDataVersion;
    d.pad0 = 0xA55A;
    copyName(d.aBuffer, "abcde");
    d.maintenance.start = 1700000000;
    d.maintenance.end = 1700007200;
    // Two unlike bytes show a missing swap: 0x0102 swapped is 0x0201, where 0 would look the same
    // either way.
    d.maintenance.reserved = 0x0102;
    d.maintenance.dayOfWeek = 0x0004;
    d.maintenance.startHour = 2;
    d.maintenance.startMinute = 30;
    d.maintenance.endHour = 4;
    d.maintenance.endMinute = 45;
    d.users[0].isAdmin = 1;
    for (int i = 0; i < 16; ++i)
        d.users[0].uuid[i] = static_cast<std::uint8_t>(i + 1);
    copyName(d.users[0].name, "ada");
    std::memcpy(d.users[0].password.type, kPBKDF2HashType, 4);
    d.ardInfoField = 3;
    d.inMaintenanceMode = 1;
    d.hideThawedIcon = 1;
    d.unused = 0x11223344;
    d.reserved660 = 0xCAFEF00D;
    d.bootHow = 1;
    d.howManyTimes = 3;
    d.policyInUse = 1;
    d.reserved680 = 0x01020304;
    d.reserved684 = 0x05060708;
    d.scriptHasRun = 1;
    d.sizeOfUserKV = 2048;
    d.globalKVSize = 4096;
    d.logSpaceSize = 77;
    d.numberOfUsers = 1;
    d.invalidVolumes = 1;
    d.sex = 0x89ABCDEF;
    copyName(d.volume[0].apple_name, "Macintosh HD");
    copyName(d.volume[0].bsd_name, "disk0s2");
    d.volume[0].pdb_drive = 1;
    d.volume[0].pdb_volume = 1;
    d.volume[0].isFrozen = 1;
    for (int i = 0; i < 16; ++i)
        d.volume[0].uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
    d.hasGlbKeepvault = 1;
    copyName(d.userKeepvault[0].name, "ada");
    d.userKeepvault[0].sizeInMB = 500;
    // With entries 1 to 30 left zero, a value at index 31 shows whether the word swap goes on
    // through the table or ends at the used entries.
    d.userKeepvault[31].sizeInMB = 0x00010203;
    return d;
}

QSXSchedule sampleSchedule()
{
    QSXSchedule s {};
    s.version = kQSXDataVersion;
    s.reserved0 = 0x0BAD;
    s.numberOfSchedules = 2;
    const struct {
        std::uint16_t warning, days;
        const char* name;
    } items[] = { { 15, 0x0004, "nightly" }, { 999, 0x00FE, "weekend" } };
    for (int i = 0; i < 2; ++i) {
        QSXScheduleItem& item = s.schedules[i];
        item.warningMinutes = items[i].warning;
        item.dayOfWeek = items[i].days;
        item.startHour = 2;
        item.startMinute = 30;
        item.endHour = 4;
        item.endMinute = 45;
        item.active = 1;
        item.onceOnly = static_cast<std::uint8_t>(i);
        std::memset(item.uuid, 0x40 + i, sizeof item.uuid);
        copyName(item.name, items[i].name);
        copyName(item.message, "hello");
        copyName(item.scriptName, "run.sh");
    }
    // The count above says 2, yet index 9 holds a value, so the vector also fixes what becomes of
    // entries past the count.
    s.schedules[9].warningMinutes = 0x0102;
    return s;
}

class VCypherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if constexpr (std::endian::native == std::endian::big)
            GTEST_SKIP() << "the vectors hold the host-order fields of a little-endian host";
    }
};

TEST_F(VCypherTest, KeystreamMatchesTheIndependentVectors)
{
    const Bytes& key = vector("key");
    ASSERT_EQ(key.size(), 1200u);
    const Bytes first = { 0xbb, 0xe2, 0xe6, 0x53, 0xfa, 0x8a, 0x0a, 0x6f };
    EXPECT_TRUE(std::equal(first.begin(), first.end(), key.begin()));

    // The three ways to draw the stream give the same bytes.
    VCypher steps;
    Bytes stepped;
    for (std::size_t i = 0; i < key.size(); ++i)
        stepped.push_back(static_cast<std::uint8_t>(steps.Random16Basic() & 0xFF));
    expectSameBytes(stepped, key);

    Bytes inPlace(key.size(), 0);
    VCypher().CypherBuf(inPlace.data(), inPlace.size());
    expectSameBytes(inPlace, key);

    const Bytes zeros(key.size(), 0);
    VCypher over(zeros.data(), zeros.size());
    ASSERT_NE(over.buffer, nullptr);
    expectSameBytes(Bytes(over.buffer, over.buffer + key.size()), key);
    // The buffer is the caller's to free. The comparison above works on a copy and cannot end this
    // test early, so the delete is reached on a mismatch too.
    delete[] over.buffer;

    // Reset starts the stream again from the seed, wherever it stood.
    steps.Reset();
    EXPECT_EQ(steps.state, VCypher::kSeed);
    EXPECT_EQ(steps.Random16Basic() & 0xFF, key[0]);
}

TEST_F(VCypherTest, RecordsStandInTheFileAsTheIndependentVectors)
{
    QSXData data = sampleData();
    // Swap first, scramble second: the other order would swap scrambled bytes and move the
    // stream's bytes out of place.
    QSXDataSwapHostToBig(&data);
    Bytes dataFile = bytesOf(data);
    VCypher().CypherBuf(dataFile.data(), dataFile.size());
    expectSameBytes(dataFile, vector("data"));

    QSXSchedule schedule = sampleSchedule();
    QSXScheduleSwapHostToBig(&schedule);
    Bytes scheduleFile = bytesOf(schedule);
    VCypher().CypherBuf(scheduleFile.data(), scheduleFile.size());
    expectSameBytes(scheduleFile, vector("schedule"));

    // Reading the file back (unscramble, unwrap) restores the records field for field.
    Bytes readBack = vector("data");
    ASSERT_EQ(readBack.size(), sizeof(QSXData));
    VCypher().CypherBuf(readBack.data(), readBack.size());
    QSXData loaded;
    std::memcpy(&loaded, readBack.data(), sizeof loaded);
    QSXDataSwapBigToHost(&loaded);
    // Compared with a new sample, as data was swapped in place above.
    expectSameBytes(bytesOf(loaded), bytesOf(sampleData()));
}

TEST_F(VCypherTest, ScramblingTwiceRestoresAndBothSectionsStartAlike)
{
    Bytes block(4096, 0);
    VCypher().CypherBuf(block.data(), block.size());
    // Without this check a cipher that changes nothing would pass the one after it.
    EXPECT_NE(block, Bytes(4096, 0));
    VCypher().CypherBuf(block.data(), block.size());
    EXPECT_EQ(block, Bytes(4096, 0));

    // Each section starts its own pass from the seed: equal plain bytes at equal positions scramble alike.
    const Bytes& data = vector("data");
    const Bytes& schedule = vector("schedule");
    ASSERT_EQ(data.size(), 4096u);
    ASSERT_EQ(schedule.size(), 8192u);
    EXPECT_EQ(data[0], schedule[0]); // version 12 in both
    EXPECT_EQ(data[1], schedule[1]);
    Bytes dataZeros(4096, 0), scheduleZeros(8192, 0);
    VCypher().CypherBuf(dataZeros.data(), dataZeros.size());
    VCypher().CypherBuf(scheduleZeros.data(), scheduleZeros.size());
    // std::equal takes its length from the first range: 4096 bytes are compared, the first half of
    // the 8192.
    EXPECT_TRUE(std::equal(dataZeros.begin(), dataZeros.end(), scheduleZeros.begin()));
}

TEST_F(VCypherTest, CypherWithoutSourceOrBufferDoesNothing)
{
    VCypher none;
    none.Cypher(reinterpret_cast<const std::uint8_t*>("abc"), 3); // no buffer: no state change
    EXPECT_EQ(none.state, VCypher::kSeed);

    const std::uint8_t src[4] = { 1, 2, 3, 4 };
    VCypher over(src, sizeof src);
    ASSERT_NE(over.buffer, nullptr);
    const Bytes scrambled(over.buffer, over.buffer + 4);
    // The constructor has already drawn from the stream, so the two calls below are held against
    // this state and not against the seed.
    const std::int16_t state = over.state;
    over.Cypher(nullptr, 4);
    over.Cypher(src, 0);
    EXPECT_EQ(over.state, state);
    EXPECT_EQ(Bytes(over.buffer, over.buffer + 4), scrambled);
    delete[] over.buffer;
}

} // namespace
