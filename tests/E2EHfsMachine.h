#pragma once
// A machine of its own with an HFS+ boot volume, for one test: made in a short root (/tmp/qsx-XXXXXX),
// booted with platformd tied to the test process, killed and removed at the end (kept, and its place
// printed, when the test failed); programs run inside it as a user, with their output; and its volume
// read offline, item by item, to compare what a boot left on it.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qsx::test {

// Every item of a volume, read offline: path -> "mode owner:group [size hash | -> link target]".
using Listing = std::map<std::string, std::string>;

inline void listFolder(hfs::Volume& volume, hfs::CatalogNodeID folder, const std::string& path, Listing& out)
{
    auto entries = volume.list(folder);
    ASSERT_TRUE(entries.ok()) << path;
    for (const auto& entry : *entries) {
        const std::string at = path + "/" + entry.name;
        auto a = volume.attributes(entry.id);
        ASSERT_TRUE(a.ok()) << at;
        std::ostringstream line;
        line << std::oct << a->mode << std::dec << " " << a->uid << ":" << a->gid;
        if (S_ISREG(a->mode)) {
            std::string data(a->size, '\0');
            auto n = volume.read(entry.id, 0, data.data(), data.size());
            ASSERT_TRUE(n.ok()) << at;
            data.resize(*n);
            line << " " << a->size << " " << std::hash<std::string> {}(data);
        } else if (S_ISLNK(a->mode)) {
            auto target = volume.readSymbolicLink(entry.id);
            line << " -> " << (target ? *target : "?");
        }
        out[at] = line.str();
        if (S_ISDIR(a->mode))
            listFolder(volume, entry.id, at, out);
    }
}

// The HFS+ boot volume of a machine's disk image (its second partition), opened read-only while the
// machine is down; `volume` stays null when the image or the volume does not open.
struct OfflineHfsVolume {
    std::unique_ptr<hfs::BlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;

    explicit OfflineHfsVolume(const std::string& image)
    {
        auto disk = hfs::openImageFile(image, false);
        if (!disk)
            return;
        auto map = hfs::readPartitionMap(**disk);
        if (!map || map->partitions.size() < 2)
            return;
        auto opened = hfs::openImageFile(image, false, map->partitions[1].offset, map->partitions[1].size);
        if (!opened)
            return;
        device = std::move(*opened);
        auto v = hfs::Volume::open(*device, false);
        if (v)
            volume = std::move(*v);
    }
};

// A word for a shell line, in single quotes.
inline std::string shellQuoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

// What differs between two listings, one line per path.
inline std::vector<std::string> differences(const Listing& before, const Listing& after)
{
    std::vector<std::string> out;
    for (const auto& [path, what] : after)
        if (auto it = before.find(path); it == before.end())
            out.push_back("+ " + path + " " + what);
        else if (it->second != what)
            out.push_back("~ " + path + " " + what);
    for (const auto& [path, what] : before)
        if (!after.count(path))
            out.push_back("- " + path);
    std::sort(out.begin(), out.end());
    return out;
}

class HfsMachineTest : public ::testing::Test {
protected:
    // `name` heads the line that says where a failed test's machine is kept.
    explicit HfsMachineTest(const char* name)
        : m_name(name)
    {
    }

    void TearDown() override
    {
        if (machine::runningPlatformd(layout))
            machine::killMachine(layout);
        if (::testing::Test::HasFailure()) {
            std::printf("%s: the test failed; its machine is kept at %s\n", m_name, layout.root.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // A new machine whose boot volume is an HFS+ volume of `size` bytes.
    void createHfsMachine(std::uint64_t size, std::vector<machine::HfsVolumeOption> furtherVolumes = {})
    {
        char made[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        base = made;
        machine::CreateOptions options;
        options.hfs = true;
        options.hfsSize = size;
        options.hfsVolumes = std::move(furtherVolumes);
        auto created = machine::createMachine(base + "/m", options);
        ASSERT_TRUE(created.ok()) << errorObjectDescription(created.error());
        layout = *created;
    }

    // The kexts the machine loads at every boot, as its description names them.
    void setKexts(Array kexts)
    {
        auto description = readPropertyListFile(layout.description());
        ASSERT_TRUE(description.ok());
        Dictionary d = *description->dictionary();
        d["Kexts"] = std::move(kexts);
        auto bytes = writePropertyList(Value(d), PropertyListFormat::Xml);
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(writeFileAtomically(layout.description(), std::span<const std::uint8_t>(*bytes), 0644).ok());
    }

    // A new machine of `size` bytes with the build installed, as `machine install` installs it.
    void createInstalledHfsMachine(std::uint64_t size, std::vector<machine::HfsVolumeOption> furtherVolumes = {})
    {
        ASSERT_NO_FATAL_FAILURE(createHfsMachine(size, std::move(furtherVolumes)));
        auto installed = machine::installMachine(layout);
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
    }

    void boot()
    {
        machine::BootOptions options;
        options.dieWithParent = true;
        auto booted = machine::bootMachine(layout, options);
        ASSERT_TRUE(booted.ok()) << errorObjectDescription(booted.error()) << "\n" << platformdOutput();
        machine::useMachineSockets(layout);
    }
    void shutdown()
    {
        auto down = machine::shutdownMachine(layout, kDeadline);
        ASSERT_TRUE(down.ok()) << errorObjectDescription(down.error());
    }
    // The same restart as `shutdown -r now`, until the new boot is counted.
    void restart()
    {
        const std::int64_t generation = bootGeneration();
        auto restarted = machine::restartMachine(layout);
        ASSERT_TRUE(restarted.ok()) << errorObjectDescription(restarted.error());
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return bootGeneration() == generation + 1; }, kDeadline))
            << platformdOutput();
    }
    std::string platformdOutput() const
    {
        std::ifstream in(layout.state() + "/platformd.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    HostRun machineCommand(std::vector<std::string> args) const
    {
        args.insert(args.begin(), { QSX_MACHINE_CLI, "-r", layout.root });
        return runOnHost(std::move(args));
    }
    // A program and its arguments inside the machine, as `user` (root when empty): its exit status and
    // standard output.
    HostRun exec(std::vector<std::string> program, const std::string& user = {}) const
    {
        std::vector<std::string> args { "exec" };
        if (!user.empty())
            args.insert(args.end(), { "--user", user });
        args.push_back("--");
        args.insert(args.end(), program.begin(), program.end());
        return machineCommand(std::move(args));
    }
    // A shell command inside the machine as `user`.
    HostRun shell(const std::string& user, const std::string& command) const
    {
        return exec({ "/bin/sh", "-c", command }, user);
    }
    std::int64_t bootGeneration() const
    {
        auto status = machineCommand({ "status" });
        const auto at = status.out.find("BootGeneration = ");
        return at == std::string::npos ? -1 : std::atoll(status.out.c_str() + at + 17);
    }

    // Every item of the boot volume, read offline while the machine is down; `problems` gets what a
    // check of the volume finds.
    Listing offlineListing(std::vector<std::string>* problems = nullptr) const
    {
        Listing out;
        OfflineHfsVolume offline(layout.diskImage());
        EXPECT_NE(offline.volume, nullptr) << "the image's volume does not open";
        if (problems)
            *problems = offline.device ? hfs::verify(*offline.device) : std::vector<std::string> {};
        if (offline.volume)
            listFolder(*offline.volume, hfs::kRootFolderID, "", out);
        return out;
    }

    std::string base;
    machine::Layout layout;

private:
    const char* m_name;
};

} // namespace qsx::test
