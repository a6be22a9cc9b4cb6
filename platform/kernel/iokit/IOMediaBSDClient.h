#pragma once
// The BSD side of a media: one per media, attached to it and registered once the media's "BSD Name"
// is set, so that a first-publish notification on this class announces each usable media.
#include "platform/kernel/iokit/IOMedia.h"

class IOMediaBSDClient : public IOService {
    OSDeclareDefaultStructors(IOMediaBSDClient);

public:
    // The media this client serves (its provider).
    IOMedia* getProvider() const;
};
