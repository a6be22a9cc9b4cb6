// Installing the build into a machine: the programs, property lists and bundles the build's install
// manifests name, and on an HFS+ machine its kexts and the steps run on its volume.
#include "platform/machine/MachineInternal.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/ipc/CodeIdentity.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace qsx::machine {

using namespace detail;

namespace {

// The fields of a row, split at tabs.
std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos)
            return fields;
        at = tab + 1;
    }
}

template<typename Number> bool parseNumber(std::string_view text, Number& value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

Result<InstallManifestRow> parseRow(std::string_view line)
{
    const auto fields = fieldsOf(line);
    if (fields.size() != 6)
        return fail(DarwinErrno::kEINVAL, "six fields separated by tabs");
    InstallManifestRow row;
    const std::string_view step = fields[0];
    if (step == "program")
        row.step = InstallStep::Program;
    else if (step == "bundle")
        row.step = InstallStep::Bundle;
    else if (step == "kext")
        row.step = InstallStep::Kext;
    else if (step == "volume-step")
        row.step = InstallStep::VolumeStep;
    else if (step == "file")
        row.step = InstallStep::File;
    else
        return fail(DarwinErrno::kEINVAL, "no such step \"" + std::string(step) + "\"");
    row.builtFile = fields[1];
    if (row.builtFile.empty() || row.builtFile == "-")
        return fail(DarwinErrno::kEINVAL, "no built file");
    const bool laid = row.step == InstallStep::Program || row.step == InstallStep::Bundle || row.step == InstallStep::File;
    if (laid != (fields[2] != "-"))
        return fail(DarwinErrno::kEINVAL, laid ? "a program, file or bundle needs its Mac path"
                                               : "only programs, files and bundles have a Mac path");
    if (laid) {
        row.macPath = fields[2];
        if (row.macPath.front() != '/')
            return fail(DarwinErrno::kEINVAL, "not an absolute Mac path: " + row.macPath);
    }
    const std::string_view owner = fields[3];
    const std::size_t colon = owner.find(':');
    if (colon == std::string_view::npos || !parseNumber(owner.substr(0, colon), row.uid)
        || !parseNumber(owner.substr(colon + 1), row.gid))
        return fail(DarwinErrno::kEINVAL, "an owner is uid:gid, not \"" + std::string(owner) + "\"");
    if (row.step == InstallStep::Program || row.step == InstallStep::File) {
        if (!parseNumber(fields[4], row.mode, 8) || row.mode > 07777)
            return fail(DarwinErrno::kEINVAL, "a mode is octal, not \"" + std::string(fields[4]) + "\"");
    } else if (fields[4] != "-") {
        return fail(DarwinErrno::kEINVAL, "only programs and files have a mode");
    }
    for (std::size_t at = 0; fields[5] != "-" && at <= fields[5].size();) {
        const std::size_t comma = std::min(fields[5].find(',', at), fields[5].size());
        const std::string_view flag = fields[5].substr(at, comma - at);
        if (flag == "optional")
            row.optional = true;
        else if (flag == "hfs")
            row.hfsOnly = true;
        else
            return fail(DarwinErrno::kEINVAL, "no such flag \"" + std::string(flag) + "\"");
        at = comma + 1;
    }
    return row;
}

bool isBuilt(const std::string& path, InstallStep step)
{
    auto st = files::status(files::HostPath { path });
    if (!st)
        return false;
    return step == InstallStep::Bundle || step == InstallStep::Kext ? st->type == files::FileType::Folder
                                                                    : st->type == files::FileType::Regular;
}

} // namespace

