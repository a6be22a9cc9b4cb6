/*
 * Keeps the volume lists in step with DiskArbitration and the daemon, and carries a row's switch
 * through a freeze or thaw. A mounted disk passes from diskAppeared through the role filter to
 * volumeAppeared, which reads its values and asks the daemon about snapshots, and supportAnswered
 * then creates or updates the row. The Keepvault list has to be requested before the disk
 * callbacks are registered, because volumeAppeared filters against it. Daemon replies capture the
 * presenter weakly and hop to the main queue, so a late one finds either a live presenter or
 * nothing to do.
 */
#include "apfs/admin-app/core/VolumesPresenter.h"

#include "apfs/admin-app/core/DaemonRequest.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "apfs/apfs-common/QSXVolumeRole.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/disk/DiskTypes.h"

#include <algorithm>
#include <cctype>

namespace qsx::app {

namespace {

constexpr std::int64_t kHoldbayNotMounted = 3111;
constexpr std::int64_t kAuthorizationCanceled = -60006;

// Callers use this to decide whether to show a sheet; the error is logged either way.
bool holdbayNotMounted(const ErrorObject& error) { return isError(error, kQSXPreferenceErrorDomain, kHoldbayNotMounted); }

// Lowercases byte by byte for sorting. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which bytes of non-ASCII names can be where char is signed.
std::string lowered(const std::string& s)
{
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A missing key and a value that is not a string both give nullopt, so callers have one case to
// handle.
std::optional<std::string> stringOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->string() ? std::optional<std::string>(*v->string()) : std::nullopt;
}

} // namespace

// The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
// shared_ptr, since the asynchronous methods rely on weak_from_this().
std::shared_ptr<VolumesPresenter> VolumesPresenter::create(AppContext& context)
{
    return std::shared_ptr<VolumesPresenter>(new VolumesPresenter(context));
}

VolumesPresenter::~VolumesPresenter()
{
    // There is no session when viewDidLoad never ran or could not create one, and then nothing was
    // registered either.
    if (!m_session)
        return;
    // Callbacks are unregistered while the session is still there, and afterwards the session is
    // taken off the main queue by giving it an empty one.
    for (auto token : m_callbacks)
        disk::DAUnregisterCallback(m_session, token);
    disk::DASessionSetDispatchQueue(m_session, dispatch::Queue());
}

// Shows the error as a sheet without waiting for the answer. With no prompter in the context the
// error is dropped here, so callers that need a trace log it themselves.
void VolumesPresenter::present(const ErrorObject& error)
{
    if (m_context.prompter)
        m_context.prompter->presentError(error, Modality::Sheet, [](int) { });
}

void VolumesPresenter::reloadData()
{
    if (m_reloadData)
        m_reloadData();
}

// ---- list building ----

void VolumesPresenter::viewDidLoad()
{
    m_supported.clear();
    m_unsupported.clear();
    m_session = disk::DASessionCreate();
    // Without a session the Keepvault request is skipped as well, because its main use at this
    // point is to lead to registerDiskCallbacks.
    if (!m_session)
        return;
    loadKeepvaults(true);
}

void VolumesPresenter::viewWillAppear()
{
    // This request is asynchronous, so the reloads below start before its answer; a volume that
    // turns out to be a Keepvault is removed from the list later.
    loadKeepvaults(false);
    for (const auto& volume : m_supported)
        volume->reload(nullptr);
}

// With `initial` set, the answer leads on to registering the disk callbacks; otherwise it leads to
// filtering the rows already listed. An undelivered first request stops there, but an error sent
// by the daemon itself still lets the disks be followed.
void VolumesPresenter::loadKeepvaults(bool initial)
{
    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    daemonRequest<daemonproto::GetKeepvaultsMethod>("Get Keepvault Connection Interrupted",
        [weak, initial](daemonproto::GetKeepvaultsMethod::Reply reply) {
            dispatch::Queue::main().async([weak, initial, reply = std::move(reply)] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (!reply) {
                    self->present(reply.error());
                    // Without the daemon the list stays empty: nothing is followed.
                    if (initial)
                        return;
                } else if (const auto& error = std::get<1>(*reply)) {
                    Logger().error("Error getting Keepvaults: (%ld) %{public}@", static_cast<long>(error->code),
                        error->localizedDescription());
                    // Without the Holdbay there are no Keepvaults; the status page says why.
                    if (!holdbayNotMounted(*error))
                        self->present(*error);
                } else {
                    // Replaced on success alone, so after a failed refresh the previous list stays
                    // in force for isKeepvault. A reply with neither error nor array counts as an
                    // empty list.
                    self->m_keepvaults = std::get<0>(*reply).value_or(Array {});
                }
                if (initial) {
                    self->registerDiskCallbacks();
                    return;
                }
                // A volume may have been listed before the daemon knew it as a Keepvault. The
                // table is told to reload only if a row really went.
                const auto removed = std::erase_if(self->m_supported,
                    [&](const std::shared_ptr<Volume>& v) { return self->isKeepvault(v->uuidString()); });
                if (removed > 0)
                    self->reloadData();
            });
        });
}

