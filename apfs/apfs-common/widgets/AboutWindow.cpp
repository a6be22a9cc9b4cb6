#include "AboutWindow.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace qsx {

namespace {

// The parent owns the label, so callers need not delete it. The text can be selected with the
// mouse, for copying a version number, say.
QLabel* centredLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignHCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

AboutWindow::AboutWindow(const AboutValues& values, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName("aboutWindow");
    setWindowTitle(QString::fromStdString(values.appName));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 24, 40, 20);
    layout->setSpacing(6);

    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        auto* image = new QLabel(this);
        image->setObjectName("appIcon");
        image->setPixmap(icon.pixmap(64, 64));
        image->setAlignment(Qt::AlignHCenter);
        layout->addWidget(image);
        layout->addSpacing(6);
    }

    auto* name = centredLabel(QString::fromStdString(values.appName), "appName", this);
    QFont nameFont = name->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    name->setFont(nameFont);
    layout->addWidget(name);

    // The placeholder is replaced after translation, so a translation may put the version wherever
    // its language needs it.
    QString version = QString::fromStdString(Bundle::main().localizedString("Version %@"));
    version.replace("%@", QString::fromStdString(values.version));
    layout->addWidget(centredLabel(version, "version", this));
    layout->addSpacing(8);

    auto* copyright = centredLabel(QString::fromStdString(values.copyright), "copyright", this);
    QFont small = copyright->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    copyright->setFont(small);
    // A notice 250 pixels wide gets a least width of 252 below and stays on one line; one of 900
    // gets 360 and wraps.
    copyright->setWordWrap(true);
    // A wrapped label in a fixed-size layout takes its narrowest width: give the line its own width
    // so that only a notice longer than a window's width wraps.
    copyright->setMinimumWidth(std::min(QFontMetrics(small).horizontalAdvance(copyright->text()) + 2, 360));
    layout->addWidget(copyright);

    // Ties the window to the layout's preferred size, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutWindow::showCentred()
{
    // Must come before the move: until then width() and height() need not match the contents, and
    // the window would land off centre.
    adjustSize();
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

} // namespace qsx
