/*
 * Shows the Keepvaults in a table with Add, Delete and Resize buttons, and supplies the sheets for
 * changing them. Clicks go to the KeepvaultList, and listChanged redraws the table and buttons
 * from that list's entries, so the tab itself edits none of them. openAdd and openResize check the
 * typed size and answer through a callback, where an empty optional means the sheet was cancelled.
 * The size last accepted in either sheet is kept in m_lastSize and feeds the start value of the
 * next one. The progress sheet is kept and reused, while the others are made anew each time.
 */
#include "hfsplus/legacy-admin-app/views/KeepvaultTab.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace qsx::control {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }
QString localizedQ(const char* key) { return text(localized(key)); }

// A missing key and a value that is not a number both read as 0. For _type that is the same as the
// global Keepvault, so an entry without a type is drawn and sorted as global.
std::uint64_t numberIn(const Dictionary& entry, const char* key)
{
    const Value* value = qsx::find(entry, key);
    return value && value->isNumber() ? value->uint64Value() : 0;
}

QIcon typeIcon(const QWidget* widget, std::uint64_t type)
{
    return widget->style()->standardIcon(type == 0 ? QStyle::SP_DriveHDIcon : QStyle::SP_DirHomeIcon);
}

// Column 1 takes the spare width, so a table needs at least two columns. Its mode is set after the
// call for all columns, which would otherwise overwrite it. Whole rows are selected because
// selectedRows, used to read the choice, reports only rows selected in full.
QTableWidget* makeTable(const char* name, const QStringList& headers)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    table->setObjectName(QString::fromLatin1(name));
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    return table;
}

// The size field and its units, shared by both sheets; reads the megabytes typed.
struct SizeControls {
    QLineEdit* field = nullptr;
    QComboBox* units = nullptr;

    // Call once, before the other methods, which use the field and units made here. The slots hold
    // a plain pointer to this struct, so it has to outlive the field's signals; the sheets keep it
    // in a shared_ptr captured by their OK handler.
    QHBoxLayout* make(std::uint64_t initial)
    {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(localizedQ("Size:")));
        field = new QLineEdit;
        field->setObjectName(QStringLiteral("sizeTextField"));
        units = new QComboBox;
        units->setObjectName(QStringLiteral("units"));
        units->addItems({ localizedQ("MB"), localizedQ("GB") });
        set(initial);
        // Switching the units keeps the size and shows it in the new unit.
        QObject::connect(units, &QComboBox::currentIndexChanged, field, [this](int) {
            // The combo box has already changed when this runs, so the field's text cannot be
            // used: a 5 typed as MB would be read as 5 GB. m_shown still holds the 5 megabytes,
            // and the field is rewritten from that.
            field->setText(QString::number(keepvaultFieldValue(m_shown, units->currentIndex()), 'g', 10));
        });
        // Keeps m_shown in step with typing. It also runs when the units slot rewrites the field,
        // and then reads the new text in the new unit.
        QObject::connect(field, &QLineEdit::textChanged, field, [this](const QString&) { m_shown = megabytes(); });
        row->addWidget(field);
        row->addWidget(units);
        row->addStretch();
        return row;
    }
    // Takes megabytes whatever unit is chosen. From make it runs before the signals are connected
    // and with MB selected, the first item added.
    void set(std::uint64_t megabytes)
    {
        m_shown = megabytes;
        field->setText(QString::number(keepvaultFieldValue(megabytes, units->currentIndex()), 'g', 10));
    }
    // Text the number cannot be read from counts as nothing: 0.
    std::uint64_t megabytes() const
    {
        bool ok = false;
        const double value = field->text().trimmed().toDouble(&ok);
        return ok ? keepvaultFieldMegabytes(value, units->currentIndex()) : 0;
    }

private:
    std::uint64_t m_shown = 0;
};

// The sheet destroys itself after closing, so state its handlers need is held in shared pointers
// or copies and not in the method that opened it.
QDialog* makeSheet(QWidget* window, const char* name, const char* title)
{
    auto* sheet = new QDialog(window);
    sheet->setObjectName(QString::fromLatin1(name));
    sheet->setWindowTitle(localizedQ(title));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    return sheet;
}

// Cancel is connected here, but OK is handed back unconnected because each sheet has to check the
// size before it may close.
QHBoxLayout* okCancel(QDialog* sheet, QPushButton** ok)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* cancel = new QPushButton(localizedQ("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    *ok = new QPushButton(localizedQ("OK"));
    (*ok)->setObjectName(QStringLiteral("ok"));
    (*ok)->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(*ok);
    QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    return row;
}

} // namespace

