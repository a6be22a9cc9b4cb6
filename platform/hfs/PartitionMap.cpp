// GUID partition tables and Apple partition maps, written and read over a BlockDevice in whole
// 512-byte sectors.
#include "platform/hfs/PartitionMap.h"

#include "platform/core/Errors.h"
#include "platform/core/Uuid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace qsx::hfs {

namespace {

// Lays out partitions on a device and writes them as a GUID table or an Apple map, or finds and
// checks such a map on a device. Both writers place the partitions with the same routine, build
// their tables in memory, and write only after every entry has been accepted. Reading tries the
// primary GUID table, then its backup at the last sector, then the Apple map; a damaged or absent
// copy yields an empty optional, which moves the search on, while a failed device read ends it
// with an error. Any map found must pass an overlap check before it is returned.
constexpr std::uint64_t kAlignment = 4096;
constexpr std::uint32_t kGptEntryCount = 128;
constexpr std::uint32_t kGptEntrySize = 128;
constexpr std::uint64_t kGptEntrySectors = kGptEntryCount * kGptEntrySize / kSectorSize; // 32
// The part of the header sector that is in use and covered by its checksum; the rest stays zero.
constexpr std::uint32_t kGptHeaderSize = 92;
// 36 units of two bytes, from offset 56, fill an entry exactly to its 128 bytes.
constexpr std::size_t kGptNameUnits = 36;
// Entry arrays larger than this are not believed, whatever a header claims.
constexpr std::uint64_t kGptMaxEntryBytes = 1 << 20;
// The map reserves blocks 1-63, as Mac disks do, so the first partition starts 4096-aligned.
constexpr std::uint32_t kApmMapBlocks = 63;
// The field's full width; the writer keeps the last byte as a terminating zero.
constexpr std::size_t kApmNameBytes = 32;

using Sector = std::array<std::uint8_t, kSectorSize>;

ErrorObject invalid(const std::string& why) { return posixError(DarwinErrno::kEINVAL, "partition map: " + why); }
ErrorObject notFound(const std::string& why) { return posixError(DarwinErrno::kENOENT, "partition map: " + why); }

// ---- Byte order --------------------------------------------------------------------------------

std::uint64_t getLE(const std::uint8_t* p, int bytes)
{
    // Starts from the last byte, the most significant one: 34 12 gives 0x1234. At most eight bytes
    // fit the result.
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
void putLE(std::uint8_t* p, std::uint64_t v, int bytes)
{
    // Bits of the value above the given width are dropped silently, so callers must make sure that
    // it fits.
    for (int i = 0; i < bytes; ++i, v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBE(const std::uint8_t* p, int bytes)
{
    // The first byte is the most significant: 12 34 gives 0x1234.
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}
void putBE(std::uint8_t* p, std::uint64_t v, int bytes)
{
    // Fills the field from its end, because the low byte is split off first.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}

// ---- CRC-32 (the IEEE polynomial, reflected, as the GPT defines it) -----------------------------

const std::array<std::uint32_t, 256>& crcTable()
{
    // Built on the first call; the language makes this initialization happen once even with
    // several threads.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight steps, one for each bit of the index, let crc32() take a whole byte at a time.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
{
    const auto& table = crcTable();
    // Starting from all ones makes leading zero bytes count, and the result is inverted at the
    // end. The text "123456789" gives 0xCBF43926.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ---- GUIDs: the first three fields little-endian on disk, the last eight bytes as written -------

void putGuid(std::uint8_t* p, const Uuid& uuid)
{
    // Reading big-endian and writing little-endian reverses the bytes of each field: a GUID that
    // begins 00112233-4455-6677 is stored as 33 22 11 00 55 44 77 66.
    const auto& b = uuid.bytes();
    putLE(p, getBE(b.data(), 4), 4);
    putLE(p + 4, getBE(b.data() + 4, 2), 2);
    putLE(p + 6, getBE(b.data() + 6, 2), 2);
    std::memcpy(p + 8, b.data() + 8, 8);
}

Uuid getGuid(const std::uint8_t* p)
{
    // The exact inverse of putGuid(), so a GUID survives being written and read back.
    Uuid::Bytes b {};
    putBE(b.data(), getLE(p, 4), 4);
    putBE(b.data() + 4, getLE(p + 4, 2), 2);
    putBE(b.data() + 6, getLE(p + 6, 2), 2);
    std::memcpy(b.data() + 8, p + 8, 8);
    return Uuid(b);
}

// ---- UTF-8 <-> UTF-16 for GPT names ------------------------------------------------------------

std::optional<std::vector<std::uint16_t>> utf16FromUtf8(const std::string& text)
{
    // Strict decoding: any malformed sequence rejects the whole text, so a bad name is refused
    // instead of being stored altered.
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        std::uint32_t cp = 0;
        int extra = 0;
        // The lead byte tells how many continuation bytes follow and holds the top bits of the
        // code point. A stray continuation byte matches none of the patterns.
        if (c < 0x80)
            cp = c;
        else if ((c & 0xE0) == 0xC0)
            cp = c & 0x1F, extra = 1;
        else if ((c & 0xF0) == 0xE0)
            cp = c & 0x0F, extra = 2;
        else if ((c & 0xF8) == 0xF0)
            cp = c & 0x07, extra = 3;
        else
            return std::nullopt;
        // The last byte of the sequence must exist before the loop reads it. A text that ends
        // after E2 82 fails here, since E2 calls for two more bytes.
        if (i + extra >= text.size())
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<std::uint8_t>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length. C0 80 decodes to 0, which is below 0x80,
        // so this overlong form is refused, as are surrogates and values past U+10FFFF.
        static constexpr std::uint32_t kMinimum[] = { 0, 0x80, 0x800, 0x10000 };
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00.
            // Such a character counts as two units against the name limit.
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
        i += 1 + extra;
    }
    return units;
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    // Expects a code point that is no surrogate, as its caller ensures. U+20AC takes the
    // three-byte branch and becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unpaired surrogates, which other tools may have written, become U+FFFD rather than bad UTF-8.
std::string utf8FromUtf16(const std::uint16_t* units, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t u = units[i];
        // The name ends at the first zero unit, or at the field's end when it fills all of it.
        if (u == 0)
            break;
        // A pair is joined only if its second half lies within the field, so a high surrogate in
        // the last unit is treated as unpaired.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 becomes U+1F600 again, and the step after it skips the low half.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// ---- Layout shared by both schemes --------------------------------------------------------------

struct Placed {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Rounds up to a multiple of a: with 4096, the first usable byte of a GUID table, 34 * 512 =
// 17408, becomes 20480, while 32768 stays.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Places the partitions one after the other in [firstByte, endByte), each starting 4096-aligned.
Result<std::vector<Placed>> place(const std::vector<PartitionSpec>& specs, std::uint64_t firstByte, std::uint64_t endByte)
{
    // The result has one element for each spec, in the same order; the writers rely on this to
    // index both lists together.
    std::vector<Placed> placed;
    std::uint64_t next = firstByte;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::uint64_t start = alignUp(next, kAlignment);
        // This check also keeps the subtractions below from wrapping, since start is then less
        // than endByte.
        if (start >= endByte)
            return invalid("partition " + std::to_string(i + 1) + " starts beyond the end of the device");
        // A size of zero takes all that is left, so it suits the last partition: fewer than 4096
        // bytes remain after it.
        std::uint64_t size = specs[i].size;
        if (size == 0)
            size = (endByte - start) / kAlignment * kAlignment; // the rest, in whole 4096-byte units
        if (size == 0)
            return invalid("no room is left for partition " + std::to_string(i + 1));
        // Tables count in sectors, so a partial one could not be recorded. A size that is no
        // multiple of 4096 is allowed; the next partition then starts after a gap.
        if (size % kSectorSize != 0)
            return invalid("the size of partition " + std::to_string(i + 1) + " is not a whole number of sectors");
        if (size > endByte - start)
            return invalid("partition " + std::to_string(i + 1) + " does not fit the device");
        placed.push_back({ start, size });
        next = start + size;
    }
    return placed;
}

Result<void> writeSectors(BlockDevice& device, std::uint64_t lba, const std::vector<std::uint8_t>& bytes)
{
    // The bytes must be a whole number of sectors, as the tables built here are.
    return device.write(lba * kSectorSize, bytes.data(), bytes.size());
}

Result<std::vector<std::uint8_t>> readSectors(BlockDevice& device, std::uint64_t lba, std::uint64_t count)
{
    // The buffer is allocated before the device checks the range, so callers bound the count
    // first.
    std::vector<std::uint8_t> bytes(count * kSectorSize);
    QSX_TRY(device.read(lba * kSectorSize, bytes.data(), bytes.size()));
    return bytes;
}

// ---- GPT ----------------------------------------------------------------------------------------

std::vector<std::uint8_t> gptHeader(const Uuid& disk, std::uint64_t myLba, std::uint64_t alternateLba,
    std::uint64_t entriesLba, std::uint64_t lastLba, std::uint32_t entriesCrc)
{
    std::vector<std::uint8_t> h(kSectorSize, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    putLE(h.data() + 8, 0x00010000, 4);
    putLE(h.data() + 12, kGptHeaderSize, 4);
    // The two copies differ in where they lie, where the other one is, and where their entries
    // start; each therefore has its own checksum.
    putLE(h.data() + 24, myLba, 8);
    putLE(h.data() + 32, alternateLba, 8);
    putLE(h.data() + 40, 2 + kGptEntrySectors, 8);        // first usable LBA (34)
    // The backup's 32 entry sectors and its header occupy the end. With 2048 sectors the last LBA
    // is 2047 and the last usable one is 2014.
    putLE(h.data() + 48, lastLba - kGptEntrySectors - 1, 8); // last usable LBA
    putGuid(h.data() + 56, disk);
    putLE(h.data() + 72, entriesLba, 8);
    putLE(h.data() + 80, kGptEntryCount, 4);
    putLE(h.data() + 84, kGptEntrySize, 4);
    putLE(h.data() + 88, entriesCrc, 4);
    // The checksum is computed while its own field is still zero, so this must stay the last
    // change to the header.
    putLE(h.data() + 16, crc32(h.data(), kGptHeaderSize), 4);
    return h;
}

Result<PartitionMap> writeGpt(BlockDevice& device, const std::vector<PartitionSpec>& specs)
{
    const std::uint64_t sectors = device.size() / kSectorSize;
    // MBR, header, entries, at least one usable sector, entries, header.
    if (sectors < 2 * (1 + kGptEntrySectors) + 2)
        return invalid("the device is too small for a GUID partition table");
    if (specs.size() > kGptEntryCount)
        return invalid("more partitions than a GUID partition table holds");
    const std::uint64_t lastLba = sectors - 1;
    const std::uint64_t firstUsable = 2 + kGptEntrySectors;
    const std::uint64_t lastUsable = lastLba - kGptEntrySectors - 1;

    // The end is exclusive, hence the sector after the last usable one.
    QSX_TRY_ASSIGN(auto placed, place(specs, firstUsable * kSectorSize, (lastUsable + 1) * kSectorSize));

    PartitionMap map;
    map.scheme = PartitionScheme::GPT;
    const Uuid disk = Uuid::generate();
    map.diskUuid = disk.string();

    // Unused entries stay zero, and a null type GUID is what marks an entry as unused for the
    // reader.
    std::vector<std::uint8_t> entries(kGptEntryCount * kGptEntrySize, 0);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& spec = specs[i];
        const std::string where = "partition " + std::to_string(i + 1);
        auto type = Uuid::parse(spec.type);
        // A null type is refused because the entry would read back as unused.
        if (!type || type->isNull())
            return invalid(where + " has no valid type GUID");
        // An empty string asks for a new GUID; one that is given must parse and must not be null.
        std::optional<Uuid> unique = spec.uuid.empty() ? Uuid::generate() : Uuid::parse(spec.uuid);
        if (!unique || unique->isNull())
            return invalid(where + " has an invalid unique GUID");
        auto name = utf16FromUtf8(spec.name);
        if (!name || name->size() > kGptNameUnits)
            return invalid(where + "'s name is not UTF-8 of at most 36 UTF-16 units");

        std::uint8_t* e = entries.data() + i * kGptEntrySize;
        putGuid(e, *type);
        putGuid(e + 16, *unique);
        const std::uint64_t first = placed[i].offset / kSectorSize;
        putLE(e + 32, first, 8);
        // The last LBA is inclusive: a partition of 4096 bytes at 20480 covers LBA 40 to 47.
        putLE(e + 40, first + placed[i].size / kSectorSize - 1, 8);
        // The rest of the field is already zero and ends the name; a name of 36 units has no
        // terminator.
        for (std::size_t k = 0; k < name->size(); ++k)
            putLE(e + 56 + 2 * k, (*name)[k], 2);

        map.partitions.push_back({ static_cast<std::uint32_t>(i + 1), placed[i].offset, placed[i].size,
            type->string(), unique->string(), spec.name });
    }
    // Covers the whole array, unused entries included. Both copies hold the same array and so
    // share this value.
    const std::uint32_t entriesCrc = crc32(entries.data(), entries.size());

    std::vector<std::uint8_t> mbr(kSectorSize, 0);
    // The first of the MBR's four partition entries. It claims the disk for tools that know only
    // the MBR, so that they do not take it for empty.
    std::uint8_t* pe = mbr.data() + 446;
    pe[1] = 0x00, pe[2] = 0x02, pe[3] = 0x00; // CHS of LBA 1
    pe[4] = 0xEE;                             // protective
    pe[5] = pe[6] = pe[7] = 0xFF;
    putLE(pe + 8, 1, 4);
    // The field has 32 bits, so a larger disk is recorded with the highest value.
    putLE(pe + 12, std::min<std::uint64_t>(lastLba, 0xFFFFFFFFu), 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    // The backup first, so that a write that stops half-way leaves one whole copy or the old table.
    const std::uint64_t backupEntriesLba = lastLba - kGptEntrySectors;
    // In each copy the entries are written before the header that vouches for them.
    QSX_TRY(writeSectors(device, backupEntriesLba, entries));
    QSX_TRY(writeSectors(device, lastLba, gptHeader(disk, lastLba, 1, backupEntriesLba, lastLba, entriesCrc)));
    QSX_TRY(writeSectors(device, 2, entries));
    QSX_TRY(writeSectors(device, 1, gptHeader(disk, 1, lastLba, 2, lastLba, entriesCrc)));
    QSX_TRY(writeSectors(device, 0, mbr));
    QSX_TRY(device.flush());
    return map;
}

// One copy of the table: its header at `headerLba`. nullopt when that copy is damaged or absent.
Result<std::optional<PartitionMap>> readGptCopy(BlockDevice& device, std::uint64_t headerLba)
{
    const std::uint64_t sectors = device.size() / kSectorSize;
    QSX_TRY_ASSIGN(auto headerBytes, readSectors(device, headerLba, 1));
    std::uint8_t* h = headerBytes.data();
    if (std::memcmp(h, "EFI PART", 8) != 0)
        return std::optional<PartitionMap> {};
    // The claimed size is bounded before it is used: the checksum below must stay within the one
    // sector read and must cover every field used here.
    const auto headerSize = static_cast<std::uint32_t>(getLE(h + 12, 4));
    if (headerSize < kGptHeaderSize || headerSize > kSectorSize)
        return std::optional<PartitionMap> {};
    const auto headerCrc = static_cast<std::uint32_t>(getLE(h + 16, 4));
    // The stored checksum is saved first, then its field is cleared, because it was computed over
    // zeros there.
    putLE(h + 16, 0, 4);
    // A header also names its own LBA, so a valid one that was copied to another place is refused.
    if (crc32(h, headerSize) != headerCrc || getLE(h + 24, 8) != headerLba)
        return std::optional<PartitionMap> {};

    const std::uint64_t firstUsable = getLE(h + 40, 8);
    const std::uint64_t lastUsable = getLE(h + 48, 8);
    const std::uint64_t entriesLba = getLE(h + 72, 8);
    const std::uint64_t count = getLE(h + 80, 4);
    const std::uint64_t entrySize = getLE(h + 84, 4);
    const auto entriesCrc = static_cast<std::uint32_t>(getLE(h + 88, 4));
    // Both factors come from 32-bit fields, so the product cannot overflow 64 bits.
    const std::uint64_t entryBytes = count * entrySize;
    // Larger entries than 128 bytes are accepted and stepped over by their stated size; smaller
    // ones would not hold the fields read below.
    if (entrySize < kGptEntrySize || entrySize % 8 != 0 || entryBytes > kGptMaxEntryBytes
        || lastUsable >= sectors || firstUsable > lastUsable)
        return std::optional<PartitionMap> {};
    const std::uint64_t entrySectors = (entryBytes + kSectorSize - 1) / kSectorSize;
    // Compares with the sectors that remain instead of adding, so a huge LBA cannot wrap past the
    // check.
    if (entriesLba == 0 || entriesLba >= sectors || entrySectors > sectors - entriesLba)
        return std::optional<PartitionMap> {};

    QSX_TRY_ASSIGN(auto entries, readSectors(device, entriesLba, entrySectors));
    // Only the entries' own bytes count, without the padding up to a whole sector.
    if (crc32(entries.data(), entryBytes) != entriesCrc)
        return std::optional<PartitionMap> {};

    PartitionMap map;
    map.scheme = PartitionScheme::GPT;
    map.diskUuid = getGuid(h + 56).string();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + i * entrySize;
        const Uuid type = getGuid(e);
        // Unused slots are skipped but still counted, so a partition's index is its slot number
        // plus one and gaps are kept.
        if (type.isNull())
            continue;
        const std::uint64_t first = getLE(e + 32, 8);
        const std::uint64_t last = getLE(e + 40, 8);
        // A table whose partitions leave the usable area describes some other device: not ours to use.
        if (first < firstUsable || last < first || last > lastUsable)
            return std::optional<PartitionMap> {};
        std::uint16_t name[kGptNameUnits];
        for (std::size_t k = 0; k < kGptNameUnits; ++k)
            name[k] = static_cast<std::uint16_t>(getLE(e + 56 + 2 * k, 2));
        // Both LBAs are inclusive, hence the plus one: 40 to 47 are 8 sectors, or 4096 bytes.
        map.partitions.push_back({ static_cast<std::uint32_t>(i + 1), first * kSectorSize, (last - first + 1) * kSectorSize,
            type.string(), getGuid(e + 16).string(), utf8FromUtf16(name, kGptNameUnits) });
    }
    return std::optional<PartitionMap>(std::move(map));
}

// ---- APM ----------------------------------------------------------------------------------------

Result<void> putApmString(std::uint8_t* field, const std::string& text, const std::string& what)
{
    // At most 31 bytes, so that a zero remains at the end; the field must already be zeroed. A
    // zero inside the text would cut it short when read back.
    if (text.size() >= kApmNameBytes || text.find('\0') != std::string::npos)
        return invalid(what + " is longer than 31 bytes");
    std::memcpy(field, text.data(), text.size());
    return {};
}

std::string getApmString(const std::uint8_t* field)
{
    std::size_t n = 0;
    // The width is tested first, so a field without a terminator gives 32 bytes and is not read
    // past its end.
    while (n < kApmNameBytes && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

Result<PartitionMap> writeApm(BlockDevice& device, const std::vector<PartitionSpec>& specs)
{
    const std::uint64_t blocks = device.size() / kSectorSize;
    // Starts and lengths are stored in 32-bit fields, which limits the device to 0xFFFFFFFF
    // blocks.
    if (blocks > 0xFFFFFFFFu)
        return invalid("the device is too large for an Apple partition map");
    if (blocks <= 1 + kApmMapBlocks)
        return invalid("the device is too small for an Apple partition map");
    // One entry describes the map itself, which leaves 62 for the partitions.
    if (specs.size() + 1 > kApmMapBlocks)
        return invalid("more partitions than the map's blocks hold");
    QSX_TRY_ASSIGN(auto placed, place(specs, (1 + kApmMapBlocks) * kSectorSize, blocks * kSectorSize));

    const auto entryCount = static_cast<std::uint32_t>(specs.size() + 1);
    // Block 0 and the 63 map blocks are built as one buffer, so entry n lies n sectors from its
    // start.
    std::vector<std::uint8_t> map((1 + kApmMapBlocks) * kSectorSize, 0);

    std::uint8_t* ddm = map.data();
    putBE(ddm, 0x4552, 2); // 'ER'
    putBE(ddm + 2, kSectorSize, 2);
    putBE(ddm + 4, blocks, 4);

    PartitionMap result;
    result.scheme = PartitionScheme::APM;
    // Fills one map block. Every entry repeats the total count, so the count has to be settled
    // before the first call.
    auto entry = [&](std::uint32_t index, std::uint64_t start, std::uint64_t count, const std::string& name,
                     const std::string& type) -> Result<void> {
        std::uint8_t* pm = map.data() + index * kSectorSize;
        putBE(pm, 0x504D, 2); // 'PM'
        putBE(pm + 4, entryCount, 4);
        putBE(pm + 8, start, 4);
        putBE(pm + 12, count, 4);
        QSX_TRY(putApmString(pm + 16, name, "partition " + std::to_string(index) + "'s name"));
        QSX_TRY(putApmString(pm + 48, type, "partition " + std::to_string(index) + "'s type"));
        putBE(pm + 84, count, 4); // pmDataCnt: all of it is data
        putBE(pm + 88, 0x33, 4);  // valid, allocated, readable, writable
        return {};
    };
    QSX_TRY(entry(1, 1, kApmMapBlocks, "Apple", kApmMapType));
    result.partitions.push_back({ 1, kSectorSize, kApmMapBlocks * kSectorSize, kApmMapType, "", "Apple" });
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Index 1 is the map's own entry, so the first given partition is number 2 here, also in
        // error messages.
        const auto index = static_cast<std::uint32_t>(i + 2);
        if (specs[i].type.empty())
            return invalid("partition " + std::to_string(index) + " has no type");
        QSX_TRY(entry(index, placed[i].offset / kSectorSize, placed[i].size / kSectorSize, specs[i].name, specs[i].type));
        result.partitions.push_back({ index, placed[i].offset, placed[i].size, specs[i].type, "", specs[i].name });
    }

    // A GUID table left behind at the end of the device would be found before this map.
    std::vector<std::uint8_t> last(kSectorSize);
    // Read only after all entries have been accepted, so a refused spec erases nothing.
    QSX_TRY(device.read((blocks - 1) * kSectorSize, last.data(), last.size()));
    if (std::memcmp(last.data(), "EFI PART", 8) == 0) {
        std::vector<std::uint8_t> zero(kSectorSize, 0);
        QSX_TRY(writeSectors(device, blocks - 1, zero));
    }
    // The same write covers sector 1, where a primary GUID header would be, and replaces it with
    // the map's first entry.
    QSX_TRY(writeSectors(device, 0, map));
    QSX_TRY(device.flush());
    return result;
}

Result<std::optional<PartitionMap>> readApm(BlockDevice& device)
{
    const std::uint64_t blocks = device.size() / kSectorSize;
    if (blocks < 2)
        return std::optional<PartitionMap> {};
    QSX_TRY_ASSIGN(auto head, readSectors(device, 0, 2));
    const std::uint8_t* ddm = head.data();
    const std::uint8_t* first = head.data() + kSectorSize;
    // Only maps in 512-byte blocks are recognized; the first entry is looked for in the second
    // sector.
    if (getBE(ddm, 2) != 0x4552 || getBE(ddm + 2, 2) != kSectorSize || getBE(first, 2) != 0x504D)
        return std::optional<PartitionMap> {};
    // The first entry's count is used for the whole map; the counts in the others are not compared
    // with it.
    const std::uint64_t count = getBE(first + 4, 4);
    // The entries start at block 1, so a count below the number of blocks keeps the read inside
    // the device.
    if (count == 0 || count >= blocks)
        return std::optional<PartitionMap> {};
    QSX_TRY_ASSIGN(auto entries, readSectors(device, 1, count));

    PartitionMap map;
    map.scheme = PartitionScheme::APM;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* pm = entries.data() + i * kSectorSize;
        const std::uint64_t start = getBE(pm + 8, 4);
        const std::uint64_t length = getBE(pm + 12, 4);
        // One bad entry rejects the whole map. The sum of two 32-bit values cannot wrap in 64
        // bits.
        if (getBE(pm, 2) != 0x504D || start + length > blocks)
            return std::optional<PartitionMap> {};
        const std::string type = getApmString(pm + 48);
        // Free space, and entries that cover nothing, are not partitions anyone could use.
        if (type == kApmFreeType || length == 0)
            continue;
        map.partitions.push_back({ static_cast<std::uint32_t>(i + 1), start * kSectorSize, length * kSectorSize, type, "",
            getApmString(pm + 16) });
    }
    return std::optional<PartitionMap>(std::move(map));
}

// Partitions that share sectors would let a write to one corrupt the other: such a map is refused
// whole rather than published.
Result<PartitionMap> apart(PartitionMap map)
{
    // Sorts pointers, so the map keeps its own order. They stay valid because the partitions are
    // not changed while in use.
    std::vector<const Partition*> byOffset;
    for (const auto& p : map.partitions)
        byOffset.push_back(&p);
    std::sort(byOffset.begin(), byOffset.end(), [](const Partition* a, const Partition* b) { return a->offset < b->offset; });
    // In offset order it is enough to compare neighbours. Partitions that only touch are fine: one
    // of 4096 bytes at 32768 may be followed by one at 36864.
    for (std::size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->size)
            return invalid("partitions " + std::to_string(byOffset[i - 1]->index) + " and "
                + std::to_string(byOffset[i]->index) + " overlap");
    return map;
}

} // namespace

Result<PartitionMap> writePartitionMap(BlockDevice& device, PartitionScheme scheme, const std::vector<PartitionSpec>& partitions)
{
    // Every scheme other than GPT is written as an Apple map.
    return scheme == PartitionScheme::GPT ? writeGpt(device, partitions) : writeApm(device, partitions);
}

Result<PartitionMap> readPartitionMap(BlockDevice& device)
{
    const std::uint64_t sectors = device.size() / kSectorSize;
    // A GUID table needs at least the MBR and two headers at different sectors; smaller devices go
    // straight to the Apple map.
    if (sectors >= 3) {
        QSX_TRY_ASSIGN(auto primary, readGptCopy(device, 1));
        // An intact primary settles the matter: if its partitions overlap, that error is returned
        // and the backup is not tried.
        if (primary)
            return apart(std::move(*primary));
        QSX_TRY_ASSIGN(auto backup, readGptCopy(device, sectors - 1));
        if (backup)
            return apart(std::move(*backup));
    }
    QSX_TRY_ASSIGN(auto apm, readApm(device));
    if (apm)
        return apart(std::move(*apm));
    return notFound("the device holds no partition map");
}

} // namespace qsx::hfs