void VolumesPresenter::registerDiskCallbacks()
{
    // The same dictionary filters all three callbacks, so appearance, change and disappearance are
    // reported for the same kind of disk.
    const Dictionary match {
        { disk::kDADiskDescriptionVolumeMountableKey, true },
        { disk::kDADiskDescriptionDeviceInternalKey, true },
        { disk::kDADiskDescriptionVolumeNetworkKey, false },
        { disk::kDADiskDescriptionMediaRemovableKey, false },
    };
    // The name is watched as well: this platform renames a mounted volume without moving its mount
    // point, and the row must still take the new name.
    const Array watch { Value(disk::kDADiskDescriptionVolumePathKey), Value(disk::kDADiskDescriptionVolumeNameKey) };
    // The presenter holds the session, so a strong capture in its callbacks could keep the
    // presenter alive and its destructor from running.
    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    m_callbacks.push_back(disk::DARegisterDiskAppearedCallback(m_session, &match, [weak](disk::DADiskRef disk) {
        if (auto self = weak.lock())
            self->diskAppeared(disk);
    }));
    m_callbacks.push_back(disk::DARegisterDiskDisappearedCallback(m_session, &match, [weak](disk::DADiskRef disk) {
        if (auto self = weak.lock())
            self->diskDisappeared(disk);
    }));
    m_callbacks.push_back(disk::DARegisterDiskDescriptionChangedCallback(m_session, &match, &watch, [weak](disk::DADiskRef disk, const Array&) {
        if (auto self = weak.lock())
            self->diskDescriptionChanged(disk);
    }));
    // Scheduling comes last: DiskArbitration delivers nothing until the session has a queue, so
    // all three callbacks are in place before the first report arrives.
    disk::DASessionSetDispatchQueue(m_session, dispatch::Queue::main());
}

void VolumesPresenter::diskAppeared(const disk::DADiskRef& disk)
{
    auto description = disk::DADiskCopyDescription(disk);
    if (!description)
        return;
    const Value* path = qsx::find(*description, disk::kDADiskDescriptionVolumePathKey);
    // A disk without a mount path is not mounted yet. When it gets one, the watched path key
    // changes and diskDescriptionChanged calls this method again.
    if (!path || !path->url() || !disk::DADiskGetBSDName(disk))
        return;
    // Recorded before the role check, so disks that are filtered out get an entry too. That is
    // harmless later, since volumeDisappeared ignores a UUID that has no row.
    if (auto uuid = stringOf(*description, disk::kDADiskDescriptionVolumeUUIDKey))
        m_uuidOfDisk[disk->bsdName()] = *uuid;
    // Of a volume group only the System volume stands for the computer; older systems have no roles.
    if (auto roles = copyVolumeRole(disk); roles && !roles->empty() && !volumeRolesContain(*roles, "System"))
        return;
    volumeAppeared(*path->url());
}

