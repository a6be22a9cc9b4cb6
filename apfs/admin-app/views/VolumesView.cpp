#include "apfs/admin-app/views/VolumesView.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/core/VolumesPresenter.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/views/TriComponentSwitch.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

enum Column { VolumeColumn, FormatColumn, NoteColumn, SwitchColumn, ColumnCount };
constexpr int kIconSide = 32;
constexpr int kRowHeight = 40;

const char* iconName(disk::VolumeIcon icon)
{
    switch (icon) {
    case disk::VolumeIcon::ExternalDisk:
        return "ExternalDisk";
    case disk::VolumeIcon::RemovableDisk:
        return "RemovableDisk";
    case disk::VolumeIcon::InternalDisk:
        break;
    }
    return "InternalDisk";
}

// The disk's picture with the state badge in its lower right corner.
QIcon volumeIcon(const Volume& volume, qreal ratio)
{
    QPixmap picture(QSize(kIconSide, kIconSide) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.drawPixmap(0, 0, bundleImage(iconName(volume.icon()), QSize(kIconSide, kIconSide), ratio));
    if (!volume.badgeIcon().empty()) {
        const int badge = kIconSide / 2;
        p.drawPixmap(kIconSide - badge, kIconSide - badge, bundleImage(volume.badgeIcon(), QSize(badge, badge), ratio));
    }
    p.end();
    return QIcon(picture);
}

// The row's switch, as the presenter drives it; silent once its widget is gone (the table was
// redrawn while a freeze or thaw was under way).
} // namespace

// The switch a change acts on when it ends. The table may be redrawn meanwhile (a volume mounts, the
// list is sorted): the cell then moves to the new row's control, which takes over the old one's
// position, so the change ends on what is shown and a second click cannot start a second change.
class SwitchCell final : public VolumeSwitch {
public:
    explicit SwitchCell(TriComponentSwitch* control) : m_control(control) { }
    TriComponentSwitch* control() const { return m_control; }
    void moveTo(TriComponentSwitch* control)
    {
        if (m_control) {
            control->setState(m_control->state());
            control->setEnabled(m_control->isEnabled());
        }
        m_control = control;
    }
    std::int64_t state() const override { return m_control ? m_control->state() : 0; }
    void setState(std::int64_t state) override
    {
        if (m_control)
            m_control->setState(state);
    }
    void animateToState(std::int64_t state, std::function<void()> completion) override
    {
        if (m_control)
            m_control->animateKnobToState(state, std::move(completion));
    }
    void setEnabled(bool enabled) override
    {
        if (m_control)
            m_control->setEnabled(enabled);
    }

private:
    QPointer<TriComponentSwitch> m_control;
};

