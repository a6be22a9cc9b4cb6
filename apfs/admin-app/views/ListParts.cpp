/*
 * Builds preset widgets and hands them to the caller, keeping no state. Widgets belong to the
 * parent passed in; the button row is a bare layout that the caller must add to its own.
 */
#include "apfs/admin-app/views/ListParts.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

namespace qsx::app {

QLabel* makeHeading(const QString& text, QWidget* parent)
{
    auto* heading = new QLabel(text, parent);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

QTableView* makeListTable(const char* name, QAbstractItemModel* model, QAbstractItemView::SelectionMode mode, QWidget* parent)
{
    auto* table = new QTableView(parent);
    table->setObjectName(QString::fromLatin1(name));
    // The view does not take ownership of the model, so the model needs an owner that keeps it
    // alive as long as the table.
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(mode);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setShowGrid(false);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return table;
}

QPushButton* makeSmallButton(const QString& title, const char* name, const QString& toolTip, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(toolTip);
    // In a dialog a push button is auto-default, and Return could press it; these buttons should
    // act only when they are meant.
    button->setAutoDefault(false);
    return button;
}

QHBoxLayout* makeListButtonRow(QPushButton* add, QPushButton* remove, QPushButton* edit, QWidget* help)
{
    add->setFixedWidth(32);
    remove->setFixedWidth(32);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(add);
    row->addWidget(remove);
    // Only the edit button may be null; the other three are used unchecked.
    if (edit) {
        row->addSpacing(8);
        row->addWidget(edit);
    }
    row->addStretch(1);
    row->addWidget(help);
    return row;
}

} // namespace qsx::app
