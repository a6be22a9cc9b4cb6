/*
 * Keeps one process-wide slot for the disk backend, with makeDiskClient as its factory; setBackend
 * puts another backend in the slot.
 */
#include "platform/services/disk/DiskBackend.h"

#include "platform/core/BackendSlot.h"
#include "platform/services/disk/DiskProtocol.h"

namespace qsx::disk {

namespace {

BackendSlot<DiskBackend>& slot()
{
    static BackendSlot<DiskBackend> s([] { return makeDiskClient(); });
    return s;
}

} // namespace

std::shared_ptr<DiskBackend> backend()
{
    return slot().get();
}

void setBackend(std::shared_ptr<DiskBackend> b)
{
    slot().set(std::move(b));
}

} // namespace qsx::disk
