#pragma once
// The parts the application's list pages and list sheets are made of, so that they look and behave
// alike: a bold heading, a table of whole rows that are not edited in place, and the row of small
// add / delete / edit buttons with the help button at its end.
#include <QAbstractItemView>
#include <QString>

class QAbstractItemModel;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableView;
class QWidget;

namespace qsx::app {

QLabel* makeHeading(const QString& text, QWidget* parent);

// Rows selected whole, nothing edited in place, alternating row colours, no grid, no row numbers,
// column titles to the left.
QTableView* makeListTable(const char* name, QAbstractItemModel* model, QAbstractItemView::SelectionMode mode, QWidget* parent);

QPushButton* makeSmallButton(const QString& title, const char* name, const QString& toolTip, QWidget* parent);

// "+" and "−" side by side, then `edit` when there is one, the help button to the right.
QHBoxLayout* makeListButtonRow(QPushButton* add, QPushButton* remove, QPushButton* edit, QWidget* help);

} // namespace qsx::app
