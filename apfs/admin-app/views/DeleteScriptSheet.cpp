/*
 * Lists the schedule editor's scripts and reports the chosen rows to the presenter once the sheet
 * has closed. The presenter supplies the names, marks those in use and says which rows can be
 * selected; the sheet itself deletes nothing. Delete, Cancel and reject() all pass through end(),
 * so the presenter hears about every one of these endings. Rows are reported by number, so table
 * order has to match the order of the presenter's names.
 */
#include "apfs/admin-app/views/DeleteScriptSheet.h"
#include "apfs/admin-app/views/ListParts.h"

#include "apfs/admin-app/core/Strings.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The label colours of the window's palette: the text, a secondary and a tertiary shade of it.
QColor labelColor(const QPalette& palette, int alpha)
{
    // The shades differ only in opacity, so they follow the palette's text colour in light and
    // dark appearances: 255 is solid, and lower values fade towards the background.
    QColor color = palette.color(QPalette::Active, QPalette::Text);
    color.setAlpha(alpha);
    return color;
}

} // namespace

DeleteScriptSheet::DeleteScriptSheet(std::shared_ptr<DeleteScriptPresenter> presenter, QWidget* editorWindow)
    : QDialog(editorWindow)
    , m_presenter(std::move(presenter))
{
    setObjectName(QStringLiteral("deleteScriptSheet"));
    // The sheet deletes itself after closing, so callers must not keep a plain pointer to it or
    // create it on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qs(localized("Delete Script")));

    auto* message = makeHeading(qs(localized("Select the scripts to delete:")), this);

    auto* model = new QStandardItemModel(0, 2, this);
    model->setHorizontalHeaderLabels({ qs(localized("Name")), QString() });
    const QColor text = labelColor(palette(), 255);
    const QColor secondary = labelColor(palette(), 150);
    const QColor tertiary = labelColor(palette(), 90);
    const auto& names = m_presenter->names();
    // Rows are appended in the order of names(), which lets end() return a table row number as an
    // index into that list.
    for (std::size_t row = 0; row < names.size(); ++row) {
        const bool inUse = m_presenter->isInUse(row);
        auto* name = new QStandardItem(qs(names[row]));
        auto* note = new QStandardItem(inUse ? qs(localized("(in use)")) : QString());
        name->setForeground(inUse ? tertiary : text);
        note->setForeground(inUse ? tertiary : secondary);
        for (QStandardItem* item : { name, note }) {
            item->setEditable(false);
            // Both cells lose the selectable flag, so the row cannot be picked through either
            // column. Being in use only dims the row; whether it can be selected is the
            // presenter's separate answer.
            if (!m_presenter->shouldSelectRow(static_cast<long>(row)))
                item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        }
        model->appendRow({ name, note });
    }

    m_table = makeListTable("scriptsTableView", model, QAbstractItemView::ExtendedSelection, this);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // The sheet opens with nothing selected, so no script is marked for deletion until the user
    // picks it.
    m_table->clearSelection();

    auto* cancel = new QPushButton(qs(localized("Cancel")), this);
    cancel->setObjectName(QStringLiteral("cancelDeleteButton"));
    cancel->setAutoDefault(false);
    auto* remove = new QPushButton(qs(localized("Delete")), this);
    remove->setObjectName(QStringLiteral("deleteScriptButton"));
    remove->setDefault(true);
    cancel->setMinimumWidth(80);
    remove->setMinimumWidth(80);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(remove);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(message);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
    setMinimumSize(380, 300);

    connect(remove, &QPushButton::clicked, this, [this] { end(1); });
    connect(cancel, &QPushButton::clicked, this, [this] { end(0); });
}

// Closes the sheet and passes on the answer, 1 for Delete and 0 for Cancel. The selected rows are
// sent in both cases, so the presenter has to look at the response before acting on them.
void DeleteScriptSheet::end(int response)
{
    // The rows are copied out first, because the selection is cleared just below. Selecting the
    // first and third scripts gives the numbers 0 and 2, though not necessarily in that order.
    std::vector<std::size_t> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.push_back(static_cast<std::size_t>(index.row()));
    m_table->clearSelection();
    // A local reference keeps the presenter alive for the call below, whatever happens to the
    // sheet once it has closed.
    auto presenter = m_presenter;
    // The sheet is off the window before the confirmation comes onto it.
    QDialog::done(response == 1 ? QDialog::Accepted : QDialog::Rejected);
    presenter->sheetEnded(response, std::move(rows));
}

} // namespace qsx::app
