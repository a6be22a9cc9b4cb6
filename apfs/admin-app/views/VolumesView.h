#pragma once
// The Volumes page of the main window: the list of VolumesPresenter, a row per volume (its disk icon
// with the frozen or thawed badge, name, format, a note while a thaw waits for the next restart, and
// the FREEZE/THAW switch), the group row "Unsupported Volumes", and the help button.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/views/TabView.h"

#include <QPointer>

#include <map>
#include <memory>
#include <string>

class QStandardItemModel;
class QTableView;

namespace qsx::app {

class VolumesPresenter;
class Volume;
class TriComponentSwitch;

// No Q_OBJECT: moc does not read the platform's C++20 headers.
class VolumesView final : public TabView {
public:
    VolumesView(AppContext& context, QWidget* parent);
    ~VolumesView() override;

    void viewWillAppear() override;

    VolumesPresenter& presenter() { return *m_presenter; }

private:
    void reloadData();
    // The texts and pictures of `row` from its volume (also when the volume changes in place).
    void fillRow(int row, const Volume& volume);

    AppContext& m_context;
    std::shared_ptr<VolumesPresenter> m_presenter;
    QStandardItemModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    // The switch of each change under way, by volume UUID: a redrawn table hands it its new control.
    std::map<std::string, std::weak_ptr<class SwitchCell>> m_changes;
    // The switch shown for each volume, by UUID: a redrawn table's new switch takes over a click its
    // predecessor has under way.
    std::map<std::string, QPointer<TriComponentSwitch>> m_switches;
    bool m_loaded = false;
};

} // namespace qsx::app
