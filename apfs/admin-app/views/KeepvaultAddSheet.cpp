/*
 * Lets the user pick one or more accounts from a list of candidates and hands the chosen ones to a
 * callback. The candidates are sorted before the table is filled, so row numbers serve as indexes
 * into m_candidates from then on. Both accept() and reject() close the dialog first and then call
 * finish(), which delivers code 1 with the chosen users or code 0 with none. The callback runs
 * later from the event loop, not inside the button's click.
 */
#include "apfs/admin-app/views/KeepvaultAddSheet.h"

#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/views/UserImages.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The order must match the header labels and the items passed to appendRow(), since these values
// are used as section numbers.
enum Column { TypeColumn, FullNameColumn, ShortNameColumn, InfoColumn };

} // namespace

KeepvaultAddSheet::KeepvaultAddSheet(SystemUsers candidates, SystemActions* system, QWidget* window,
    std::function<void(int, SystemUsers)> done)
    : QDialog(window)
    , m_candidates(std::move(candidates))
    , m_system(system)
    , m_done(std::move(done))
{
    setObjectName(QStringLiteral("keepvaultAddSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qs(localized("Add Keepvaults")));

    auto* message = new QLabel(qs(localized("Choose the users to create a Keepvault for.")), this);
    message->setObjectName(QStringLiteral("messageText"));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);

    // The shared Keepvault first, then the users by full name.
    std::stable_sort(m_candidates.begin(), m_candidates.end(), [](const auto& a, const auto& b) {
        // The sort is stable, so users that the descriptors rank equally keep the order in which
        // they were supplied.
        return keepvaultOrderedBefore(a->isGlobalKeepvaultUser(), a->fullName, b->isGlobalKeepvaultUser(), b->fullName,
            defaultKeepvaultSortDescriptors());
    });

    m_model = new QStandardItemModel(0, 4, this);
    m_model->setHorizontalHeaderLabels({ QString(), qs(localized("Full Name")), qs(localized("Short Name")), qs(localized("Account")) });
    m_table = makeListTable("userTable", m_model, QAbstractItemView::ExtendedSelection, this);
    const int side = 28;
    m_table->setIconSize(QSize(side, side));
    // Leaves 8 pixels around the 28 pixel picture, giving rows 36 high; the picture column gets 16
    // extra and is 44 wide.
    m_table->verticalHeader()->setDefaultSectionSize(side + 8);
    // The headers do not react to clicks, which fits the fixed order: finish() maps a row straight
    // to the candidate at the same position.
    m_table->horizontalHeader()->setSectionsClickable(false);
    m_table->horizontalHeader()->setSectionResizeMode(TypeColumn, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(TypeColumn, side + 16);
    m_table->horizontalHeader()->resizeSection(FullNameColumn, 170);
    m_table->horizontalHeader()->resizeSection(ShortNameColumn, 120);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (const auto& user : m_candidates) {
        // The picture is rendered for this widget's pixel ratio, so it stays sharp on high-density
        // screens.
        auto* picture = new QStandardItem(QIcon(userImage(user->image, QSize(side, side), devicePixelRatioF())), QString());
        m_model->appendRow({ picture, new QStandardItem(qs(user->fullName)), new QStandardItem(qs(user->shortName)),
            new QStandardItem(qs(user->info())) });
    }

    m_ok = new QPushButton(qs(localized("OK")), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setDefault(true);
    auto* cancel = new QPushButton(qs(localized("Cancel")), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    auto* help = makeHelpButton(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_ok);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addWidget(message);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
    resize(520, 340);

    connect(m_ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(help, &QPushButton::clicked, this, [this] {
        // Help does nothing when there is no URL or when the sheet was given no system actions,
        // which is allowed to be null.
        if (auto url = qsxWebHelpRedirectorURL(); url && m_system)
            m_system->openURL(*url);
    });
    // Nothing chosen, nothing to create: OK waits for a choice.
    auto selectionChanged = [this] { m_ok->setEnabled(m_table->selectionModel()->hasSelection()); };
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, selectionChanged);
    // A double-click on a row acts as OK and takes the whole current selection, not just the row
    // under the pointer.
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            accept();
    });
    // Called once by hand, because no signal has reported the initial state; with nothing selected
    // OK starts out disabled.
    selectionChanged();
}

void KeepvaultAddSheet::accept()
{
    // Repeats the condition that enables OK, since accept() can also be reached by double-click or
    // from other code. Without a selection the sheet simply stays open.
    if (!m_table->selectionModel()->hasSelection())
        return;
    // Closing only schedules the deletion of the sheet, so the table and its selection can still
    // be read by finish().
    QDialog::accept();
    finish(1);
}

void KeepvaultAddSheet::reject()
{
    QDialog::reject();
    finish(0);
}

// Collects the result while the sheet still exists and posts the callback with its own copy of the
// data. The timer belongs to the application object, not the sheet, so deleting the sheet does not
// cancel the call.
void KeepvaultAddSheet::finish(int code)
{
    // The callback is moved out and the member emptied, so a second call to finish() finds nothing
    // and the answer is given at most once.
    auto done = std::move(m_done);
    m_done = nullptr;
    if (!done)
        return;
    SystemUsers chosen;
    if (code == 1) {
        QModelIndexList rows = m_table->selectionModel()->selectedRows();
        // The selection model does not promise row order. Picking row 4 and then row 1 is put back
        // to 1, 4, so the users are delivered in the order the table shows them.
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const QModelIndex& row : rows)
            chosen.push_back(m_candidates.at(static_cast<std::size_t>(row.row())));
    }
    // Later, from the event loop, once this sheet is off the window: what follows may ask for an
    // administrator and open the results sheet on the same window.
    QTimer::singleShot(0, QCoreApplication::instance(),
        [done = std::move(done), code, chosen = std::move(chosen)]() mutable { done(code, std::move(chosen)); });
}

} // namespace qsx::app