void VolumesPresenter::diskDisappeared(const disk::DADiskRef& disk)
{
    std::optional<std::string> uuid;
    if (auto description = disk::DADiskCopyDescription(disk))
        uuid = stringOf(*description, disk::kDADiskDescriptionVolumeUUIDKey);
    // A disk that is gone altogether has no description left: its UUID is the one it appeared with.
    if (auto known = m_uuidOfDisk.find(disk->bsdName()); known != m_uuidOfDisk.end()) {
        if (!uuid)
            uuid = known->second;
        // Dropped whichever source gave the UUID, because a BSD name can be given to a different
        // disk afterwards and must not bring back the old UUID.
        m_uuidOfDisk.erase(known);
    }
    if (uuid)
        volumeDisappeared(*uuid);
}

void VolumesPresenter::diskDescriptionChanged(const disk::DADiskRef& disk)
{
    auto description = disk::DADiskCopyDescription(disk);
    // No path means the volume was unmounted while its disk is still there. The row goes, but the
    // entry in m_uuidOfDisk stays for a later disappearance of the disk.
    if (!description || !qsx::find(*description, disk::kDADiskDescriptionVolumePathKey)) {
        std::optional<std::string> uuid = description ? stringOf(*description, disk::kDADiskDescriptionVolumeUUIDKey) : std::nullopt;
        if (!uuid)
            if (auto known = m_uuidOfDisk.find(disk->bsdName()); known != m_uuidOfDisk.end())
                uuid = known->second;
        if (uuid)
            volumeDisappeared(*uuid);
        return;
    }
    // A path that is present means a mount, a move or a rename. All take the route of a new
    // volume, and supportAnswered then updates the existing row found by UUID.
    diskAppeared(disk);
}

// Entries without a string under "UUID" are skipped. The comparison is exact, including letter
// case.
bool VolumesPresenter::isKeepvault(const std::string& uuidString) const
{
    for (const Value& entry : m_keepvaults)
        if (const Value* uuid = entry.find("UUID"); uuid && uuid->string() && *uuid->string() == uuidString)
            return true;
    return false;
}

std::shared_ptr<Volume> VolumesPresenter::find(const std::string& uuidString) const
{
    for (const VolumeList* list : { &m_supported, &m_unsupported })
        for (const auto& v : *list)
            if (v->uuidString() == uuidString)
                return v;
    return nullptr;
}

void VolumesPresenter::volumeAppeared(const Url& url)
{
    auto path = disk::pathOfFileUrl(url);
    // A URL that yields no path is turned into a file error, so both failures go through the one
    // branch below.
    auto values = path ? disk::volumeValues(*path) : Result<disk::VolumeValues>(cocoaError(CocoaError::FileReadNoSuchFile));
    if (!values) {
        const ErrorObject& error = values.error();
        Logger().error("Error getting volume information: %{public}@", error.localizedDescription());
        // A volume this account may not read is simply not listed.
        if (!isError(error, kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoPermission)))
            present(error);
        return;
    }
    if (isKeepvault(values->uuid) || !values->browsable)
        return;
    // Must happen before the request is sent: supportAnswered discards the answer for a UUID that
    // is not in this set.
    m_present.insert(values->uuid);

    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    daemonRequest<daemonproto::VolumeValuesForKeysMethod>("Volume Appeared Connection Interrupted",
        [weak, url, values = *values](daemonproto::VolumeValuesForKeysMethod::Reply reply) {
            dispatch::Queue::main().async([weak, url, values, reply = std::move(reply)] {
                auto self = weak.lock();
                if (!self)
                    return;
                // The two failures differ: here the request got no proper reply, while the next
                // check handles an error the daemon sent. In both cases no row is added, and a
                // later report of the volume asks again.
                if (!reply) {
                    self->present(reply.error());
                    return;
                }
                if (const auto& error = std::get<1>(*reply)) {
                    Logger().error("Error checking if volume supported: (%ld) %{public}@", static_cast<long>(error->code),
                        error->localizedDescription());
                    if (!holdbayNotMounted(*error))
                        self->present(*error);
                    return;
                }
                // A reply without a dictionary becomes an empty one, which supportAnswered treats
                // as "no snapshots".
                self->supportAnswered(url, values, std::get<0>(*reply).value_or(Dictionary {}));
            });
        },
        daemonproto::OptUrl(url), daemonproto::OptArray(Array { Value(kQSXSupportsSnapshotsKey) }));
}

