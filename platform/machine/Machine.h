#pragma once
// A simulated Mac on this host: its folders, and creating, installing, booting, restarting, stopping
// and entering it.
//
//   <root>/fs/                the System volume, "/" for every program of the machine
//   <root>/fs/System/Volumes/Data   the Data volume (two-volume layout), reached through firmlinks
//                             (relative symlinks) for Users, Library, Applications, private, usr/local
//   <root>/state/             what has no file on a Mac: machine.plist (the description: "Layout",
//                             "Name", "TimeZone", "BuildTree"; an HFS+ machine's "Disks", "BootArgs",
//                             "Kexts"), platformd.pid
//                             (locked while platformd runs), platformd.out, run/ (sockets, clock page,
//                             log store and its service's socket logd, tools/; "/.qsx" inside)
//   <root>/state/var-run/     an HFS+ machine's /private/var/run while it runs: a host folder, for the
//                             Unix sockets its volume cannot hold, emptied at every boot
//   <root>/state/disks/disk0.img  an HFS+ machine's disk (GPT: an EFI partition, then the HFS+
//                             volume "Macintosh HD", then any further HFS+ volumes); its volume is
//                             mounted at fs/ while the machine runs, and while an install lays files
//                             on it; further volumes at fs/Volumes/<name> while it runs
//
// Booting starts platformd (platform/platformd), which makes the machine's mount namespace, mounts its
// volumes and starts launchd's jobs chrooted into fs/. The machine keeps running in the background until
// shutdownMachine(); a test boots with dieWithParent so that the machine cannot outlive it.
//
// Error contract: NSPOSIXErrorDomain with Darwin numbers and the step under "NSDebugDescription":
// EEXIST (create over an existing machine), ENOENT (no such machine, a program to install missing),
// EBUSY (boot of a running machine), ESRCH (the machine is not running), ETIMEDOUT (boot or shutdown
// did not finish in time), EPERM (an account the directory cannot give), EIO (platformd failed to boot:
// its output is in state/platformd.out).
#include "platform/core/Result.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::machine {

inline constexpr const char* kDefaultTimeZone = "UTC";

struct Layout {
    std::string root;
    bool singleVolume = false;
    // The System volume is partition 2 of diskImage() (one volume: singleVolume is set as well).
    bool hfs = false;
    // The machine's time zone, a name of the time zone database: TZ of every process of the machine.
    std::string timeZone = kDefaultTimeZone;

    std::string fs() const { return root + "/fs"; }
    std::string state() const { return root + "/state"; }
    std::string run() const { return root + "/state/run"; }
    std::string description() const { return root + "/state/machine.plist"; }
    std::string pidFile() const { return root + "/state/platformd.pid"; }
    std::string diskImage() const { return root + "/state/disks/disk0.img"; }
    // An HFS+ machine's /private/var/run while it runs (bound over the volume's folder).
    std::string varRun() const { return root + "/state/var-run"; }
    std::string dataVolume() const { return singleVolume ? fs() : fs() + "/System/Volumes/Data"; }
    // The host path of a Mac path.
    std::string host(const std::string& macPath) const { return fs() + macPath; }
};

// $QSX_MACHINE when set, otherwise /tmp/qsx-<name>.
std::string machineRoot(const std::string& name);
// Reads the description of the machine at `root` (ENOENT when there is none; EINVAL when its time zone
// is not one of the database's). A machine described without a time zone (made before machines had
// one) is in UTC.
Result<Layout> openMachine(const std::string& root);

// Whether the sockets of a machine at `root` fit a Unix socket address (sun_path: 107 bytes and its
// NUL): the longest is a user domain's service, <root>/state/run/user/<uid>/<name>, with room for uids
// of ten digits and service names of kLongestServiceName bytes. ENAMETOOLONG, saying how long the root
// may be, when they do not.
inline constexpr std::size_t kLongestServiceName = 40;
Result<void> checkSocketRoom(const std::string& root);

inline constexpr std::uint64_t kDefaultHfsSize = 2ull << 30;
// The smallest disk that holds the EFI partition and a volume with room for an install, and the
// largest whose volume still counts its 4096-byte blocks in 32 bits.
inline constexpr std::uint64_t kMinimumHfsSize = 32ull << 20;
inline constexpr std::uint64_t kMaximumHfsSize = 16ull << 40;
// The boot arguments and the disk's place in the device tree, as the kernel of an HFS+ machine reads
// them from the description.
inline constexpr const char* kHfsBootArgs = "rd=disk0s2";
inline constexpr const char* kHfsDiskDevicePath = "/PCI0@0/SATA@1f,2/PRT0@0/@0";

