/*
 * Backs a block device with a zero-filled byte vector, so tests can run whole volumes in memory
 * and then inspect or damage the same bytes directly. Reads and writes take a mutex and pass one
 * shared range check before copying, and successful writes are counted. The accessors and the
 * read-only switch take no lock, so they belong between transfers, not beside them on another
 * thread.
 */
#pragma once
// A device in memory for the volume tests, with the sector-alignment rule of the kernel's devices
// enforced, so that a transfer the real device would refuse fails here too.
#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace qsx::hfs::testing {

class MemoryDevice final : public BlockDevice {
public:
    explicit MemoryDevice(std::uint64_t size)
        : m_bytes(size, 0)
    {
    }
    std::uint64_t size() const override { return m_bytes.size(); }
    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        std::lock_guard lock(m_mutex);
        QSX_TRY(check(offset, length));
        std::memcpy(buffer, m_bytes.data() + offset, length);
        return {};
    }
    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        std::lock_guard lock(m_mutex);
        QSX_TRY(check(offset, length));
        if (m_readOnly)
            return posixError(DarwinErrno::kEROFS);
        std::memcpy(m_bytes.data() + offset, buffer, length);
        ++m_writes;
        return {};
    }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }
    std::size_t writes() const { return m_writes; }
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

private:
    Result<void> check(std::uint64_t offset, std::size_t length) const
    {
        if (offset % kSectorSize || length % kSectorSize)
            return posixError(DarwinErrno::kEINVAL, "transfer not sector-aligned");
        // Comparing the length with what is left avoids computing offset + length, which could
        // wrap. On a 1024-byte device, offset 512 with length 1024 fails because 512 bytes remain.
        if (offset > m_bytes.size() || length > m_bytes.size() - offset)
            return posixError(DarwinErrno::kEINVAL, "transfer outside the device");
        return {};
    }

    std::mutex m_mutex;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_writes = 0;
    bool m_readOnly = false;
};

} // namespace qsx::hfs::testing