void VolumesPresenter::supportAnswered(const Url& url, const disk::VolumeValues& values, const Dictionary& answer)
{
    // Unmounted while the question was under way: listing it now would leave a row for a volume that
    // is gone (its disappearance was already handled).
    if (!m_present.count(values.uuid))
        return;
    // An existing row keeps its Volume object and its list. The snapshot answer is read for a new
    // volume alone, so a different answer later does not move the row.
    auto volume = find(values.uuid);
    if (!volume) {
        volume = Volume::create(values.uuid);
        const Value* supports = qsx::find(answer, kQSXSupportsSnapshotsKey);
        // A missing key or a value that is not a number puts the volume in the unsupported list.
        volume->setSupportsSnapshots(supports && supports->isNumber() && supports->boolValue());
        (volume->supportsSnapshots() ? m_supported : m_unsupported).push_back(volume);
    }
    volume->setName(values.name);
    volume->setUrl(url);
    volume->setLocalizedFormat(values.localizedFormat);
    volume->setReadonly(values.readOnly);
    volume->setIcon(values.icon);

    // These rows have no switch, so there is no freeze state to fetch and the table can be updated
    // at once.
    if (!volume->supportsSnapshots()) {
        sort(m_unsupported);
        reloadData();
        return;
    }
    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    // The table is told after the status has come in, so the switch can be drawn from it. A failed
    // reload still sorts and shows the row.
    volume->reload([weak](std::optional<ErrorObject> error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (error) {
            Logger().error("Error getting volume status: (%ld) %{public}@", static_cast<long>(error->code), error->localizedDescription());
            if (!holdbayNotMounted(*error))
                self->present(*error);
        }
        self->sort(self->m_supported);
        self->reloadData();
    });
}

void VolumesPresenter::volumeDisappeared(const std::string& uuidString)
{
    // Erased first and even when no row exists, so that a snapshot answer still on its way is
    // dropped by supportAnswered.
    m_present.erase(uuidString);
    for (VolumeList* list : { &m_supported, &m_unsupported }) {
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& v) { return v->uuidString() == uuidString; });
        if (it != list->end()) {
            list->erase(it);
            reloadData();
            // A UUID is in at most one of the lists, so the search ends with the first match.
            return;
        }
    }
}

void VolumesPresenter::showLocalHelp()
{
    if (auto url = qsxWebHelpRedirectorURL(); url && m_context.system)
        m_context.system->openURL(*url);
}

// ---- table ----

std::size_t VolumesPresenter::numberOfRows() const
{
    // With 2 supported and 3 unsupported volumes this gives 2 + 1 + 3 = 6 rows; with no
    // unsupported ones there is no group row and the result is 2.
    return m_supported.size() + (m_unsupported.empty() ? 0 : 1 + m_unsupported.size());
}

std::shared_ptr<Volume> VolumesPresenter::volumeAtRow(std::size_t row) const
{
    if (row < m_supported.size())
        return m_supported[row];
    if (m_unsupported.empty() || row == m_supported.size())
        return nullptr;
    // The check above leaves rows beyond the group row, so the unsigned subtraction cannot wrap.
    // With 2 supported volumes row 4 gives 4 - 2 - 1 = 1, the second unsupported volume.
    const std::size_t index = row - m_supported.size() - 1;
    return index < m_unsupported.size() ? m_unsupported[index] : nullptr;
}

bool VolumesPresenter::isGroupRow(std::size_t row) const
{
    // The first test matters because, without unsupported volumes, this row number is one past the
    // end of the table.
    return !m_unsupported.empty() && row == m_supported.size();
}

void VolumesPresenter::sort(VolumeList& list) const
{
    std::stable_sort(list.begin(), list.end(), [ascending = m_ascending](const auto& a, const auto& b) {
        const std::string x = lowered(a->name()), y = lowered(b->name());
        // Descending order swaps the operands instead of negating the result, since equal names
        // must compare false both ways. Names that differ only in ASCII case are equal and keep
        // their relative order.
        return ascending ? x < y : y < x;
    });
}

void VolumesPresenter::setSortAscending(bool ascending)
{
    m_ascending = ascending;
    sort(m_supported);
    sort(m_unsupported);
    reloadData();
}

