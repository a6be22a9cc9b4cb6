/*
 * Shows the presenter's list in a table and hands user actions back to it: buttons, title clicks
 * and selection changes go to the presenter, and its change callback runs refresh(), which brings
 * the table, selection, sort arrow, note and buttons into line. The presenter holds the order and
 * the selection; the table only mirrors them, with equal row numbers on both sides. The
 * m_refreshing flag keeps the view's own updates from coming back as user selections. The
 * presenter also opens the two sheets through this view.
 */
#include "apfs/admin-app/views/KeepvaultsView.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/views/KeepvaultAddSheet.h"
#include "apfs/admin-app/views/KeepvaultResultsSheet.h"
#include "apfs/admin-app/views/UserImages.h"
#include "apfs/apfs-common/QSXConstants.h"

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

QString qs(const std::string& s) { return QString::fromStdString(s); }

enum Column { TypeColumn, NameColumn };

// Any section other than the first counts as the name column, so a further column needs a case
// here and in sectionOf().
KeepvaultColumn columnOf(int section) { return section == TypeColumn ? KeepvaultColumn::Type : KeepvaultColumn::Name; }
int sectionOf(KeepvaultColumn column) { return column == KeepvaultColumn::Type ? TypeColumn : NameColumn; }

} // namespace

KeepvaultsView::KeepvaultsView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
    , m_presenter(context, *this)
{
    setObjectName(QStringLiteral("keepvaultsView"));

    auto* heading = makeHeading(qs(localized("Keepvaults")), this);
    auto* explanation = new QLabel(qs(localized("A Keepvault is a volume that keeps its contents while the computer is frozen: one for every user who has one, and one shared by everyone.")), this);
    explanation->setWordWrap(true);

    m_model = new QStandardItemModel(0, 2, this);
    m_model->setHorizontalHeaderLabels({ qs(localized("Type")), qs(localized("Name")) });
    m_table = makeListTable("keepvaultTable", m_model, QAbstractItemView::ExtendedSelection, this);
    m_table->setIconSize(QSize(18, 18));
    m_table->verticalHeader()->setDefaultSectionSize(26);
    m_table->horizontalHeader()->setSectionResizeMode(TypeColumn, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(TypeColumn, 54);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // The header reports sectionClicked only for clickable sections. The table does not sort by
    // itself: the click goes to sortBy(), and the rows come back sorted from the presenter.
    m_table->horizontalHeader()->setSectionsClickable(true);
    m_table->horizontalHeader()->setSortIndicatorShown(true);

    // The note stands in the empty list, centred.
    m_info = new QLabel(qs(localized("There are no Keepvaults yet. Click + to create one for a user, or the one shared by everyone.")), m_table->viewport());
    m_info->setObjectName(QStringLiteral("infoView"));
    m_info->setWordWrap(true);
    m_info->setAlignment(Qt::AlignCenter);
    m_info->setForegroundRole(QPalette::PlaceholderText);
    // A layout on the viewport keeps the note centred and wrapped to the list's width when the
    // table is resized.
    auto* infoLayout = new QVBoxLayout(m_table->viewport());
    infoLayout->setContentsMargins(24, 24, 24, 24);
    infoLayout->addWidget(m_info, 0, Qt::AlignCenter);

    m_add = makeSmallButton(QStringLiteral("+"), "addKeepvault", qs(m_presenter.addButtonToolTip()), this);
    m_remove = makeSmallButton(QString(QChar(0x2212)), "removeKeepvault", qs(m_presenter.deleteButtonToolTip()), this);
    auto* help = makeHelpButton(this);
    // There is nothing to edit about a Keepvault here, so the row is made without an edit button.
    auto* buttons = makeListButtonRow(m_add, m_remove, nullptr, help);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(heading);
    layout->addWidget(explanation);
    layout->addSpacing(4);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    connect(m_add, &QPushButton::clicked, this, [this] { m_presenter.add(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { m_presenter.remove(); });
    connect(help, &QPushButton::clicked, this, [this] { m_presenter.showLocalHelp(); });
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) { sortBy(section); });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Changes made by refresh() came from the presenter and must not be sent back to it.
        if (m_refreshing)
            return;
        std::vector<std::size_t> rows;
        // Selection is by whole rows, so each selected row gives one index and its number appears
        // once in the vector.
        for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
            rows.push_back(static_cast<std::size_t>(index.row()));
        m_presenter.setSelectedRows(std::move(rows));
    });

    // Set only now because refresh() touches the table, the note and both buttons, which must
    // exist first. The direct call shows the presenter's starting state without waiting for a
    // change.
    m_presenter.setOnChange([this] { refresh(); });
    refresh();
}

