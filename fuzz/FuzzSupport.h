#pragma once
// What the fuzz targets share. A target runs as a libFuzzer binary or as its corpus replay under the
// normal build, so nothing here may need GoogleTest.
#include "platform/core/Envelope.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <unistd.h>

namespace qsx::fuzz {

// A decoder answered something its callers cannot rely on: abort, so the engine keeps the input.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {})
{
    std::fprintf(stderr, "%.*s", static_cast<int>(what.size()), what.data());
    if (!detail.empty())
        std::fprintf(stderr, " (%.*s)", static_cast<int>(detail.size()), detail.data());
    std::fprintf(stderr, "\n");
    std::abort();
}

inline std::string_view text(std::span<const std::uint8_t> bytes)
{
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}

// A folder of this process under /tmp for the whole run, removed at exit. A decoder that reads a file
// reads it from here; the first call also makes it the machine root (PathMapper), so Mac paths land
// below it too.
class Scratch {
public:
    static const std::string& path()
    {
        static Scratch scratch;
        return scratch.m_path;
    }

private:
    Scratch()
    {
        char templ[] = "/tmp/qsx-fuzz-XXXXXX";
        if (!::mkdtemp(templ))
            broken("cannot make a scratch folder");
        m_path = templ;
        if (!PathMapper::setRoot(m_path))
            broken("cannot make the scratch folder the machine root", m_path);
    }
    ~Scratch()
    {
        PathMapper::reset();
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string m_path;
};

// Replaces the file at `hostPath` (its folders made as needed) with `bytes`.
inline void putFile(const std::string& hostPath, std::span<const std::uint8_t> bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path(), ec);
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        broken("cannot write a scratch file", hostPath);
}

// Patches over a disk image, so that a corpus of damaged images stays small and readable: records of a
// big-endian u32 offset, a u8 length and that many bytes; what lies past the image's end is dropped.
inline void applyPatches(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> patches)
{
    for (std::size_t at = 0; at + 5 <= patches.size();) {
        const std::uint32_t offset = static_cast<std::uint32_t>(patches[at]) << 24 | static_cast<std::uint32_t>(patches[at + 1]) << 16
            | static_cast<std::uint32_t>(patches[at + 2]) << 8 | patches[at + 3];
        const std::size_t length = std::min<std::size_t>(patches[at + 4], patches.size() - at - 5);
        at += 5;
        for (std::size_t i = 0; i < length && offset + i < image.size(); ++i)
            image[offset + i] = patches[at + i];
        at += length;
    }
}

// The ways one message arrives: as an IPC envelope and, so that a corpus can be read and written by
// hand, as a property list (XML or binary).
template <typename F>
void forEachMessage(std::span<const std::uint8_t> bytes, F&& f)
{
    if (auto value = decodeEnvelope(bytes, {}))
        f(*value);
    if (auto value = readPropertyList(bytes))
        f(*value);
}

} // namespace qsx::fuzz
