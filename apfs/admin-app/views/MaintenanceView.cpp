/*
 * Shows the maintenance schedules in a table and hands clicks, double-clicks and selection changes
 * to a presenter, which holds the records, the selection and what may be done. The presenter
 * answers through its changed handler, which runs refresh() to bring the widgets in line with it.
 * The records are loaded when the page first comes to the front, so the refresh in the constructor
 * shows the state before loading. refresh() compares the records with the copy last shown and
 * rebuilds the rows only if they differ. While it works, a flag keeps its own selection changes
 * from going back to the presenter.
 */
#include "apfs/admin-app/views/MaintenanceView.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/views/ScheduleEditorWindow.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

// The order here is also that of the header labels and of the cell texts in rebuildRows(), so all
// three must change together. ColumnCount stays last, where its value is the number of columns, 7.
enum Column { ActiveColumn, NameColumn, FrequencyColumn, DayColumn, StartColumn, EndColumn, SummaryColumn, ColumnCount };

// The icon side also enters the row height and the width of the summary column.
constexpr int kIconSide = 16;
// The image views of the summary cell, in the order of scheduleSummary().
constexpr const char* kSummaryViewNames[] = { "softwareUpdateImageView", "runScriptImageView", "lockOutUserImageView",
    "shutdownAfterImageView", "showAlertImageView" };

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString text(const char* key) { return qs(localized(key)); }

// The editor window is made over the page's window the first time it is needed: when the page is
// made it may not be in its window yet.
class EditorOnFirstUse final : public ScheduleEditorLauncher {
public:
    // Only the page is kept here; its window is not looked up until the first edit.
    explicit EditorOnFirstUse(QWidget* page) : m_page(page) { }
    void runEditor(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done) override
    {
        // window() is read once, at the first edit; the launcher made for it serves the later
        // ones.
        if (!m_launcher)
            m_launcher = makeScheduleEditorLauncher(m_page->window());
        m_launcher->runEditor(request, std::move(done));
    }

private:
    // Not owned: the page owns this object through m_editor, so the pointer stays valid while this
    // object lives.
    QWidget* m_page;
    std::unique_ptr<ScheduleEditorLauncher> m_launcher;
};

// Draws the icons of a summary cell as template images: the accent colour when on and the label colour
// when off, or the selected text's colour in a selected row, where the accent is the row's background.
void tintSummary(QWidget* cell, bool selected)
{
    // A new cell has no "tintedSelected" property, and an invalid QVariant equals neither true nor
    // false, so its first call gets past this test. After that the icons are drawn again only when
    // the row's selection changes.
    if (!cell || cell->property("tintedSelected") == QVariant(selected))
        return;
    cell->setProperty("tintedSelected", selected);
    const QPalette palette = cell->palette();
    // These are the labels made by summaryCell(), which left the image name and the on state on
    // each as properties.
    for (auto* image : cell->findChildren<QLabel*>()) {
        const bool on = image->property("on").toBool();
        const QColor tint = selected ? palette.color(QPalette::HighlightedText)
                                     : palette.color(on ? QPalette::Highlight : QPalette::WindowText);
        image->setPixmap(templateImage(image->property("imageName").toString().toStdString(), QSize(kIconSide, kIconSide), tint,
            cell->devicePixelRatioF()));
    }
}

// The five icons of a row, with their tool tips.
QWidget* summaryCell(const Dictionary& schedule, QWidget* parent)
{
    auto* cell = new QWidget(parent);
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(6);
    const auto icons = scheduleSummary(schedule);
    // The index also picks from kSummaryViewNames, so that array needs at least as many names as
    // scheduleSummary() returns icons.
    for (std::size_t i = 0; i < icons.size(); ++i) {
        auto* image = new QLabel(cell);
        image->setObjectName(QString::fromLatin1(kSummaryViewNames[i]));
        image->setFixedSize(kIconSide, kIconSide);
        image->setToolTip(qs(icons[i].toolTip));
        // No pixmap is set here: the label stays blank until refresh() calls tintSummary(), which
        // reads these two properties.
        image->setProperty("imageName", qs(icons[i].imageName));
        image->setProperty("on", icons[i].on);
        layout->addWidget(image);
    }
    layout->addStretch(1);
    return cell;
}

} // namespace

