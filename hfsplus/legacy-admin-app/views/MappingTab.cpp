/*
 * Shows one user's folder mapping at a time and keeps the widgets in step with a MappingSession.
 * An edit travels from a widget signal to the session, and showSelected then reads the session
 * back into the widgets, so the tab shows what the session made of the edit. refresh rebuilds the
 * table and menus from the session and does nothing until setSession has supplied one. The
 * m_updating flag is shared by both and keeps signals raised by these refills from being taken as
 * edits. Progress appears in one reused dialog, results in a sheet that deletes itself.
 */
#include "hfsplus/legacy-admin-app/views/MappingTab.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qsx::control {

namespace {

// Also the length of m_checks and m_menus, so one index stands for the same part in kMappingParts
// and in both arrays.
constexpr std::size_t kPartCount = std::size(kMappingParts);

QString text(const std::string& s) { return QString::fromStdString(s); }
QString localizedQ(const char* key) { return text(localized(key)); }

// The check box's name: "_b" and the part key's middle ("_iDocumentsLocation" → "_bDocuments").
QString checkBoxName(const MappingPart& part)
{
    // "_iDocumentsLocation" has 19 characters: 2 are skipped and 19 - 2 - 8 = 9 are kept, which
    // leaves "Documents". This relies on each key having a two-character prefix and ending in
    // "Location"; a shorter key would make the unsigned count wrap.
    std::string key = part.key;
    key = key.substr(2, key.size() - 2 - std::string_view("Location").size());
    return text("_b" + key);
}

void setItemEnabled(QComboBox* menu, int index, bool enabled)
{
    // A QComboBox has no call for disabling one item, so this goes through the standard item model
    // it uses by default. With another model, or an index without an item, nothing happens.
    if (auto* model = qobject_cast<QStandardItemModel*>(menu->model()))
        if (QStandardItem* item = model->item(index))
            item->setEnabled(enabled);
}

// Selects the item whose value is `value`; one is added for a value the menu lacks (a volume that is
// not in the list now), so that the menu never shows a place the user is not in.
void selectValue(QComboBox* menu, const std::string& value)
{
    // The search is by item data, the stored value, because the titles are localized and can
    // differ from it.
    int index = menu->findData(text(value));
    if (index < 0) {
        // The title is the last path component: "/Volumes/Data" is shown as "Data". Without a
        // slash, rfind gives npos, npos + 1 wraps to 0, and the whole value becomes the title.
        menu->addItem(text(value.substr(value.rfind('/') + 1)), text(value));
        index = menu->count() - 1;
    }
    menu->setCurrentIndex(index);
}

// Takes either the image bytes themselves or the path of an image file. Anything else, or an image
// that fails to load, gives a null pixmap, which is returned unscaled and leaves the label empty.
QPixmap pictureOf(const Value& picture)
{
    QPixmap pixmap;
    if (const Data* data = picture.data())
        pixmap.loadFromData(reinterpret_cast<const uchar*>(data->data()), static_cast<uint>(data->size()));
    else if (const std::string* path = picture.string())
        pixmap.load(text(*path));
    return pixmap.isNull() ? pixmap : pixmap.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// Builds the widgets once and leaves the table and menus empty; refresh fills them. The edit
// handlers need a session and a selected user, and do nothing without them.
MappingTab::MappingTab(QWidget* window) : m_window(window)
{
    auto* layout = new QHBoxLayout(this);
    m_table = new QTableWidget(0, 2);
    m_table->setObjectName(QStringLiteral("userMappingTable"));
    m_table->setHorizontalHeaderLabels({ localizedQ("Name"), localizedQ("Short Name") });
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_table, 2);

    auto* right = new QVBoxLayout;
    auto* homeRow = new QHBoxLayout;
    homeRow->addWidget(new QLabel(localizedQ("Home Folder:")));
    m_home = new QComboBox;
    m_home->setObjectName(QStringLiteral("globalLocation"));
    homeRow->addWidget(m_home, 1);
    right->addLayout(homeRow);
    auto* folders = new QGroupBox(localizedQ("Folders"));
    auto* grid = new QGridLayout(folders);
    for (std::size_t i = 0; i < kPartCount; ++i) {
        const MappingPart& part = kMappingParts[i];
        m_checks[i] = new QCheckBox(localizedQ(part.title));
        m_checks[i]->setObjectName(checkBoxName(part));
        m_menus[i] = new QComboBox;
        m_menus[i]->setObjectName(QString::fromLatin1(part.key));
        grid->addWidget(m_checks[i], static_cast<int>(i), 0);
        grid->addWidget(m_menus[i], static_cast<int>(i), 1);
        // toggled also fires when showSelected calls setChecked, so without the m_updating test
        // merely showing a user would be sent to the session as an edit.
        connect(m_checks[i], &QCheckBox::toggled, this, [this, i](bool on) {
            if (m_updating || !m_session || !m_selected)
                return;
            m_session->partToggled(*m_selected, kMappingParts[i].key, on);
            // Reads everything back, since one toggle can change the home menu, the other parts
            // and what is enabled.
            showSelected();
        });
        // activated fires only for a choice made by the user, not for setCurrentIndex.
        connect(m_menus[i], &QComboBox::activated, this, [this, i](int index) {
            if (m_updating || !m_session || !m_selected)
                return;
            // The session gets the item's stored value, not its localized title.
            m_session->partMenuChanged(
                *m_selected, kMappingParts[i].key, m_menus[i]->itemData(index).toString().toStdString());
            showSelected();
        });
    }
    right->addWidget(folders);
    right->addStretch();
    layout->addLayout(right, 3);

    connect(m_home, &QComboBox::activated, this, [this](int index) {
        if (m_updating || !m_session || !m_selected)
            return;
        m_session->homeChanged(*m_selected, m_home->itemData(index).toString().toStdString());
        showSelected();
    });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
        // While refresh empties and refills the table the selection can change; ignoring that
        // keeps m_selected for refresh to restore.
        if (m_updating)
            return;
        const auto rows = m_table->selectionModel()->selectedRows();
        // The session row is read from the item's UserRole, where refresh stored it, not taken
        // from the position in the table.
        if (rows.isEmpty())
            m_selected.reset();
        else
            m_selected = static_cast<std::size_t>(m_table->item(rows.front().row(), 0)->data(Qt::UserRole).toInt());
        showSelected();
    });
}