Result<std::vector<InstallManifestRow>> parseInstallManifest(std::string_view text, const std::string& name)
{
    std::vector<InstallManifestRow> rows;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t newline = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, newline - at);
        at = newline + 1;
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        auto row = parseRow(line);
        if (!row) {
            const Value* what = find(row.error().userInfo, kDebugDescriptionErrorKey);
            return fail(DarwinErrno::kEINVAL,
                name + ", line " + std::to_string(number) + ": "
                    + (what && what->string() ? *what->string() : std::string()));
        }
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<std::vector<InstallManifestRow>> readInstallManifests(const std::string& buildTree)
{
    const std::string folder = buildTree + "/" + kInstallManifestFolder;
    std::vector<std::string> names;
    if (auto listed = files::listFolder(files::HostPath { folder }))
        for (const std::string& name : *listed)
            if (fs::path(name).extension() == ".manifest")
                names.push_back(folder + "/" + name);
    if (names.empty())
        return fail(DarwinErrno::kENOENT, "no install manifest in " + folder + " (build the tree first)");
    std::sort(names.begin(), names.end());
    std::vector<InstallManifestRow> rows;
    for (const std::string& name : names) {
        QSX_TRY_ASSIGN(auto text, readFile(name));
        auto parsed
            = parseInstallManifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), name);
        if (!parsed)
            return std::move(parsed).error();
        rows.insert(rows.end(), parsed->begin(), parsed->end());
    }
    return rows;
}

std::string builtPath(const std::string& buildTree, const InstallManifestRow& row)
{
    return row.builtFile.front() == '/' ? row.builtFile : buildTree + "/" + row.builtFile;
}

// A program with a code identity is laid execute-only for everyone but its owner: the kernel then makes
// each of its processes non-dumpable from its exec on, so that no user can write one (not even a tracer
// it was started under) before it has made itself non-dumpable (Process.h) and connected as the program
// it is (CodeIdentity.h).
unsigned programMode(std::span<const std::uint8_t> content, unsigned mode)
{
    return ipc::declaredIdentityFromElfImage(content) ? (mode & ~0044u) : mode;
}

Result<void> installFile(const Layout& m, const std::string& hostPath, const std::string& macPath, unsigned mode)
{
    std::string target = m.host(macPath);
    QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { target })));
    QSX_TRY_ASSIGN(auto content, readFile(hostPath));
    // Replace, never write through: the target may be a running program.
    QSX_TRY(writeFileAtomically(target, std::span<const std::uint8_t>(content), programMode(content, mode)));
    // What the machine's processes know the program by.
    return ipc::recordInstalledCode(m.host(ipc::kCodeRecordsFolder), macPath, target);
}

namespace {

// In the child of onMachineVolume: the image's volume mounted at fs/ in a mount namespace of its own,
// so that the mount ends with the child whatever happens to it.
Result<void> runOnHfsVolume(const Layout& m, const std::function<Result<void>()>& body)
{
    // Mount namespace and FUSE set-up: no file-system layer call does either.
    if (::unshare(CLONE_NEWNS) != 0)
        return posixErrorFromErrno("unshare the mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return posixErrorFromErrno("make the mounts private");
    QSX_TRY_ASSIGN(auto partition, hfsPartition(m));
    QSX_TRY_ASSIGN(auto device, hfs::openImageFile(m.diskImage(), true, partition.offset, partition.size));
    QSX_TRY_ASSIGN(auto volume, hfs::Volume::open(*device, true));
    QSX_TRY_ASSIGN(auto server, hfs::FuseServer::mount(*volume, m.fs(), { false, m.diskImage() }));
    auto done = body();
    auto unmounted = server->unmount();
    auto flushed = volume->flush();
    if (!done)
        return done;
    if (!unmounted)
        return unmounted;
    return flushed;
}

// Lays every program, property list and bundle of the build for any machine on its volume at fs/.
Result<void> installPrograms(const Layout& m, const std::vector<InstallManifestRow>& rows, const std::string& build);
// Lays one program or bundle at its Mac path, with the owner its row names.
Result<void> installRow(const Layout& m, const std::string& build, const InstallManifestRow& row);

// Runs `program` with the volume's root folder (fs/, mounted) as its argument; EIO unless it exits 0.
Result<void> runVolumeStep(const Layout& m, const std::string& program)
{
    const std::string root = m.fs();
    const pid_t child = ::fork();
    if (child < 0)
        return posixErrorFromErrno("fork");
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        const char* argv[] = { program.c_str(), root.c_str(), nullptr };
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    if (waitForEnd(child, &status) < 0)
        return posixErrorFromErrno("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return fail(DarwinErrno::kEIO,
        program + " " + root + " ended "
            + (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                 : "by signal " + std::to_string(WTERMSIG(status))));
}

} // namespace

Result<void> onMachineVolume(const Layout& m, const std::function<Result<void>()>& body)
{
    if (!m.hfs)
        return body();
    // Held until the child has ended: the volume is never mounted by a boot and by us at once.
    QSX_TRY_ASSIGN(const int pidFd, lockPidFile(m));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        auto error = posixErrorFromErrno("pipe");
        ::close(pidFd);
        return error;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        auto error = posixErrorFromErrno("fork");
        ::close(report[0]);
        ::close(report[1]);
        ::close(pidFd);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        auto r = runOnHfsVolume(m, body);
        if (r) {
            ::_exit(0);
        }
        // The Darwin number, a newline, the text.
        const Value* what = find(r.error().userInfo, kDebugDescriptionErrorKey);
        const std::string message = std::to_string(r.error().code) + "\n"
            + (what && what->string() ? *what->string() : errorObjectDescription(r.error()));
        // The report pipe, no file: raw write, the child ends right after.
        for (std::size_t at = 0; at < message.size();) {
            const ssize_t n = ::write(report[1], message.data() + at, message.size() - at);
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                at += static_cast<std::size_t>(n);
        }
        ::_exit(1);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    for (;;) {
        // The child's report pipe, no file.
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0)
            message.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(report[0]);
    int status = 0;
    const pid_t waited = waitForEnd(pid, &status);
    ::close(pidFd);
    if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (const auto newline = message.find('\n'); newline != std::string::npos) {
        const long code = std::strtol(message.c_str(), nullptr, 10);
        if (code > 0)
            return fail(static_cast<DarwinErrno>(code), message.substr(newline + 1));
    }
    return fail(DarwinErrno::kEIO,
        "the work on the volume of " + m.diskImage() + " ended "
            + (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) : "without a word"));
}