KeepvaultsView::~KeepvaultsView() = default;

void KeepvaultsView::viewWillAppear()
{
    if (m_loaded)
        return;
    // Set before the call, so that a second viewWillAppear() during loading does not load again.
    m_loaded = true;
    m_presenter.viewDidLoad();
}

void KeepvaultsView::openAddSheet(const SystemUsers& candidates, std::function<void(int, SystemUsers)> done)
{
    // window() is asked at opening time, when the page sits in its final window; the sheet then
    // blocks that whole window and not just the page.
    auto* sheet = new KeepvaultAddSheet(candidates, m_context.system, window(), std::move(done));
    sheet->open();
}

void KeepvaultsView::openResultsSheet(std::shared_ptr<KeepvaultBatch> batch)
{
    auto* sheet = new KeepvaultResultsSheet(std::move(batch), window());
    sheet->open();
}

void KeepvaultsView::sortBy(int section)
{
    // The clicked column leads; clicking the leading column again turns its order round.
    auto descriptors = m_presenter.sortDescriptors();
    const KeepvaultColumn column = columnOf(section);
    bool ascending = true;
    if (!descriptors.empty() && descriptors.front().column == column)
        ascending = !descriptors.front().ascending;
    const KeepvaultColumn other = column == KeepvaultColumn::Type ? KeepvaultColumn::Name : KeepvaultColumn::Type;
    // The other column always follows in ascending order. With name ascending in front, a click on
    // the name gives name descending, then type ascending; a click on the type after that gives
    // type ascending, then name ascending.
    m_presenter.setSortDescriptors({ { column, ascending }, { other, true } });
}

void KeepvaultsView::refresh()
{
    // Must be set before the rows are touched: removing selected rows changes the selection, and
    // without the flag the presenter would be told that nothing is selected just before its
    // selection is read below.
    m_refreshing = true;
    const Array& rows = m_presenter.keepvaults();
    // The rows are rebuilt only when their contents differ from those shown, so a change of
    // selection or button state alone leaves the items and the scroll position as they are.
    if (rows != m_shown) {
        // Removes the rows but keeps the columns and their titles, which clear() would drop too.
        m_model->setRowCount(0);
        const int side = m_table->iconSize().height();
        for (const Value& row : rows) {
            const Value* global = row.find(kKeepvaultIsGlobalKey);
            // A row without the key counts as a user's Keepvault.
            const bool isGlobal = global && global->boolValue();
            auto* type = new QStandardItem(QIcon(userImage(UserImage { UserImage::Kind::System, isGlobal ? kEveryoneImageName : kUserImageName, {}, {} }, QSize(side, side), devicePixelRatioF())), QString());
            type->setData(qs(localized(isGlobal ? "Everyone" : "User")), Qt::ToolTipRole);
            // A missing name, or one that is not a string, leaves the cell empty but still adds
            // the row, so that the row numbers keep matching the presenter's.
            const Value* name = row.find(kKeepvaultNameKey);
            m_model->appendRow({ type, new QStandardItem(name && name->string() ? qs(*name->string()) : QString()) });
        }
        m_shown = rows;
    }
    // Built after the rows, since it needs indexes of the new model rows. Each range spans both
    // columns to select the whole row, and an empty selection clears the one in the table.
    QItemSelection selection;
    for (std::size_t row : m_presenter.selectedRows())
        selection.select(m_model->index(static_cast<int>(row), TypeColumn), m_model->index(static_cast<int>(row), NameColumn));
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // This only moves the arrow to the leading column; it is not reported as a title click, so it
    // does not lead back into sortBy(). With no descriptors the arrow stays where it was.
    if (const auto& descriptors = m_presenter.sortDescriptors(); !descriptors.empty())
        m_table->horizontalHeader()->setSortIndicator(sectionOf(descriptors.front().column),
            descriptors.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    m_info->setVisible(!m_presenter.infoViewHidden());
    m_add->setEnabled(m_presenter.allowAdd());
    m_remove->setEnabled(m_presenter.allowDelete());
    m_refreshing = false;
}

} // namespace qsx::app
