#pragma once
// The kernel's disk-image controller: the service user programs (hdiutil) open to attach and detach disk
// images (HDIXProtocol.h says what its user client's methods take and give). kerneld publishes one at
// boot, below the service root, over the machine's DiskImages. Only root may attach or detach: the
// user client refuses every other caller with kIOReturnNotPrivileged.
#include "platform/kernel/iokit/IOService.h"

namespace qsx::kerneld {
class DiskImages;
}

class IOHDIXController : public IOService {
    OSDeclareDefaultStructors(IOHDIXController);

public:
    // A controller over `images` (which must outlive it), with its user-client class set; not attached.
    static IOHDIXController* withImages(qsx::kerneld::DiskImages* images);
    qsx::kerneld::DiskImages* images() const { return m_images; }

private:
    qsx::kerneld::DiskImages* m_images = nullptr;
};