VolumesView::VolumesView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
    , m_presenter(VolumesPresenter::create(context))
{
    setObjectName(QStringLiteral("volumesView"));

    auto* heading = makeHeading(qs(localized("Volumes")), this);
    auto* explanation = new QLabel(qs(localized("Freeze or thaw each internal volume. A frozen volume returns to its frozen state at every restart.")), this);
    explanation->setWordWrap(true);

    m_model = new QStandardItemModel(0, ColumnCount, this);
    m_model->setHorizontalHeaderLabels({ qs(localized("Volume")), qs(localized("Format")), QString(), qs(localized("State")) });
    m_table = makeListTable("volumeTable", m_model, QAbstractItemView::SingleSelection, this);
    m_table->setIconSize(QSize(kIconSide, kIconSide));
    m_table->setWordWrap(false);
    m_table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    auto* header = m_table->horizontalHeader();
    header->setSectionResizeMode(VolumeColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(FormatColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(NoteColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(SwitchColumn, QHeaderView::Fixed);
    header->resizeSection(SwitchColumn, 120);
    // Only the volume column sorts (by name).
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(VolumeColumn, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        if (column != VolumeColumn) {
            m_table->horizontalHeader()->setSortIndicator(VolumeColumn,
                m_presenter->sortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
            return;
        }
        m_presenter->setSortAscending(order == Qt::AscendingOrder);
    });

    auto* help = makeHelpButton(this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(help);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(heading);
    layout->addWidget(explanation);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    connect(help, &QPushButton::clicked, this, [this] { m_presenter->showLocalHelp(); });
    m_presenter->setReloadDataHandler([this] { reloadData(); });
}

VolumesView::~VolumesView()
{
    m_presenter->setReloadDataHandler(nullptr);
    for (const auto* list : { &m_presenter->supportedVolumes(), &m_presenter->unsupportedVolumes() })
        for (const auto& volume : *list)
            volume->setChangedHandler(nullptr);
}

void VolumesView::viewWillAppear()
{
    if (!m_loaded) {
        m_loaded = true;
        m_presenter->viewDidLoad();
    }
    m_presenter->viewWillAppear();
    // The window may have changed its mind about local changes while the page was hidden.
    for (auto* control : m_table->findChildren<TriComponentSwitch*>())
        control->setEnabled(m_presenter->switchEnabled());
}

void VolumesView::fillRow(int row, const Volume& volume)
{
    const bool supported = volume.supportsSnapshots();
    const QPalette& palette = m_table->palette();
    // Volumes that cannot be frozen read dimmed, as tertiary text.
    QColor tertiary = palette.color(QPalette::Text);
    tertiary.setAlphaF(0.35);
    QColor secondary = palette.color(QPalette::Text);
    secondary.setAlphaF(0.6);
    const QColor nameColor = supported ? palette.color(QPalette::Text) : tertiary;
    const QColor detailColor = supported ? secondary : tertiary;

    auto* name = m_model->item(row, VolumeColumn);
    name->setText(qs(volume.name()));
    name->setIcon(volumeIcon(volume, devicePixelRatioF()));
    name->setForeground(nameColor);
    auto* format = m_model->item(row, FormatColumn);
    format->setText(qs(volume.localizedFormat()));
    format->setForeground(detailColor);
    auto* note = m_model->item(row, NoteColumn);
    note->setText(volume.remountRequired() ? qs(localized("Restart required.")) : QString());
    note->setForeground(detailColor);
    // The switch follows every reload (the page coming to the front reloads each volume), except while
    // the person's own change is under way, from the click on.
    if (auto* holder = m_table->indexWidget(m_model->index(row, SwitchColumn)))
        if (auto* control = holder->findChild<TriComponentSwitch*>();
            control && !m_presenter->changing(volume) && !control->clickPending())
            control->setState(VolumesPresenter::switchState(volume));
}

void VolumesView::reloadData()
{
    std::map<std::string, std::shared_ptr<SwitchCell>> changes;
    for (const auto& [uuid, weakCell] : m_changes)
        if (auto cell = weakCell.lock())
            changes.emplace(uuid, cell);
    m_changes.clear();
    const auto oldSwitches = std::exchange(m_switches, {});
    std::vector<QPointer<QWidget>> oldHolders;
    for (int row = 0; row < m_model->rowCount(); ++row)
        oldHolders.emplace_back(m_table->indexWidget(m_model->index(row, SwitchColumn)));
    m_table->clearSpans();
    m_model->setRowCount(0);
    const std::size_t rows = m_presenter->numberOfRows();
    for (std::size_t r = 0; r < rows; ++r) {
        const int row = static_cast<int>(r);
        QList<QStandardItem*> items;
        for (int c = 0; c < ColumnCount; ++c) {
            auto* item = new QStandardItem;
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            items.append(item);
        }
        m_model->appendRow(items);
        if (m_presenter->isGroupRow(r)) {
            for (auto* item : items)
                item->setFlags(Qt::ItemIsEnabled);
            items[VolumeColumn]->setText(qs(localized("Unsupported Volumes")));
            QFont font = m_table->font();
            font.setBold(true);
            items[VolumeColumn]->setFont(font);
            items[VolumeColumn]->setForeground(m_table->palette().color(QPalette::Text));
            m_table->setSpan(row, 0, 1, ColumnCount);
            continue;
        }
        auto volume = m_presenter->volumeAtRow(r);
        if (!volume)
            continue;
        fillRow(row, *volume);
        // The row follows its volume's changes (a reload after a freeze) without redrawing the table.
        std::weak_ptr<Volume> weak = volume;
        QPointer<VolumesView> self(this);
        volume->setChangedHandler([self, weak, row] {
            auto v = weak.lock();
            if (self && v && row < self->m_model->rowCount() && self->m_presenter->volumeAtRow(static_cast<std::size_t>(row)) == v)
                self->fillRow(row, *v);
        });
        if (!volume->supportsSnapshots())
            continue;
        auto* holder = new QWidget;
        auto* holderLayout = new QHBoxLayout(holder);
        holderLayout->setContentsMargins(8, 0, 8, 0);
        auto* control = new TriComponentSwitch(QSize(96, 24), holder);
        control->setObjectName(qs("volumeStateSwitch." + volume->name()));
        control->setState(VolumesPresenter::switchState(*volume));
        control->setEnabled(m_presenter->switchEnabled());
        holderLayout->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignLeft);
        std::weak_ptr<VolumesPresenter> presenter = m_presenter;
        if (auto change = changes.find(volume->uuidString()); change != changes.end() && m_presenter->changing(*volume)) {
            change->second->moveTo(control);
            m_changes.insert(*change);
        }
        control->setAction([self, presenter, weak](TriComponentSwitch& sender) {
            auto p = presenter.lock();
            auto v = weak.lock();
            if (!self || !p || !v)
                return;
            auto cell = std::make_shared<SwitchCell>(&sender);
            self->m_changes[v->uuidString()] = cell;
            p->changeVolumeState(v, cell);
        });
        // A click whose knob is still sliding: its action runs on this switch, which shows its choice.
        if (auto old = oldSwitches.find(volume->uuidString()); old != oldSwitches.end() && old->second)
            control->takeOverClick(*old->second);
        m_switches[volume->uuidString()] = control;
        m_table->setIndexWidget(m_model->index(row, SwitchColumn), holder);
    }
    // The old switches go before the event loop runs again, not later: a switch is found by its
    // volume's name, and a second one of the same name must never be seen.
    for (auto& holder : oldHolders)
        delete holder.data();
}

} // namespace qsx::app