namespace {

// Kexts and volume steps are for the kernel and the volume of an HFS+ machine.
bool forHfsOnly(const InstallManifestRow& row)
{
    return row.hfsOnly || row.step == InstallStep::Kext || row.step == InstallStep::VolumeStep;
}

} // namespace

Result<void> installMachine(const Layout& m, const InstallOptions& options)
{
    std::string build = options.buildTree.empty() ? envOr("QSX_BUILD_DIR", QSX_MACHINE_BUILD_DIR) : options.buildTree;
    QSX_TRY_ASSIGN(const auto rows, readInstallManifests(build));
    Array kexts;
    if (m.hfs) {
        // Checked first: a machine without its driver or its data file would boot, but unprotected, and
        // one without its tools could not be administered.
        for (const auto& row : rows) {
            if (!forHfsOnly(row))
                continue;
            const std::string from = builtPath(build, row);
            const bool built = isBuilt(from, row.step);
            if (!built && !row.optional)
                return fail(DarwinErrno::kENOENT, "not built: " + from);
            if (built && row.step == InstallStep::Kext)
                kexts.push_back(Value(files::canonical(files::HostPath { from })));
        }
    }
    QSX_TRY(onMachineVolume(m, [&]() -> Result<void> {
        QSX_TRY(installPrograms(m, rows, build));
        if (m.hfs) {
            for (const auto& row : rows)
                if (row.hfsOnly
                    && (row.step == InstallStep::Program || row.step == InstallStep::Bundle || row.step == InstallStep::File)
                    && isBuilt(builtPath(build, row), row.step))
                    QSX_TRY(installRow(m, build, row));
            for (const auto& row : rows)
                if (row.step == InstallStep::VolumeStep && isBuilt(builtPath(build, row), row.step))
                    QSX_TRY(runVolumeStep(m, builtPath(build, row)));
        }
        return {};
    }));
    Dictionary d;
    d["BuildTree"] = files::canonical(files::HostPath { build });
    if (m.hfs)
        d["Kexts"] = kexts;
    return writeDescription(m, d);
}