KeepvaultTab::KeepvaultTab(QWidget* window, KeepvaultSystem& system) : m_window(window), m_system(system)
{
    auto* layout = new QVBoxLayout(this);
    m_table = makeTable("keepvaultTableView", { QString(), localizedQ("Name"), localizedQ("Size") });
    m_table->setSortingEnabled(false);
    layout->addWidget(m_table);
    // A child of the viewport, not of the layout, so the text lies over the empty table. No layout
    // sizes it, which is why listChanged does.
    m_info = new QLabel(localizedQ("No Keepvaults. Click \"Add\" to add a Keepvault."), m_table->viewport());
    m_info->setObjectName(QStringLiteral("infoView"));
    m_info->setAlignment(Qt::AlignCenter);
    auto* buttons = new QHBoxLayout;
    m_add = new QPushButton(localizedQ("Add..."));
    m_add->setObjectName(QStringLiteral("addKeepvault"));
    m_delete = new QPushButton(localizedQ("Delete"));
    m_delete->setObjectName(QStringLiteral("deleteKeepvault"));
    m_resize = new QPushButton(localizedQ("Resize..."));
    m_resize->setObjectName(QStringLiteral("resizeKeepvault"));
    buttons->addWidget(m_add);
    buttons->addWidget(m_delete);
    buttons->addWidget(m_resize);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(m_add, &QPushButton::clicked, this, [this] {
        if (m_list)
            m_list->addKeepvault();
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_list)
            m_list->removeKeepvaults(selectedNames());
    });
    connect(m_resize, &QPushButton::clicked, this, [this] {
        if (m_list)
            m_list->resizeKeepvaults(selectedNames());
    });
    // The buttons depend on the selection, so a change of selection goes through the full redraw.
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] { listChanged(); });
}

// The name comes from the user data that listChanged stores in column 1. Names, unlike row
// numbers, still mean the same entry after the table is sorted again.
std::vector<std::string> KeepvaultTab::selectedNames() const
{
    std::vector<std::string> names;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        if (QTableWidgetItem* item = m_table->item(index.row(), 1))
            names.push_back(item->data(Qt::UserRole).toString().toStdString());
    return names;
}

void KeepvaultTab::listChanged()
{
    if (!m_list)
        return;
    // Read before the table is cleared, which drops the selection. The rows are matched by name
    // below, so an entry that has moved is found again and one that has gone is not.
    const std::vector<std::string> selected = selectedNames();
    // A copy, so the sorting does not reorder the list's own entries. Each entry must be a
    // dictionary, since the code below dereferences it without a check.
    Array entries = m_list->entries();
    // Sorted by type (the global one first), then by name.
    std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
        // Pairs compare by type and then by name: (0, "z") comes before (1, "a"), and (1, "a")
        // before (1, "b").
        const auto key = [](const Value& v) {
            return std::make_pair(numberIn(*v.dictionary(), "_type"), stringOf(*v.dictionary(), "_keepvaultName"));
        };
        return key(a) < key(b);
    });
    // Selecting rows below would otherwise emit itemSelectionChanged and call this method again
    // from within itself.
    const QSignalBlocker block(m_table);
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(entries.size()));
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const Dictionary& entry = *entries[static_cast<std::size_t>(row)].dictionary();
        auto* type = new QTableWidgetItem(typeIcon(this, numberIn(entry, "_type")), QString());
        m_table->setItem(row, 0, type);
        const std::string name = stringOf(entry, "_keepvaultName");
        auto* nameItem = new QTableWidgetItem(text(name));
        nameItem->setData(Qt::UserRole, text(name));
        nameItem->setToolTip(text(stringOf(entry, "_name")));
        m_table->setItem(row, 1, nameItem);
        m_table->setItem(row, 2, new QTableWidgetItem(text(keepvaultSizeText(numberIn(entry, "_size")))));
        if (std::find(selected.begin(), selected.end(), name) != selected.end())
            m_table->selectRow(row);
    }
    m_info->setVisible(entries.empty());
    m_info->resize(m_table->viewport()->size());
    const bool thawed = !m_list->isFrozen();
    // Asked after the rows have been selected again, so it describes the new table. With the
    // driver thawed and nothing selected, only Add is enabled; when frozen, all three are
    // disabled.
    const bool any = !selectedNames().empty();
    m_add->setEnabled(thawed);
    m_delete->setEnabled(thawed && any);
    m_resize->setEnabled(thawed && any);
    m_add->setToolTip(text(m_list->addButtonToolTip()));
    m_delete->setToolTip(text(m_list->deleteButtonToolTip()));
    m_resize->setToolTip(text(m_list->resizeButtonToolTip()));
}

