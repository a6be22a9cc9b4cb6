// One parser of the UUID text form for the kernel and user space.
#include "platform/kernel/libkern/Uuid.h"

#include "platform/core/Uuid.h"

#include <cstring>

int uuid_parse(const char* in, uuid_t uu)
{
    if (!in)
        return -1;
    const auto parsed = qsx::Uuid::parse(in);
    if (!parsed)
        return -1;
    std::memcpy(uu, parsed->bytes().data(), sizeof(uuid_t));
    return 0;
}
