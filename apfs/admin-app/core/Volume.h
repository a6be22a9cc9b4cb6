#pragma once
// One volume of the Volumes page: what the list shows of it and its freeze state as quiescord last
// reported it. The state changes only through reload(); freeze and thaw ask the daemon and leave the
// model alone (the caller reloads when they end).
//
// Identity is the volume's UUID string: a volume that is mounted again, renamed or moved keeps its
// object, and only the values read from the mount point change.
//
// Main thread only, except where a completion says otherwise.
#include "apfs/admin-app/core/SFAuthorization.h"
#include "platform/core/Value.h"
#include "platform/services/disk/VolumeResources.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::app {

inline constexpr const char* kVolumeThawedImage = "VolumeThawed";
inline constexpr const char* kVolumeFrozenImage = "VolumeFrozen";

class Volume : public std::enable_shared_from_this<Volume> {
public:
    using Completion = std::function<void(std::optional<ErrorObject> error)>;

    // A volume not reloaded yet: thawed, every other flag NO.
    static std::shared_ptr<Volume> create(std::string uuidString);

    const std::string& uuidString() const { return m_uuidString; }

    // Values of the mount point, set by the list each time the volume is reported.
    const Url& url() const { return m_url; }
    void setUrl(Url url) { m_url = std::move(url); changed(); }
    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); changed(); }
    const std::string& localizedFormat() const { return m_localizedFormat; }
    void setLocalizedFormat(std::string format) { m_localizedFormat = std::move(format); changed(); }
    disk::VolumeIcon icon() const { return m_icon; }
    void setIcon(disk::VolumeIcon icon) { m_icon = icon; changed(); }
    bool readonly() const { return m_readonly; }
    void setReadonly(bool readonly) { m_readonly = readonly; changed(); }
    bool supportsSnapshots() const { return m_supportsSnapshots; }
    void setSupportsSnapshots(bool supports) { m_supportsSnapshots = supports; changed(); }

    // The daemon's state, set by reload().
    // kVolumeThawedImage or kVolumeFrozenImage; empty until the first successful reload.
    const std::string& badgeIcon() const { return m_badgeIcon; }
    const std::optional<Date>& dateFrozen() const { return m_dateFrozen; }
    bool frozen() const { return m_frozen; }
    bool thawed() const { return m_thawed; }
    bool willBeThawed() const { return m_willBeThawed; }
    // Thawed at its next mount: not thawed now, but will be.
    bool remountRequired() const { return m_remountRequired; }

    // Runs after every change of a value above (the key-value observers of the row's cell).
    void setChangedHandler(std::function<void()> handler) { m_changed = std::move(handler); }

    // Asks quiescord for "IsFrozen", "IsThawed", "WillBeThawed" and "DateFrozen" of url(). On the main
    // queue: a reply without error sets the state; then `done` (may be empty) gets the reply's error.
    // A connection failure changes nothing and passes the connection's error.
    void reload(Completion done);

    // The right "com.tessaril.apfs.quiescor.thaw" is obtained through `authorization` (with the freeze
    // or thaw prompt); a failure to obtain it passes its error (OSStatus -60006 when cancelled), a
    // failure to make its external form an OSStatus error, and nothing is sent. `done` runs on the
    // connection's queue (at once, on the caller's thread, when nothing was sent).
    void freeze(SFAuthorization& authorization, Completion done);
    void thaw(SFAuthorization& authorization, Completion done);
    // The same with a product password instead of the right.
    void freeze(const std::string& password, Completion done);
    void thaw(const std::string& password, Completion done);

private:
    explicit Volume(std::string uuidString) : m_uuidString(std::move(uuidString)) { }
    void change(bool freezing, SFAuthorization& authorization, Completion done);
    void change(bool freezing, const std::string& password, Completion done);
    void stateArrived(const Dictionary& values);
    void changed() const
    {
        if (m_changed)
            m_changed();
    }

    const std::string m_uuidString;
    Url m_url;
    std::string m_name;
    std::string m_localizedFormat;
    disk::VolumeIcon m_icon = disk::VolumeIcon::InternalDisk;
    std::string m_badgeIcon;
    std::optional<Date> m_dateFrozen;
    bool m_frozen = false;
    bool m_thawed = true;
    bool m_willBeThawed = false;
    bool m_remountRequired = false;
    bool m_readonly = false;
    bool m_supportsSnapshots = false;
    std::function<void()> m_changed;
};

} // namespace qsx::app