// Refills a menu with its fixed choices, a separator and then the session's volumes. The item at
// index 0 is the boot volume in the home menu and "not mapped" in a part menu; showSelected falls
// back to that index when no user is selected.
void MappingTab::fillMenu(QComboBox* menu, bool home)
{
    menu->clear();
    const QIcon disk = style()->standardIcon(QStyle::SP_DriveHDIcon);
    const QIcon image = style()->standardIcon(QStyle::SP_DriveCDIcon);
    if (home) {
        menu->addItem(disk, localizedQ(kMappingBootVolume), QString::fromLatin1(kMappingBootVolume));
        menu->addItem(image, localizedQ(kMappingUserKeepvault), QString::fromLatin1(kMappingUserKeepvault));
        menu->addItem(localizedQ("Partially Mapped"), QString::fromLatin1(kMappingPartially));
    } else {
        menu->addItem(localizedQ(kMappingNotMapped), QString::fromLatin1(kMappingNotMapped));
        menu->addItem(image, localizedQ(kMappingUserKeepvault), QString::fromLatin1(kMappingUserKeepvault));
    }
    if (menu->count() > 0)
        menu->insertSeparator(menu->count());
    // Titles are the volume names and values are their paths, which is what selectValue looks for.
    // Before a session is set, the menu has just the fixed choices.
    if (m_session)
        for (const MappingVolume& volume : m_session->volumes())
            menu->addItem(disk, text(volume.name), text(volume.path()));
}

// Finds the table row that carries this session index. Selecting it raises itemSelectionChanged,
// whose handler updates m_selected and the right-hand side; an index not in the table changes
// nothing.
void MappingTab::selectRow(std::size_t row)
{
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (m_table->item(r, 0)->data(Qt::UserRole).toInt() == static_cast<int>(row))
            m_table->selectRow(r);
}

void MappingTab::refresh()
{
    if (!m_session)
        return;
    // Held up until both table and menus are complete, so no handler sees a half-filled tab.
    m_updating = true;
    const auto& rows = m_session->rows();
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* name = new QTableWidgetItem(text(rows[i].longName()));
        // The session index travels with the item; selectRow and the selection handler read it
        // back.
        name->setData(Qt::UserRole, static_cast<int>(i));
        m_table->setItem(static_cast<int>(i), 0, name);
        m_table->setItem(static_cast<int>(i), 1, new QTableWidgetItem(text(rows[i].shortName())));
    }
    fillMenu(m_home, true);
    for (QComboBox* menu : m_menus)
        fillMenu(menu, false);
    // Keeps the selection where it still fits. With 3 rows left, a selected index of 4 falls back
    // to 0, while 2 stays; with no rows there is no selection.
    if (rows.empty())
        m_selected.reset();
    else if (!m_selected || *m_selected >= rows.size())
        m_selected = 0;
    if (m_selected)
        m_table->selectRow(static_cast<int>(*m_selected));
    // Lowered before the call because showSelected raises and lowers the flag itself.
    m_updating = false;
    showSelected();
}

