#pragma once
// The Volumes page: the computer's internal, mountable, local volumes, followed live through
// DiskArbitration, each with a switch that freezes or thaws it.
//
// Rows: the volumes that can carry snapshots (with a switch), then, only when there are others, a
// group row "Unsupported Volumes" and those others (no switch). Keepvault volumes are never listed; of
// a volume group only the System volume is (its Data, Preboot, Recovery... siblings are not); volumes
// without roles are. A volume is identified by its UUID string: reported again (mounted elsewhere,
// renamed), it keeps its row and takes the new values; it never moves between the two lists.
//
// Everything runs on the main thread: the DiskArbitration session is scheduled on the main queue and
// every daemon reply is handed to the main queue before it touches the lists.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/Volume.h"
#include "platform/services/disk/DiskArbitration.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qsx::app {

// The two-position switch of one row, as the page's view implements it (state 1 frozen, 0 thawed).
// The presenter keeps it for the time of a freeze or thaw: an implementation must tolerate that its
// widget is gone by then (a redrawn table makes new switches) and then do nothing.
class VolumeSwitch {
public:
    virtual ~VolumeSwitch() = default;
    virtual std::int64_t state() const = 0;
    virtual void setState(std::int64_t state) = 0;
    // Moves the knob to `state` with the switch's animation, then runs `completion`; the state is left
    // to the caller.
    virtual void animateToState(std::int64_t state, std::function<void()> completion) = 0;
    virtual void setEnabled(bool enabled) = 0;
};

class VolumesPresenter : public std::enable_shared_from_this<VolumesPresenter> {
public:
    using VolumeList = std::vector<std::shared_ptr<Volume>>;

    // `context` outlives the presenter (the main window owns both).
    static std::shared_ptr<VolumesPresenter> create(AppContext& context);
    ~VolumesPresenter();
    VolumesPresenter(const VolumesPresenter&) = delete;
    VolumesPresenter& operator=(const VolumesPresenter&) = delete;

    // Runs after every change of the rows (the table reloads).
    void setReloadDataHandler(std::function<void()> handler) { m_reloadData = std::move(handler); }

    // Creates the session, reads the Keepvault list and, once it is answered, starts following the
    // disks: every volume already mounted is reported first.
    void viewDidLoad();
    // Reads the Keepvault list again (dropping listed Keepvault volumes) and reloads every volume's state.
    void viewWillAppear();
    // A volume mounted at `url` that passed the role filter: read its values, ask whether it can carry
    // snapshots, and list it.
    void volumeAppeared(const Url& url);
    void volumeDisappeared(const std::string& uuidString);
    void showLocalHelp();

    // ---- table ----
    std::size_t numberOfRows() const;
    // The volume of `row`; nullptr for the group row and rows past the end.
    std::shared_ptr<Volume> volumeAtRow(std::size_t row) const;
    bool isGroupRow(std::size_t row) const;
    bool shouldSelectRow(std::size_t row) const { return !isGroupRow(row); }
    // Both lists are sorted by name in this direction (initially ascending).
    bool sortAscending() const { return m_ascending; }
    void setSortAscending(bool ascending);

    const VolumeList& supportedVolumes() const { return m_supported; }
    const VolumeList& unsupportedVolumes() const { return m_unsupported; }
    const Array& keepvaults() const { return m_keepvaults; }

    // ---- the switch of a supported volume's row ----
    // Driven by "WillBeThawed" alone: a volume that thaws at its next mount already shows thawed.
    static std::int64_t switchState(const Volume& volume) { return volume.willBeThawed() ? 0 : 1; }
    bool switchEnabled() const { return m_context.allowLocalChanges; }
    // The switch was moved to its new state by the person: freeze (state 1) or thaw the volume with the
    // logged-in product password, else with the window's authorization.
    void changeVolumeState(const std::shared_ptr<Volume>& volume, const std::shared_ptr<VolumeSwitch>& control);
    // Whether a freeze or thaw of the volume is under way: its switch then shows what the person chose
    // until the request has ended, not the state of the last reload.
    bool changing(const Volume& volume) const { return m_changing.count(volume.uuidString()) > 0; }

private:
    explicit VolumesPresenter(AppContext& context) : m_context(context) { }

    void loadKeepvaults(bool initial);
    void registerDiskCallbacks();
    void diskAppeared(const disk::DADiskRef& disk);
    void diskDisappeared(const disk::DADiskRef& disk);
    void diskDescriptionChanged(const disk::DADiskRef& disk);
    void supportAnswered(const Url& url, const disk::VolumeValues& values, const Dictionary& answer);
    bool isKeepvault(const std::string& uuidString) const;
    std::shared_ptr<Volume> find(const std::string& uuidString) const;
    void sort(VolumeList& list) const;
    void changeEnded(const std::shared_ptr<Volume>& volume, const std::shared_ptr<VolumeSwitch>& control, bool freezing,
        std::optional<ErrorObject> error);
    void changeFinished(const Volume& volume);
    // Moves `control` to the model's state of `volume` when it is elsewhere.
    static void showModelState(const Volume& volume, const std::shared_ptr<VolumeSwitch>& control);
    void present(const ErrorObject& error);
    void reloadData();

    AppContext& m_context;
    std::function<void()> m_reloadData;
    disk::DASessionRef m_session;
    std::vector<disk::DACallbackToken> m_callbacks;
    VolumeList m_supported;
    VolumeList m_unsupported;
    Array m_keepvaults;
    bool m_ascending = true;
    // UUIDs of the volumes DiskArbitration reports mounted now, so that a late "SupportsSnapshots"
    // answer for a volume that went away meanwhile does not list it again.
    std::set<std::string> m_present;
    // The volume UUID of each disk seen, for a disappearance whose disk no longer has a description.
    std::map<std::string, std::string> m_uuidOfDisk;
    std::multiset<std::string> m_changing;
};

} // namespace qsx::app
