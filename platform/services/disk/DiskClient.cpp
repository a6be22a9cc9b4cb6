#include "platform/services/disk/DiskBackend.h"

namespace qsx::disk {
namespace {

// Stands in until the platformd client is connected: every call fails cleanly instead of crashing.
class UnavailableBackend final : public DiskBackend {
    static ErrorObject down() { return posixError(DarwinErrno::kENXIO, "the disk service is not available in this process"); }

public:
    Result<World> world() override { return down(); }
    Result<bool> snapshotSupport(const std::string&) override { return down(); }
    Result<void> snapshotCreate(const std::string&, const std::string&) override { return down(); }
    Result<void> snapshotRename(const std::string&, const std::string&, const std::string&) override { return down(); }
    Result<void> snapshotDelete(const std::string&, const std::string&) override { return down(); }
    Result<void> snapshotRevert(const std::string&, const std::string&) override { return down(); }
    Result<std::vector<SnapshotRecord>> snapshotList(const std::string&) override { return down(); }
    Result<void> mountVolume(const std::string&, std::optional<std::string>, std::vector<std::string>) override { return down(); }
    Result<void> unmountVolume(const std::string&, bool) override { return down(); }
    Result<std::string> addVolume(const NewVolume&) override { return down(); }
    Result<void> deleteVolume(const std::string&) override { return down(); }
    Result<void> renameVolume(const std::string&, const std::string&) override { return down(); }
    Result<std::uint64_t> openSession(std::shared_ptr<DiskSessionSink>) override { return down(); }
    void closeSession(std::uint64_t) override { }
    void requestMount(const std::string&, std::optional<std::string>, std::uint32_t, DARequestCompletion done) override
    {
        if (done)
            done(DADissenterInfo { kDAReturnNotReady, std::nullopt });
    }
    void requestUnmount(const std::string&, std::uint32_t, DARequestCompletion done) override
    {
        if (done)
            done(DADissenterInfo { kDAReturnNotReady, std::nullopt });
    }
};

} // namespace

std::shared_ptr<DiskBackend> makeClientBackend() { return std::make_shared<UnavailableBackend>(); }

} // namespace qsx::disk