// ---- the switch ----

void VolumesPresenter::showModelState(const Volume& volume, const std::shared_ptr<VolumeSwitch>& control)
{
    const std::int64_t state = switchState(volume);
    if (control->state() == state)
        return;
    // The animation leaves the state to the caller, so it is set in the completion; the capture
    // keeps the control object alive until then.
    control->animateToState(state, [control, state] { control->setState(state); });
}

void VolumesPresenter::changeVolumeState(const std::shared_ptr<Volume>& volume, const std::shared_ptr<VolumeSwitch>& control)
{
    if (!volume || !control)
        return;
    // The control already stands at its new position, so its state is the request and not the
    // volume's present condition.
    const bool freezing = control->state() == 1;
    m_changing.insert(volume->uuidString());
    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    // The completion moves to the main queue before it touches the presenter. It holds the volume
    // and the control strongly, so a row removed in the meantime does not invalidate them.
    auto done = [weak, volume, control, freezing](std::optional<ErrorObject> error) {
        dispatch::Queue::main().async([weak, volume, control, freezing, error = std::move(error)] {
            if (auto self = weak.lock())
                self->changeEnded(volume, control, freezing, error);
        });
    };
    if (auto password = QSLoggedInPassword::currentPassword().password()) {
        if (freezing)
            volume->freeze(*password, std::move(done));
        else
            volume->thaw(*password, std::move(done));
        return;
    }
    std::shared_ptr<SFAuthorization> authorization = m_context.authorization;
    // Without an authorization from the window, a new one is made for this request.
    if (!authorization)
        authorization = std::make_shared<SFAuthorization>();
    if (freezing)
        volume->freeze(*authorization, std::move(done));
    else
        volume->thaw(*authorization, std::move(done));
}

void VolumesPresenter::changeFinished(const Volume& volume)
{
    // Erases through the iterator to remove a single entry; erasing by key would remove all of
    // them. With two requests under way for one volume, the first to end leaves a count of 1 and
    // changing() stays true.
    if (auto it = m_changing.find(volume.uuidString()); it != m_changing.end())
        m_changing.erase(it);
}

void VolumesPresenter::changeEnded(const std::shared_ptr<Volume>& volume, const std::shared_ptr<VolumeSwitch>& control,
    bool freezing, std::optional<ErrorObject> error)
{
    // Already in the state asked for: the daemon has recorded the request all the same.
    if (error && (freezing ? isPosixError(*error, DarwinErrno::kEEXIST) : isPosixError(*error, DarwinErrno::kENOENT)))
        error.reset();
    // The switch is never enabled against the window's setting.
    const bool enabled = m_context.allowLocalChanges;
    std::weak_ptr<VolumesPresenter> weak = weak_from_this();
    // Fetches the daemon's state and then settles the switch. The changing mark is removed after
    // the reload, so until then a redrawn row keeps showing the person's choice.
    auto reloadThenShow = [weak, volume, control, freezing, enabled](bool presentFailure) {
        volume->reload([weak, volume, control, freezing, enabled, presentFailure](std::optional<ErrorObject> reloadError) {
            auto self = weak.lock();
            if (!self)
                return;
            self->changeFinished(*volume);
            // After a refused request the reason has already been shown, so a failing reload does
            // not add a second sheet.
            if (reloadError && presentFailure)
                self->present(*reloadError);
            showModelState(*volume, control);
            if (!freezing)
                control->setEnabled(enabled);
        });
    };
    if (!error) {
        reloadThenShow(true);
        return;
    }
    // The switch returns to the last known state at once, without waiting for the reload that
    // follows a refusal.
    showModelState(*volume, control);
    if (!freezing)
        control->setEnabled(enabled);
    if (isError(*error, kOSStatusErrorDomain, kAuthorizationCanceled)) {
        // A cancelled authorization ends without a sheet or a reload, so the mark that the reload
        // would have removed is removed here.
        changeFinished(*volume);
        return;
    }
    present(*error);
    // A refused change may still have changed something on the daemon's side: the switch ends where the
    // daemon's state says, not where the model last was.
    reloadThenShow(false);
}

} // namespace qsx::app
