/*
 * Turns byte-range reads and writes into synchronous requests on a media. open() creates a client
 * object, opens the media in its name and hands both to the device, whose destructor closes the
 * media and drops the references. read() and write() both end in transfer(), which checks the
 * range, wraps the caller's buffer in a memory descriptor for one request and turns the IOReturn
 * into a POSIX error.
 */
#include "platform/kernel/iokit/IOMediaBlockDevice.h"

#include "platform/core/Errors.h"

namespace qsx::kernel {

Result<std::unique_ptr<IOMediaBlockDevice>> IOMediaBlockDevice::open(IOMedia* media, bool writable)
{
    if (!media)
        return posixError(DarwinErrno::kEINVAL, "no media");
    // The media knows its users by object: this device is one, through a service of its own.
    IOService* client = OSTypeAlloc(IOService);
    if (!client || !client->init()) {
        if (client)
            client->release();
        return posixError(DarwinErrno::kENOMEM, "no client for the media");
    }
    if (!media->open(client, 0, writable ? kIOStorageAccessReaderWriter : kIOStorageAccessReader)) {
        client->release();
        return posixError(DarwinErrno::kEBUSY, "the media refused to open");
    }
    auto device = std::make_unique<IOMediaBlockDevice>(media, client, writable);
    client->release(); // the device holds its own reference
    // The constructor leaves this false, so a device built directly over a caller's client does
    // not close the media when it is destroyed.
    device->m_opened = true;
    return device;
}

IOMediaBlockDevice::IOMediaBlockDevice(IOMedia* media, IOService* client, bool writable)
    : m_media(media)
    , m_client(client)
    , m_writable(writable)
{
    m_media->retain();
    if (m_client)
        m_client->retain();
}

IOMediaBlockDevice::~IOMediaBlockDevice()
{
    // Closing comes before the releases, as it needs both the media and the client that opened it.
    if (m_opened)
        m_media->close(m_client);
    if (m_client)
        m_client->release();
    m_media->release();
}

std::uint64_t IOMediaBlockDevice::size() const { return m_media->getSize(); }

Result<void> IOMediaBlockDevice::read(std::uint64_t offset, void* buffer, std::size_t length)
{
    return transfer(offset, buffer, length, false);
}

Result<void> IOMediaBlockDevice::write(std::uint64_t offset, const void* buffer, std::size_t length)
{
    if (!m_writable)
        return posixError(DarwinErrno::kEROFS, "the media is open for reading");
    return transfer(offset, const_cast<void*>(buffer), length, true);
}

Result<void> IOMediaBlockDevice::transfer(std::uint64_t offset, void* buffer, std::size_t length, bool isWrite)
{
    const std::uint64_t size = m_media->getSize();
    // Written as a subtraction because offset + length could wrap. With a size of 4096, offset
    // 3584 and length 1024 are refused, since only 512 bytes remain.
    if (offset > size || length > size - offset)
        return posixError(DarwinErrno::kEINVAL, "outside the media");
    const std::uint64_t block = m_media->getPreferredBlockSize();
    if (offset % block != 0 || length % block != 0)
        return posixError(DarwinErrno::kEINVAL, "not sector-aligned");
    // An empty transfer must end here: withAddress() returns null for length 0, which would be
    // reported as ENOMEM.
    if (length == 0)
        return {};
    IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer, length, isWrite ? kIODirectionOut : kIODirectionIn);
    if (!descriptor)
        return posixError(DarwinErrno::kENOMEM, "no memory descriptor");
    UInt64 actual = 0;
    descriptor->prepare();
    const IOReturn status = isWrite ? m_media->write(m_client, offset, descriptor, nullptr, &actual)
                                    : m_media->read(m_client, offset, descriptor, nullptr, &actual);
    descriptor->complete();
    descriptor->release();
    if (status == kIOReturnNoSpace)
        return posixError(DarwinErrno::kENOSPC, "no space for the write");
    if (status != kIOReturnSuccess)
        return posixError(DarwinErrno::kEIO, isWrite ? "the media write failed" : "the media read failed");
    if (actual != length)
        return posixError(DarwinErrno::kEIO, "short transfer");
    return {};
}

} // namespace qsx::kernel