namespace {

Result<void> giveToOwner(const Layout& m, const InstallManifestRow& row)
{
    // Only root can give files away; an install by another user leaves them its own.
    if (::geteuid() != 0)
        return {};
    auto give = [&](const std::string& path) -> Result<void> {
        // A link in a bundle is given away itself, as lchown does.
        return files::setOwner(files::HostPath { path }, row.uid, row.gid, files::Follow::NotLinks);
    };
    const std::string target = m.host(row.macPath);
    QSX_TRY(give(target));
    if (row.step == InstallStep::Bundle) {
        QSX_TRY_ASSIGN(auto entries, files::listTree(files::HostPath { target }));
        for (const auto& entry : entries)
            QSX_TRY(give(target + "/" + entry.relative));
    }
    return {};
}

Result<void> installRow(const Layout& m, const std::string& build, const InstallManifestRow& row)
{
    if (row.step == InstallStep::Bundle)
        QSX_TRY(installBundle(m, builtPath(build, row), row.macPath));
    else
        QSX_TRY(installFile(m, builtPath(build, row), row.macPath, row.mode));
    return giveToOwner(m, row);
}

Result<void> installPrograms(const Layout& m, const std::vector<InstallManifestRow>& rows, const std::string& build)
{
    // Every machine's rows of one step; an optional row the build did not make is left out.
    const auto installStep = [&](InstallStep step) -> Result<void> {
        for (const auto& row : rows) {
            if (row.step != step || forHfsOnly(row))
                continue;
            const std::string from = builtPath(build, row);
            if (!isBuilt(from, row.step)) {
                if (row.optional)
                    continue;
                return fail(DarwinErrno::kENOENT, "not built: " + from);
            }
            QSX_TRY(installRow(m, build, row));
        }
        return {};
    };
    QSX_TRY(installStep(InstallStep::Program));
    // Launchd jobs and other plain files after the programs they name, before the bundles.
    QSX_TRY(installStep(InstallStep::File));
    return installStep(InstallStep::Bundle);
}

} // namespace

Result<void> installBundle(const Layout& m, const std::string& hostBundle, const std::string& macPath)
{
    if (auto st = files::status(files::HostPath { hostBundle }); !st || !st->isFolder())
        return fail(DarwinErrno::kENOENT, "no bundle at " + hostBundle);
    const std::string target = m.host(macPath);
    const std::string staging = target + ".installing";
    const std::string replaced = target + ".replaced";
    // What an install that was interrupted left behind.
    (void)files::removeTree(files::HostPath { staging });
    (void)files::removeTree(files::HostPath { replaced });
    QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { target })));
    auto copyTree = [&]() -> Result<void> {
        const auto makeFolder = [](const std::string& path) -> Result<void> {
            QSX_TRY(files::makeFolder(files::HostPath { path }, 0755));
            return files::setMode(files::HostPath { path }, 0755);
        };
        QSX_TRY(makeFolder(staging));
        QSX_TRY_ASSIGN(auto entries, files::listTree(files::HostPath { hostBundle }));
        std::vector<std::string> programs;
        for (const auto& entry : entries) {
            const std::string from = hostBundle + "/" + entry.relative;
            const std::string to = staging + "/" + entry.relative;
            if (entry.status.type == files::FileType::Folder) {
                QSX_TRY(makeFolder(to));
            } else if (entry.status.type == files::FileType::Regular) {
                const bool program = fs::path(entry.relative).parent_path() == fs::path("Contents/MacOS");
                QSX_TRY_ASSIGN(auto content, readFile(from));
                QSX_TRY(writeFileAtomically(to, std::span<const std::uint8_t>(content), program ? programMode(content, 0755) : 0644));
                if (program)
                    programs.push_back(entry.relative);
            } else {
                return fail(DarwinErrno::kEINVAL, "not a file or folder: " + from);
            }
        }
        if (files::exists(files::HostPath { target }))
            QSX_TRY(files::renameItem(files::HostPath { target }, files::HostPath { replaced }));
        if (auto installed = files::renameItem(files::HostPath { staging }, files::HostPath { target }); !installed) {
            (void)files::renameItem(files::HostPath { replaced }, files::HostPath { target }); // the earlier bundle back
            return installed;
        }
        (void)files::removeTree(files::HostPath { replaced });
        // What the machine's processes know the programs by, now that they are at their place.
        for (const std::string& program : programs)
            QSX_TRY(ipc::recordInstalledCode(
                m.host(ipc::kCodeRecordsFolder), macPath + "/" + program, target + "/" + program));
        return {};
    };
    auto copied = copyTree();
    if (!copied)
        (void)files::removeTree(files::HostPath { staging });
    return copied;
}

} // namespace qsx::machine
