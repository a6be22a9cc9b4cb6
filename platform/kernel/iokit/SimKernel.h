#pragma once
// The simulated kernel's boot and shutdown: what a machine's kerneld and the kernel unit tests run.
//
// boot() builds, in this order: the service root and IOResources (registered); the device tree from the
// description ("/" and its nodes; string values are stored as OSData holding the text and its
// terminator, as firmware stores them); the boot arguments; the catalogue (built-in personalities, then
// each kext bundle, in the given order); one disk device per disk (createDiskDevice, SimDisk.h),
// attached to the service root and registered in the given order, so driver matching starts on each.
// When "/chosen" has "boot-uuid", the kernel watches for the IOMedia whose "UUID" equals it and
// publishes it as the resource "boot-uuid-media".
//
// shutdown() (also run by the destructor): makes every kernel wait for a service give up (it returns
// null), waits for every driver matching and start thread to end, terminates the whole service plane
// (clients before providers), stops the notification thread, frees the registry, the device tree and
// the kexts' personalities, and waits until every kernel thread started since boot has ended (threads
// of the storage stack end once their services are gone; one still running after 30 s of kernel time
// is logged and left). One kernel runs in a process at a time.
//
// Errors of boot(): EBUSY (a kernel is running), EINVAL (a malformed description), the error of loadKext
// for a kext that does not load, ENOENT for a disk image that cannot be opened. Nothing is left running
// on error.
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/kernel/iokit/SimDisk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qsx::kernel {

struct SimKernelDescription {
    std::vector<DiskDescription> disks;
    // "rd=disk0s2 -v": what PE_parse_boot_argn reads.
    std::string bootArgs;
    // Device-tree node path -> property -> text. "/chosen": "root-matching", "boot-uuid", "rootpath";
    // "/options": "boot-file"; "/": "net-boot"; "/aliases": alias -> path. Intermediate nodes of a path
    // are made as needed ("/PCI0@0/SATA@1f,2" makes "PCI0" at "0" and "SATA" at "1f,2").
    std::map<std::string, std::map<std::string, std::string>> deviceTree;
    // Kext bundle folders, loaded in this order.
    std::vector<std::string> kexts;
    // Copied into every disk whose own delay is 0.
    uint32_t partitionDelayMs = 0;

    // The same as a property list: {"Disks": [{"Image", "Removable", "Physical Interconnect",
    // "Physical Interconnect Location", "Device Path", "Partition Delay"}], "Boot Args",
    // "Device Tree": {path: {key: text}}, "Kexts": [path], "Partition Delay"}. EINVAL when a key has
    // the wrong kind or a disk has no "Image".
    static Result<SimKernelDescription> fromPlist(const Value& plist);
};

class SimKernel {
public:
    static Result<std::unique_ptr<SimKernel>> boot(const SimKernelDescription& description);
    ~SimKernel();
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    void shutdown();

    // The disk device services, in description order (unretained; valid until shutdown).
    const std::vector<IOService*>& disks() const { return m_disks; }

    // Waits (kernel time, at most `timeoutNs`) until a published service matching `matching` has the
    // property `key` equal to `value` (isEqualTo); returns that service retained, or null. `matching`
    // is not consumed.
    IOService* waitForProperty(OSDictionary* matching, const char* key, const OSObject* value, uint64_t timeoutNs);

    // The registry as text (qsx::kernel::registryDump()), for failure messages.
    std::string dump() const;

private:
    SimKernel() = default;
    Result<void> bootSteps(const SimKernelDescription& description);
    void shutdownSteps();
    std::vector<IOService*> m_disks;
    IONotifier* m_bootMediaNotifier = nullptr;
    std::size_t m_threadBaseline = 0;
    bool m_down = false;
};

} // namespace qsx::kernel