// Calls done with the chosen entries, or with nothing if cancelled. Pressing OK with no row
// selected gives an empty array, which is not the same as cancelling. The handlers keep their own
// copies of candidates and done, as they run after this method has returned.
void KeepvaultTab::openAdd(const Array& candidates, std::function<void(std::optional<Array>)> done)
{
    QDialog* sheet = makeSheet(m_window, "addKeepvaultSheet", "Add Keepvault");
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(localizedQ("Select the users or the global Keepvault to add:")));
    QTableWidget* table
        = makeTable("systemUsersTableView", { QString(), localizedQ("Name"), localizedQ("Short Name") });
    table->setRowCount(static_cast<int>(candidates.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const Dictionary& entry = *candidates[static_cast<std::size_t>(row)].dictionary();
        table->setItem(row, 0, new QTableWidgetItem(typeIcon(this, numberIn(entry, "_type")), QString()));
        auto* name = new QTableWidgetItem(text(stringOf(entry, "_name")));
        name->setData(Qt::UserRole, row);
        table->setItem(row, 1, name);
        table->setItem(row, 2, new QTableWidgetItem(text(stringOf(entry, "_keepvaultName"))));
    }
    table->clearSelection();
    layout->addWidget(table);
    auto size = std::make_shared<SizeControls>();
    // The clamp keeps the start value within limits: a last size of 0 becomes 1, and one above the
    // maximum becomes the maximum.
    layout->addLayout(size->make(std::clamp<std::uint64_t>(m_lastSize, 1, kMaxKeepvaultMegabytes)));
    QPushButton* ok = nullptr;
    layout->addLayout(okCancel(sheet, &ok));
    auto prompter = std::make_shared<WidgetPrompter>(sheet);
    auto finished = std::make_shared<bool>(false);
    connect(ok, &QPushButton::clicked, sheet, [=, this] {
        const std::uint64_t megabytes = size->megabytes();
        // A size that fails the check leaves the sheet open with the text and selection intact, so
        // the user can correct it. Neither m_lastSize nor done is touched.
        if (const auto alert = checkAddedKeepvaultSize(megabytes)) {
            prompter->showAlert(*alert, Modality::Application, [](int) {});
            return;
        }
        m_lastSize = megabytes;
        Array chosen;
        // The table is never sorted, so a row number is also an index into candidates. Rows 0 and
        // 2 with 500 megabytes give copies of candidates 0 and 2, each with _size 500 and the
        // create status.
        for (const QModelIndex& index : table->selectionModel()->selectedRows()) {
            Dictionary entry = *candidates[static_cast<std::size_t>(index.row())].dictionary();
            entry["_size"] = megabytes;
            entry["_status"] = std::uint64_t { kKeepvaultCreate };
            chosen.emplace_back(std::move(entry));
        }
        *finished = true;
        // The sheet closes before done runs, so anything done opens does not appear behind it. Its
        // deletion waits for the event loop, so the captured values are still valid here.
        sheet->accept();
        done(chosen);
    });
    // Covers the Cancel button and the Escape key alike, so a caller waiting for an answer gets
    // one either way.
    connect(sheet, &QDialog::rejected, sheet, [=] {
        if (!*finished)
            done(std::nullopt);
    });
    sheet->resize(460, 360);
    m_sheet = sheet;
    sheet->open();
}

