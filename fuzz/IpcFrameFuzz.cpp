// fuzz-libs: qsxipc
// Outside bytes as a stream of IPC frames, received in chunks with descriptors alongside, as a
// connection sees them. Input: byte 0 = number of descriptors that arrive with the first chunk (0-3),
// byte 1 = chunk size - 1, then the stream. Whatever decodes must encode to a frame that decodes to
// the same value again; a reader and writer that disagree would corrupt messages quietly, so that
// aborts like a crash.
#include "platform/ipc/Frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <unistd.h>

using namespace qsx;

namespace {

bool holdsDescriptor(const Value& v)
{
    if (v.fileDescriptor())
        return true;
    if (auto* a = v.array())
        for (const auto& e : *a)
            if (holdsDescriptor(e))
                return true;
    if (auto* d = v.dictionary())
        for (const auto& [k, e] : *d)
            if (holdsDescriptor(e))
                return true;
    return false;
}

void checkReencodes(const Value& v)
{
    if (holdsDescriptor(v))
        return; // a descriptor comes back as another descriptor; the envelope tests cover those
    auto frame = ipc::encodeFrame(v);
    if (!frame) {
        std::fprintf(stderr, "a decoded value does not encode: %s\n", v.description().c_str());
        std::abort();
    }
    auto again = ipc::decodeFrames(frame->bytes);
    if (!again || again->size() != 1 || !(*again)[0].identical(v)) {
        std::fprintf(stderr, "a frame does not decode to what it encoded: %s\n", v.description().c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int descriptors = data[0] % 4;
    const std::size_t chunk = std::size_t(data[1]) + 1;
    std::span<const std::uint8_t> stream(data + 2, size - 2);

    std::vector<FileDescriptor> fds;
    for (int i = 0; i < descriptors; ++i)
        fds.push_back(FileDescriptor::adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC)));

    ipc::FrameReader reader;
    bool first = true;
    while (true) {
        const std::size_t n = std::min(chunk, stream.size());
        if (n > 0 || first)
            reader.append(stream.first(n), first ? std::move(fds) : std::vector<FileDescriptor> {});
        first = false;
        stream = stream.subspan(n);
        for (;;) {
            auto next = reader.next();
            if (!next)
                return 0;
            if (!next->has_value())
                break;
            checkReencodes(**next);
        }
        if (stream.empty())
            break;
    }
    (void)reader.finish();
    return 0;
}