// A further internal volume of an HFS+ machine: a partition of its disk after the boot volume's, of
// `size` bytes (a whole number of 4096-byte blocks, at least kMinimumHfsVolumeSize), formatted HFS+
// with the volume name `name` (not empty, no "/", unique on the machine), mounted by its kernel at
// /Volumes/<name> at every boot.
struct HfsVolumeOption {
    std::string name;
    std::uint64_t size = 0;
};
inline constexpr std::uint64_t kMinimumHfsVolumeSize = 4ull << 20;
// What the boot volume keeps at least once the further volumes are carved out of the disk.
inline constexpr std::uint64_t kMinimumHfsBootVolumeSize = 24ull << 20;
// "NAME:SIZE" as `machine create --volume` takes it (SIZE as parseDiskSize reads it; the name is what
// comes before the last ':'). EINVAL for anything else.
Result<HfsVolumeOption> parseVolumeOption(const std::string& text);

struct CreateOptions {
    bool singleVolume = false; // the layout of systems before 10.15: one volume, no firmlinks
    std::string timeZone;      // a name of the time zone database (Calendar::isKnownTimeZone); UTC when empty
    // An HFS+ machine: its one volume lives in a sparse disk image of hfsSize bytes (a whole number
    // of 512-byte sectors, kMinimumHfsSize to kMaximumHfsSize).
    bool hfs = false;
    std::uint64_t hfsSize = kDefaultHfsSize;
    // Further internal volumes, partitions 3, 4, ... of that disk ("disk0s3", ...), whose sizes come out
    // of hfsSize: the boot volume keeps the rest (at least kMinimumHfsBootVolumeSize).
    std::vector<HfsVolumeOption> hfsVolumes;
    // The computer's name as the machine's programs read it (SystemConfiguration.h); the last part of
    // the machine's root when empty.
    std::string computerName;
};
// A disk size as `machine create --size` takes it: bytes, or a whole number of MiB ("NM") or GiB
// ("NG"). EINVAL for anything else, and for a size that does not fit 64 bits.
Result<std::uint64_t> parseDiskSize(const std::string& text);

// EINVAL, before anything is made, for a time zone the database does not know, a disk size out of
// range or further volumes that do not fit. An HFS+ machine gets its disk image, formatted, with the
// folders and links a machine needs on "/" made on the volume, owned by root, and its further volumes
// formatted empty; its description has "Layout" = "HFS+", "Disks", "BootArgs", "Kexts" (empty) and,
// with further volumes, "Volumes" ({"BSDName", "Name"} each); the disk world knows each of them.
Result<Layout> createMachine(const std::string& root, const CreateOptions& options = {});

// Runs `body` with the machine's System volume at fs/. For an HFS+ machine, which must be down (EBUSY
// while platformd runs; a boot waits for the end), that is a child process of its own mount namespace
// in which the image's volume is mounted at fs/ for the body's time (root only); its result comes back
// with its Darwin number and text. Any other machine's volume is fs/ itself: the body runs here.
Result<void> onMachineVolume(const Layout& machine, const std::function<Result<void>()>& body);

// What `machine install` lays where: the build's install manifests, <build tree>/install-manifests/
// *.manifest, each written by the CMake of one part of the tree (cmake/QsxInstall.cmake), read
// in the order of their names. A line is "#" and a comment, empty, or a row of six fields separated by
// tabs ("-" for a field that does not apply):
//   step       program, file, bundle, kext or volume-step
//   built      the built file (a bundle's or kext's folder; a file's source, such as a launchd job's
//              property list), relative to the build tree or absolute
//   Mac path   where a program, file or bundle is laid (only those have one)
//   owner      uid:gid on the machine, given to what is laid when the install runs as root
//   mode       a program's or file's, in octal (a bundle's modes are its own, see installBundle)
//   flags      a comma-separated list: "optional", laid only when the build made it (a missing row
//              that is not fails the install); "hfs", for HFS+ machines only
// Kexts and volume steps are for HFS+ machines only. Kexts: the description's "Kexts" becomes these
// bundles of the build tree, which the machine's kernel loads at every boot (it runs on the host, so
// they stay where the build made them). Volume steps: programs run once on the host while the volume
// is mounted at fs/, with that folder as their one argument, after the files are laid; one that does
// not exit 0 fails the install.
inline constexpr const char* kInstallManifestFolder = "install-manifests";
enum class InstallStep { Program, File, Bundle, Kext, VolumeStep };
struct InstallManifestRow {
    InstallStep step = InstallStep::Program;
    std::string builtFile;
    std::string macPath;
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
    bool optional = false;
    bool hfsOnly = false;
};
// The rows of one manifest's text; EINVAL naming `name` and the line for a line not of that form.
Result<std::vector<InstallManifestRow>> parseInstallManifest(std::string_view text, const std::string& name);
// The rows of every manifest of the build tree; ENOENT when it has none.
Result<std::vector<InstallManifestRow>> readInstallManifests(const std::string& buildTree);
// The host path of a row's built file.
std::string builtPath(const std::string& buildTree, const InstallManifestRow& row);