// The editor is made before the presenter, which gets a reference to it. The widgets come next,
// then the connections, and the first refresh() last because it touches nearly all of them.
MaintenanceView::MaintenanceView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
    , m_editor(std::make_unique<EditorOnFirstUse>(this))
    , m_presenter(MaintenancePresenter::create(context, *m_editor))
{
    setObjectName(QStringLiteral("maintenanceView"));

    auto* heading = makeHeading(text("Maintenance Schedules"), this);

    m_model = new QStandardItemModel(0, ColumnCount, this);
    m_model->setHorizontalHeaderLabels({ text("Active"), text("Name"), text("Frequency"), text("Day"), text("Start"), text("End"),
        text("Summary") });
    m_table = makeListTable("scheduleTable", m_model, QAbstractItemView::ExtendedSelection, this);
    m_table->setWordWrap(false);
    // The taller of text and icon sets the row height, plus 10. A font height of 14 gives 16 + 10
    // = 26, and one of 20 gives 30.
    m_table->verticalHeader()->setDefaultSectionSize(std::max(m_table->fontMetrics().height(), kIconSide) + 10);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsClickable(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // This must follow the call above, which sets the mode of all sections and would undo the
    // stretch.
    header->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    header->resizeSection(ActiveColumn, 54);
    header->resizeSection(FrequencyColumn, 96);
    header->resizeSection(DayColumn, 150);
    header->resizeSection(StartColumn, 76);
    header->resizeSection(EndColumn, 76);
    // Five icons, the four gaps of 6 between them and 16 to spare: 80 + 24 + 16 = 120. The cell's
    // side margins take 8 of the spare 16.
    header->resizeSection(SummaryColumn, 5 * kIconSide + 4 * 6 + 16);

    m_infoView = new QLabel(text("No maintenance schedules. Click + to add a schedule."), this);
    m_infoView->setObjectName(QStringLiteral("infoView"));
    m_infoView->setAlignment(Qt::AlignCenter);
    m_infoView->setWordWrap(true);
    m_infoView->setFrameShape(QFrame::StyledPanel);
    m_infoView->setMargin(10);
    m_infoView->setForegroundRole(QPalette::PlaceholderText);
    m_infoView->hide();

    m_add = makeSmallButton(QStringLiteral("+"), "addSchedule", text("Add"), this);
    m_remove = makeSmallButton(QString(QChar(0x2212)), "removeSchedule", text("Delete"), this);
    m_edit = makeSmallButton(text("Edit"), "editSchedule", text("Edit"), this);
    auto* help = makeHelpButton(this);
    auto* buttons = makeListButtonRow(m_add, m_remove, m_edit, help);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(heading);
    layout->addWidget(m_infoView);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    connect(m_add, &QPushButton::clicked, this, [this] { m_presenter->add(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { m_presenter->remove(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { m_presenter->edit(); });
    connect(help, &QPushButton::clicked, this, [this] { m_presenter->showLocalHelp(); });
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // An invalid index gives no row, and its column is -1, so the second argument is false.
        // That argument tells the presenter that the double-click fell on the check box column.
        m_presenter->doubleClickEdit(index.isValid() ? std::optional<std::size_t>(static_cast<std::size_t>(index.row())) : std::nullopt,
            index.column() == ActiveColumn);
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // refresh() changes the selection itself; without this test that would reach the presenter
        // as the user's choice.
        if (m_refreshing)
            return;
        std::vector<std::size_t> rows;
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            rows.push_back(static_cast<std::size_t>(index.row()));
        // The selection model lists rows by selection range, not by position. Row 3 picked before
        // row 1 may come as 3, 1 and is passed on as 1, 3.
        std::sort(rows.begin(), rows.end());
        m_presenter->setSelectedRows(rows);
    });

    m_presenter->setChangedHandler([this] { refresh(); });
    refresh();
}

MaintenanceView::~MaintenanceView()
{
    // The presenter is held by a shared pointer and could outlive the page. Its handler captures
    // this page, so it is cleared before the page goes.
    m_presenter->setChangedHandler(nullptr);
}

void MaintenanceView::viewWillAppear()
{
    if (m_loaded)
        return;
    // Set before load(), so another call made while loading does not start a second load.
    m_loaded = true;
    m_presenter->load();
}

void MaintenanceView::rebuildRows()
{
    const MaintenancePresenter& p = *m_presenter;
    // Removing the rows also drops their cell widgets and the selection. refresh() has set
    // m_refreshing by now and puts the selection back from the presenter afterwards, so this must
    // not be called on its own.
    m_model->setRowCount(0);
    m_shown.clear();
    for (std::size_t row = 0; row < p.rowCount(); ++row) {
        const Dictionary& schedule = p.schedule(row);
        m_shown.push_back(schedule);
        QList<QStandardItem*> items;
        // One text per column, in the order of Column. The first and last are empty because
        // widgets are laid over those cells.
        for (const std::string& cell : { std::string(), scheduleNameOf(schedule), scheduleFrequencyText(schedule), scheduleDaysText(schedule),
                 scheduleStartText(schedule), scheduleEndText(schedule), std::string() })
            items << new QStandardItem(qs(cell));
        // The row has to be in the model before widgets can be set on its indexes.
        m_model->appendRow(items);
        const int r = static_cast<int>(row);

        // The holder is there to centre the check box in its cell. The table takes ownership of
        // widgets set on its indexes.
        auto* holder = new QWidget(m_table);
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        auto* checkbox = new QCheckBox(holder);
        checkbox->setObjectName(QStringLiteral("activeCheckbox.") + qs(scheduleNameOf(schedule)));
        holderLayout->addWidget(checkbox, 0, Qt::AlignCenter);
        // clicked comes from the user and not from setChecked(), so updateCheckboxes() does not
        // trigger it. The captured row number stays right because a change in the records or their
        // order makes refresh() build the rows again.
        connect(checkbox, &QCheckBox::clicked, this, [this, row](bool checked) { m_presenter->setActive(row, checked); });
        m_table->setIndexWidget(m_model->index(r, ActiveColumn), holder);
        m_table->setIndexWidget(m_model->index(r, SummaryColumn), summaryCell(schedule, m_table));
    }
}

// Runs at each refresh, even when the rows are kept, so a box the user has just clicked goes back
// to what the presenter says.
void MaintenanceView::updateCheckboxes()
{
    const bool local = m_context.allowLocalChanges;
    for (std::size_t row = 0; row < m_presenter->rowCount(); ++row) {
        QWidget* holder = m_table->indexWidget(m_model->index(static_cast<int>(row), ActiveColumn));
        auto* checkbox = holder ? holder->findChild<QCheckBox*>() : nullptr;
        if (!checkbox)
            continue;
        checkbox->setChecked(m_presenter->activeCheckbox(row));
        checkbox->setEnabled(local);
    }
}

void MaintenanceView::refresh()
{
    m_refreshing = true;
    const MaintenancePresenter& p = *m_presenter;
    // Rows are made again only when the records changed: a click that only selects keeps its row.
    if (p.schedules() != m_shown)
        rebuildRows();
    updateCheckboxes();

    // Each range spans the full width of its row, since selectedRows() reports only rows selected
    // in all columns.
    QItemSelection selection;
    for (std::size_t row : p.selectedRows())
        selection.select(m_model->index(static_cast<int>(row), 0), m_model->index(static_cast<int>(row), ColumnCount - 1));
    if (selection != m_table->selectionModel()->selection())
        m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // Rows whose selection state has not changed are skipped inside tintSummary().
    const auto selected = p.selectedRows();
    for (std::size_t row = 0; row < p.rowCount(); ++row)
        tintSummary(m_table->indexWidget(m_model->index(static_cast<int>(row), SummaryColumn)),
            std::find(selected.begin(), selected.end(), row) != selected.end());

    const MaintenanceState& s = p.state();
    const bool local = m_context.allowLocalChanges;
    m_infoView->setVisible(!s.infoViewHidden);
    // A button needs both the permission for local changes and the presenter's consent for its
    // action.
    m_add->setEnabled(local && s.allowAdd);
    m_edit->setEnabled(local && s.allowEdit);
    m_remove->setEnabled(local && s.allowDelete);
    m_refreshing = false;
}

} // namespace qsx::app
