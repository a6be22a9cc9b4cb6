#include "apfs/apfs-common/widgets/MacAlert.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>

namespace qsx {

void giveAlertMacShape(QMessageBox& box)
{
    // The box's own message label (its name is Qt's).
    if (auto* message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = message->font();
        font.setBold(true);
        message->setFont(font);
    }
    // The box sizes itself from its layout's least width when it is shown: an empty row that wide
    // keeps it from shrinking to its message's width.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int inside = kAlertMinimumWidth - grid->contentsMargins().left() - grid->contentsMargins().right();
        grid->addItem(new QSpacerItem(inside, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
            grid->columnCount());
    }
}

} // namespace qsx