// Brings the right-hand side in line with the session for m_selected. The order matters: values
// are chosen first, which may add menu items, and then the items are enabled or disabled.
void MappingTab::showSelected()
{
    if (!m_session)
        return;
    m_updating = true;
    const auto enabling = m_session->enabling(m_selected);
    // The index is checked against the present rows, so a stale selection is treated as no
    // selection. The pointer is used only within this call.
    const UserMapping* row
        = m_selected && *m_selected < m_session->rows().size() ? &m_session->rows()[*m_selected] : nullptr;
    if (!row) {
        m_home->setCurrentIndex(0);
        for (QComboBox* menu : m_menus)
            menu->setCurrentIndex(0);
    } else {
        selectValue(m_home, row->displayedHome());
        for (std::size_t i = 0; i < kPartCount; ++i) {
            m_checks[i]->setChecked(row->partEnabled(kMappingParts[i].key));
            selectValue(m_menus[i], row->displayedPart(kMappingParts[i].key));
        }
    }
    // Without an answer from the session the widgets keep the enabled state they had.
    if (enabling) {
        m_home->setEnabled(enabling->homeMenu);
        for (std::size_t i = 0; i < kPartCount; ++i) {
            m_checks[i]->setEnabled(enabling->checkBox[i]);
            m_menus[i]->setEnabled(enabling->partMenu[i]);
        }
    }
    // Items the selected user cannot choose: the Keepvault he has none of, a partial mapping of a
    // home that is not on the boot volume.
    for (int i = 0; i < m_home->count(); ++i)
        setItemEnabled(
            m_home, i, m_session->validateMenuItem(m_selected, m_home->itemData(i).toString().toStdString()));
    // The counts are read after selectValue has run, so an item it added for an absent volume is
    // checked as well.
    for (QComboBox* menu : m_menus)
        for (int i = 0; i < menu->count(); ++i)
            setItemEnabled(
                menu, i, m_session->validateMenuItem(m_selected, menu->itemData(i).toString().toStdString()));
    m_updating = false;
}

// Can be called once per user or per step: the dialog is built on the first call and later calls
// only change its text, picture and bar.
void MappingTab::showUser(const std::string& message, const Value& picture, double percent)
{
    if (!m_progress) {
        m_progress = new QDialog(m_window);
        m_progress->setObjectName(QStringLiteral("mappingUserMessageWindow"));
        m_progress->setWindowModality(Qt::WindowModal);
        auto* layout = new QHBoxLayout(m_progress);
        m_progressPicture = new QLabel;
        m_progressPicture->setObjectName(QStringLiteral("userImage"));
        m_progressPicture->setFixedSize(48, 48);
        layout->addWidget(m_progressPicture);
        auto* column = new QVBoxLayout;
        m_progressText = new QLabel;
        m_progressText->setObjectName(QStringLiteral("mappingUserText"));
        m_progressBar = new QProgressBar;
        m_progressBar->setObjectName(QStringLiteral("progress"));
        m_progressBar->setRange(0, 100);
        column->addWidget(m_progressText);
        column->addWidget(m_progressBar);
        layout->addLayout(column);
        m_progress->resize(380, 90);
    }
    m_progressText->setText(text(message));
    m_progressPicture->setPixmap(pictureOf(picture));
    // The fraction is cut off, so 99.9 is shown as 99 and the bar is full only at 100.
    m_progressBar->setValue(static_cast<int>(percent));
    // Opened only when hidden, so repeated updates do not open it again.
    if (!m_progress->isVisible())
        m_progress->open();
}

// Hides the dialog without deleting it, so the next showUser can use it again. Before the first
// showUser there is nothing to hide.
void MappingTab::closeProgress()
{
    if (m_progress)
        m_progress->hide();
}

// Opens the sheet and returns at once; done runs later. The returned pointer is good only until
// the sheet closes, because it deletes itself then.
QDialog* showMappingResults(QWidget* window, const Array& results, std::function<void()> done)
{
    auto* sheet = new QDialog(window);
    sheet->setObjectName(QStringLiteral("userMappingResults"));
    sheet->setWindowTitle(localizedQ("User Mapping Results"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(localizedQ("Results of the user mapping:")));
    auto* table = new QTableWidget(static_cast<int>(results.size()), 3);
    table->setObjectName(QStringLiteral("usersWhoWereMapped"));
    table->setHorizontalHeaderLabels({ QString(), localizedQ("User"), localizedQ("Result") });
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    for (int row = 0; row < table->rowCount(); ++row) {
        // Each element of results has to be a dictionary, as the pointer is used without a test.
        const Dictionary& result = *results[static_cast<std::size_t>(row)].dictionary();
        // A missing key counts as not mapped.
        const Value* mapped = qsx::find(result, kMappingMappedKey);
        const bool ok = mapped && mapped->boolValue();
        table->setItem(row, 0,
            new QTableWidgetItem(
                sheet->style()->standardIcon(ok ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning),
                QString()));
        table->setItem(row, 1, new QTableWidgetItem(text(stringOf(result, "_sLongName"))));
        const std::string reason = stringOf(result, kMappingReasonKey);
        // Success wins over a reason that may also be present. A failure shows its reason, or the
        // general "Failed" when the reason is empty.
        table->setItem(row, 2,
            new QTableWidgetItem(ok  ? localizedQ("Mapped")
                    : reason.empty() ? localizedQ("Failed")
                                     : text(reason)));
    }
    layout->addWidget(table);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(localizedQ("OK"));
    close->setObjectName(QStringLiteral("closeMappingStatusWindow"));
    close->setDefault(true);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
    // finished comes for accept and reject alike, so done runs whether the user presses OK,
    // presses Escape or closes the sheet.
    QObject::connect(sheet, &QDialog::finished, sheet, [done](int) {
        if (done)
            done();
    });
    sheet->resize(440, 260);
    sheet->open();
    return sheet;
}

} // namespace qsx::control