// One size is asked for and applies to all the entries shown. done receives only that number, so
// the caller has to remember which Keepvaults it was for.
void KeepvaultTab::openResize(const Array& entries, std::function<void(std::optional<std::uint64_t>)> done)
{
    QDialog* sheet = makeSheet(m_window, "resizeKeepvaultSheet", "Resize Keepvault");
    auto* layout = new QVBoxLayout(sheet);
    // Shared because the OK handler checks the new size against it long after this method has
    // returned. The table and the field are filled from it and not from the entries passed in.
    auto start = std::make_shared<KeepvaultResizeStart>(startKeepvaultResize(entries, m_lastSize, m_system));
    QTableWidget* table = makeTable("resizeTableView",
        { QString(), localizedQ("Name"), localizedQ("Short Name"), localizedQ("Used"), localizedQ("Size") });
    table->setRowCount(static_cast<int>(start->entries.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const Dictionary& entry = *start->entries[static_cast<std::size_t>(row)].dictionary();
        table->setItem(row, 0, new QTableWidgetItem(typeIcon(this, numberIn(entry, "_type")), QString()));
        table->setItem(row, 1, new QTableWidgetItem(text(stringOf(entry, "_name"))));
        table->setItem(row, 2, new QTableWidgetItem(text(stringOf(entry, "_keepvaultName"))));
        const Value* used = qsx::find(entry, "_used");
        // A Keepvault whose use is not known shows dashes; a known use of 0 is still shown as a
        // size.
        table->setItem(row, 3, new QTableWidgetItem(used ? text(keepvaultSizeText(used->uint64Value())) : "--"));
        table->setItem(row, 4, new QTableWidgetItem(text(keepvaultSizeText(numberIn(entry, "_size")))));
    }
    table->clearSelection();
    layout->addWidget(table);
    auto size = std::make_shared<SizeControls>();
    layout->addLayout(size->make(start->field));
    QPushButton* ok = nullptr;
    layout->addLayout(okCancel(sheet, &ok));
    auto prompter = std::make_shared<WidgetPrompter>(sheet);
    auto finished = std::make_shared<bool>(false);
    connect(ok, &QPushButton::clicked, sheet, [=, this] {
        const std::uint64_t megabytes = size->megabytes();
        if (const auto alert = checkResizedKeepvaultSize(megabytes, *start)) {
            prompter->showAlert(*alert, Modality::Application, [](int) {});
            return;
        }
        // Remembered only after the check has passed, so a refused size is not used to start the
        // next sheet.
        m_lastSize = megabytes;
        *finished = true;
        sheet->accept();
        done(megabytes);
    });
    connect(sheet, &QDialog::rejected, sheet, [=] {
        if (!*finished)
            done(std::nullopt);
    });
    sheet->resize(520, 300);
    m_sheet = sheet;
    sheet->open();
}

void KeepvaultTab::showProgress(const std::string& message)
{
    if (!m_progress) {
        m_progress = makeSheet(m_window, "keepvaultProgress", "Keepvaults");
        // Undoes what makeSheet set: the sheet, its text and its bar are kept in members and used
        // again, so closing must not destroy them.
        m_progress->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* layout = new QVBoxLayout(m_progress);
        m_progressText = new QLabel;
        m_progressText->setObjectName(QStringLiteral("keepvaultCreateText"));
        m_progressBar = new QProgressBar;
        m_progressBar->setObjectName(QStringLiteral("progress"));
        layout->addWidget(m_progressText);
        layout->addWidget(m_progressBar);
        m_progress->resize(360, 90);
    }
    // A new run starts without a percentage, which also clears the value left on the bar by an
    // earlier one.
    setProgress(message, std::nullopt);
    m_progress->open();
}

// Without a percentage the range is 0 to 0, which Qt draws as a busy bar. With one the range is
// set first, as a bar ignores values outside its range, and the fraction is cut off: 99.9 shows as
// 99.
void KeepvaultTab::setProgress(const std::string& message, std::optional<double> percent)
{
    if (!m_progress)
        return;
    m_progressText->setText(text(message));
    m_progressBar->setRange(0, percent ? 100 : 0);
    if (percent)
        m_progressBar->setValue(static_cast<int>(*percent));
}

// Only hides the sheet, so the next showProgress can open the same one.
void KeepvaultTab::closeProgress()
{
    if (m_progress)
        m_progress->hide();
}

// Returns the open sheet without waiting for it; done, if given, runs once the sheet has closed.
// Each result must be a dictionary.
QDialog* showKeepvaultResults(QWidget* window, const Array& results, std::function<void()> done)
{
    QDialog* sheet = makeSheet(window, "keepvaultResultsWindow", "Keepvault Results");
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(localizedQ("Results of the Keepvault changes:")));
    QTableWidget* table = makeTable("keepvaultResults", { QString(), localizedQ("Keepvault"), localizedQ("Result") });
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setRowCount(static_cast<int>(results.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const Dictionary& result = *results[static_cast<std::size_t>(row)].dictionary();
        const Value* success = qsx::find(result, "success");
        // A result without a success value counts as failed and shows its reason, which is empty
        // if none was stored.
        const bool ok = success && success->boolValue();
        table->setItem(row, 0,
            new QTableWidgetItem(
                sheet->style()->standardIcon(ok ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning),
                QString()));
        table->setItem(row, 1, new QTableWidgetItem(text(stringOf(result, "_keepvaultName"))));
        table->setItem(row, 2, new QTableWidgetItem(ok ? localizedQ("Done") : text(stringOf(result, "reason"))));
    }
    layout->addWidget(table);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(localizedQ("OK"));
    close->setObjectName(QStringLiteral("closeKeepvaultResultWindow"));
    close->setDefault(true);
    row->addWidget(close);
    layout->addLayout(row);
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
    // finished is emitted for OK and for Escape alike, so a follow-up such as the mapping results
    // is not lost when the sheet is dismissed without the button.
    QObject::connect(sheet, &QDialog::finished, sheet, [done](int) {
        if (done)
            done();
    });
    sheet->resize(420, 260);
    sheet->open();
    return sheet;
}

} // namespace qsx::control
