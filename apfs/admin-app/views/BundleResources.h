#pragma once
// The main bundle's images and named colours, as the widgets draw them: images are SVG files
// (Resources/<name>.svg) rendered at the size asked, colours come from Resources/Colors.plist (a
// dictionary of name -> "#RRGGBB").
#include "apfs/admin-app/core/StatusPresenter.h"

#include <QColor>
#include <QPixmap>
#include <QSize>

#include <optional>
#include <string_view>

class QLabel;
class QPushButton;
class QWidget;

namespace qsx::app {

// The named colour; `fallback` when the bundle has no such colour.
QColor namedColor(std::string_view name, QColor fallback = QColor());
// The image rendered at `size` (device-independent pixels, at `devicePixelRatio`); a null pixmap when
// the bundle has no such image.
QPixmap bundleImage(std::string_view name, QSize size, qreal devicePixelRatio = 1.0);
// The image used as a template: its shape alone, filled with `tint` (the label colour, so it follows
// the appearance).
QPixmap templateImage(std::string_view name, QSize size, const QColor& tint, qreal devicePixelRatio = 1.0);

// The computer's state as the status and advanced pages draw it: the state's image as a template in the
// label colour (`side` points square) and its word in the state's colour; both empty before the first
// answer (nullopt).
void drawStateAppearance(QLabel& image, QLabel& word, std::optional<StatusAppearance> appearance, int side);
// The round "?" button of a page or sheet ("helpButton"); never the default button.
QPushButton* makeHelpButton(QWidget* parent);

} // namespace qsx::app
