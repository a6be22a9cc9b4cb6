/*
 * Shows the product passwords by description under an on/off switch and passes user actions to a
 * presenter. The presenter reports changes through a handler that runs refresh(), which fills the
 * list again and sets the selection, switch and buttons from the presenter's answers. It asks for
 * a password through a callback given at construction, and the page opens the sheet for it. The
 * list is loaded on the first visit, and a flag keeps selection changes made by refresh() from
 * going back to the presenter.
 */
#include "apfs/admin-app/views/PasswordsView.h"

#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/PasswordAddEditSheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// An on/off switch drawn as a sliding knob in a rounded track; it is a check box underneath, so its
// state and clicks are the check box's.
class SwitchButton final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

    // Track, a gap of 8 and the text side by side, with 4 added to the taller of the two. A text
    // of 100 by 16 gives 38 + 8 + 100 = 146 by 22 + 4 = 26.
    QSize sizeHint() const override
    {
        const QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
        return { kTrackWidth + 8 + text.width(), std::max(kTrackHeight, text.height()) + 4 };
    }

protected:
    // The whole widget takes clicks. The base class goes by the style's check box area, which need
    // not match the track drawn here.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The track is centred vertically: a height of 26 puts its top at 2 and its bottom at 24.
        const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
        QColor on = palette().color(QPalette::Highlight);
        QColor off(0xCF, 0xCF, 0xCF);
        QColor fill = isChecked() ? on : off;
        // A disabled switch keeps its on or off colour but is drawn partly transparent.
        if (!isEnabled())
            fill.setAlpha(110);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
        // The knob is 22 - 4 = 18 across, which leaves 2 around it. The track runs from 1 to 39,
        // so the knob starts at 39 - 18 - 2 = 19 when on and at 1 + 2 = 3 when off.
        const double knob = kTrackHeight - 4;
        const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
        p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF4, 0xF4, 0xF4));
        p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
        p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        // The text starts at 38 + 8 = 46, the same offset that sizeHint() allows for.
        p.drawText(QRect(kTrackWidth + 8, 0, width() - kTrackWidth - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    static constexpr int kTrackWidth = 38;
    // Half of this, 11, is the corner radius, which makes the ends of the track half circles.
    static constexpr int kTrackHeight = 22;
};

} // namespace

// m_context is set before the presenter is made. The callback captures this page and calls
// openSheet(), so the presenter needs no knowledge of the widget.
PasswordsView::PasswordsView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
    , m_presenter(context, [this](const PasswordSheetSetup& setup, std::function<void(PasswordSheetResult)> done) {
        openSheet(setup, std::move(done));
    })
{
    setObjectName(QStringLiteral("passwordsView"));

    auto* heading = makeHeading(qs(localized("Quiescor Passwords")), this);
    auto* explanation = new QLabel(qs(localized("Quiescor passwords let people log in to Quiescor Mac without an administrator account. Up to four passwords can be kept.")), this);
    explanation->setWordWrap(true);

    m_switch = new SwitchButton(qs(localized("Enable Quiescor passwords")), this);
    m_switch->setObjectName(QStringLiteral("enablePasswords"));

    m_model = new QStandardItemModel(0, 1, this);
    m_model->setHorizontalHeaderLabels({ qs(localized("Description")) });
    // Single selection matches the presenter, which keeps one optional row.
    m_table = makeListTable("tableView", m_model, QAbstractItemView::SingleSelection, this);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 8);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionsClickable(false);

    m_add = makeSmallButton(QStringLiteral("+"), "addPassword", qs(localized("Add")), this);
    m_remove = makeSmallButton(QString(QChar(0x2212)), "removePassword", qs(localized("Delete")), this);
    m_edit = makeSmallButton(qs(localized("Edit")), "editPassword", qs(localized("Edit")), this);
    auto* help = makeHelpButton(this);
    auto* buttons = makeListButtonRow(m_add, m_remove, m_edit, help);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(heading);
    layout->addWidget(explanation);
    layout->addSpacing(4);
    layout->addWidget(m_switch);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    // clicked is sent for the user's clicks and not for setChecked(), so refresh() can set the
    // switch without calling the presenter back.
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool checked) { m_presenter.onEnablePasswordChange(checked); });
    connect(m_add, &QPushButton::clicked, this, [this] { m_presenter.add(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { m_presenter.remove(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { m_presenter.edit(); });
    connect(help, &QPushButton::clicked, this, [this] { m_presenter.showLocalHelp(); });
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // Stays empty when the double-click hit no row. Otherwise the row is made the selected one
        // first, so the selection and the row to edit agree.
        std::optional<std::size_t> row;
        if (index.isValid()) {
            row = static_cast<std::size_t>(index.row());
            m_presenter.setSelectedRow(row);
        }
        m_presenter.editClickedRow(row);
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Emptying and refilling the list in refresh() changes the selection too; without this
        // test the presenter would lose its selected row.
        if (m_refreshing)
            return;
        const auto rows = m_table->selectionModel()->selectedRows();
        // At most one row can be selected, so the first is the whole selection; none selected is
        // passed on as no row.
        m_presenter.setSelectedRow(rows.isEmpty() ? std::nullopt : std::optional<std::size_t>(rows.first().row()));
    });

    // Installed after the widgets are made, since refresh() uses them. The direct call shows the
    // presenter's state before anything is loaded.
    m_presenter.setOnChange([this] { refresh(); });
    refresh();
}

PasswordsView::~PasswordsView() = default;

void PasswordsView::viewWillAppear()
{
    if (m_loaded)
        return;
    // Set before the load, so later visits, or a call during the load, do not read the list again.
    m_loaded = true;
    m_presenter.viewDidLoad();
}

void PasswordsView::openSheet(const PasswordSheetSetup& setup, std::function<void(PasswordSheetResult)> done)
{
    // The sheet belongs to the page's current window and deletes itself when it closes, so no
    // pointer to it is kept.
    auto* sheet = new PasswordAddEditSheet(setup, m_context.system, window(), std::move(done));
    // open() returns at once; the outcome arrives later through `done`.
    sheet->open();
}

void PasswordsView::refresh()
{
    // Stays set until the end, as both the rows and the selection are replaced below.
    m_refreshing = true;
    const auto& rows = m_presenter.rows();
    m_model->setRowCount(0);
    for (const Value& row : rows) {
        // An entry whose description is missing or not a string still gets a row, with empty text,
        // so row numbers in the table match the presenter's list.
        const Value* description = row.find("Description");
        auto* item = new QStandardItem(description && description->string() ? qs(*description->string()) : QString());
        m_model->appendRow(item);
    }
    // A selected row beyond the end of the list counts as none: with two entries, 1 is selected
    // but 2 clears the selection.
    if (auto selected = m_presenter.selectedRow(); selected && *selected < rows.size())
        m_table->selectRow(static_cast<int>(*selected));
    else
        m_table->clearSelection();
    m_switch->setChecked(m_presenter.passwordsEnabled());
    m_switch->setEnabled(m_presenter.allowEnablePasswords());
    m_add->setEnabled(m_presenter.enableAddPasswords());
    m_remove->setEnabled(m_presenter.enableRemovePasswords());
    m_edit->setEnabled(m_presenter.enableEditPasswords());
    m_refreshing = false;
}

} // namespace qsx::app