struct InstallOptions {
    std::string buildTree; // default: the build tree this library was built in ($QSX_BUILD_DIR overrides)
};
// Lays (onto the machine's volume, see onMachineVolume) every program, file and bundle of the build's
// manifests that is for this machine, in that order; on an HFS+ machine then runs the volume
// steps and names the kexts (ENOENT before anything is laid when one of them, or a required row for
// HFS+ only, was not built; EIO when a step fails); records the build tree in the description
// (booting binds it read-only so that the installed programs find their libraries). ENOENT when the
// build tree has no manifest, EINVAL for a manifest not of the form above.
Result<void> installMachine(const Layout& machine, const InstallOptions& options = {});

// The login window (platform/tools/loginwindow): `machine login` runs it when it is installed.
inline constexpr const char* kLoginWindowMacPath = "/System/Library/CoreServices/loginwindow";

// Copies the bundle folder `hostBundle` (regular files and folders only; EINVAL for anything else) to
// the Mac path `macPath`, keeping its layout: folders 0755, the programs in Contents/MacOS/ 0755 (0711
// with an identity, see installFile) and recorded as installed code (their identity notes, see
// installFile), every other file 0644. The copy
// is made beside the target and put in place whole, replacing an earlier bundle there, so files an
// earlier build had and this one has not do not linger. ENOENT when `hostBundle` is not a folder.
Result<void> installBundle(const Layout& machine, const std::string& hostBundle, const std::string& macPath);
// Copies one host file to a Mac path of the machine (folders are made as needed), and records the
// program it is, if its build declared an identity, in the machine's code records (CodeIdentity.h). Such
// a program is readable by its owner alone (`mode` without the group's and others' read bits): a user
// may run it but the kernel keeps every process of it from its user's ptrace and /proc writes from
// its exec on.
Result<void> installFile(const Layout& machine, const std::string& hostPath, const std::string& macPath, unsigned mode);

// The environment of every process in the machine (jobs, sessions, exec), for `user` ("root" or a name):
// TZ is the machine's time zone. platformd itself runs with the same TZ.
std::map<std::string, std::string> machineEnvironment(const Layout& machine, const std::string& user = "root",
    const std::string& home = "/var/root");

struct BootOptions {
    bool dieWithParent = false; // platformd gets SIGKILL when the calling thread ends (tests)
    std::string platformd;      // default: the build tree's platformd ($QSX_PLATFORMD overrides)
    std::chrono::seconds timeout { 120 };
};
// Returns platformd's pid once the boot is complete. The pid file is locked (flock) from before
// platformd starts until it ends, and platformd holds the lock for its whole life: of boots that run
// at once exactly one starts platformd and the others fail with EBUSY ("already running") without
// touching the pid file. ENAMETOOLONG when the root leaves no room for the sockets (checkSocketRoom).
Result<pid_t> bootMachine(const Layout& machine, const BootOptions& options = {});
// The running platformd's pid (ESRCH when the machine is not running).
Result<pid_t> runningPlatformd(const Layout& machine);
// Stops every job (SIGTERM, SIGKILL after their ExitTimeOut) and ends platformd; returns once it has
// ended. A platformd that does not end within `timeout` is killed with its process group.
Result<void> shutdownMachine(const Layout& machine, std::chrono::seconds timeout = std::chrono::seconds(120));
// The same restart as `shutdown -r now` inside the machine; returns once the new boot is complete.
Result<void> restartMachine(const Layout& machine);
// SIGKILL to platformd's process group (teardown of a test that failed half-way); never fails.
void killMachine(const Layout& machine);

// What a starting process wrote on its ready descriptor `fd`, read until "ready\n", the end of the
// pipe or `timeout` (host time), whichever comes first: platformd and kerneld both say "ready\n".
std::string readUntilReady(int fd, std::chrono::milliseconds timeout);

// The machine's "/" as this process can reach it: fs/, except for a running HFS+ machine seen from
// outside its mount namespace (its volume is mounted only inside), which is reached through platformd's
// view of the same path (/proc/<pid>/root/...).
std::string liveFileSystem(const Layout& machine);

// An account of the machine's directory, as processes of the machine run under it.
struct MachineAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the primary group and every group that lists the user
    std::string home;
};
// Reads the account of `user` ("root" included) from the machine's directory, never from the host's.
// Points this process's path mapper at the machine's fs/ (where platformd's already is). ENOENT for an
// unknown user.
Result<MachineAccount> lookUpAccount(const Layout& machine, const std::string& user);

struct ExecOptions {
    std::optional<std::string> user; // root when absent
    std::vector<std::string> command;
    std::map<std::string, std::string> environment; // added to the machine environment
};
// Runs the command inside the machine (its mount namespace, chrooted into fs/, as the user with the
// groups and HOME of its account, see lookUpAccount) and returns its exit status, or 128 + the signal
// that ended it; 127 when the program cannot be found, 126 when it cannot be run, either said on
// stderr ("machine exec: /usr/bin/id: no such program"). EPERM for a user the directory does not know.
Result<int> execInMachine(const Layout& machine, const ExecOptions& options);

// Points this process's XPC clients at the machine's sockets (QSX_RUN_DIR), so that it can talk to the
// machine's services from outside. Call before threads that read the environment exist.
void useMachineSockets(const Layout& machine);

} // namespace qsx::machine
