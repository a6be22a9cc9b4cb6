/*
 * Turns the main bundle's SVG files and colour table into pixmaps and colours for widgets. Missing
 * or unusable resources do not raise errors: colours fall back to the caller's choice and images
 * come back null. drawStateAppearance() combines both, so the pages that show the computer's state
 * look the same.
 */
#include "apfs/admin-app/views/BundleResources.h"

#include "apfs/admin-app/core/Strings.h"
#include "platform/core/Bundle.h"
#include "platform/core/PropertyList.h"

#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QPushButton>

#include <map>
#include <mutex>
#include <string>

namespace qsx::app {

namespace {

// Read once per bundle path: the table does not change while the program runs.
const Dictionary& colorTable()
{
    static std::mutex mutex;
    static std::map<std::string, Dictionary> tables;
    // Guards both the lookup and the first fill. The returned reference stays valid after the lock
    // is released, because map entries do not move and a table is not changed once filled.
    std::lock_guard lock(mutex);
    const Bundle& bundle = Bundle::main();
    // The entry is inserted empty before the file is read. A missing or malformed file therefore
    // leaves an empty table that is kept, and the read is not tried again for that path.
    auto [it, inserted] = tables.try_emplace(bundle.bundlePath());
    if (inserted) {
        if (auto path = bundle.pathForResource("Colors", "plist")) {
            if (auto value = readPropertyListFile(*path); value && value->dictionary())
                it->second = *value->dictionary();
        }
    }
    return it->second;
}

} // namespace

QColor namedColor(std::string_view name, QColor fallback)
{
    // The fallback covers three cases: no such name, a value that is not a string, and a string Qt
    // cannot parse as a colour.
    const Value* value = find(colorTable(), name);
    if (!value || !value->string())
        return fallback;
    QColor color(QString::fromStdString(*value->string()));
    return color.isValid() ? color : fallback;
}

QPixmap bundleImage(std::string_view name, QSize size, qreal devicePixelRatio)
{
    auto path = Bundle::main().pathForResource(name, "svg");
    if (!path)
        return {};
    QSvgRenderer renderer(QString::fromStdString(*path));
    if (!renderer.isValid())
        return {};
    // The pixmap is allocated in physical pixels but painted in logical ones: a 48 by 48 image at
    // ratio 2 has 96 by 96 pixels, while the drawing rectangle stays 48 by 48.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined contents, so it is cleared to transparent; templateImage() relies
    // on the alpha outside the shape being zero.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

QPixmap templateImage(std::string_view name, QSize size, const QColor& tint, qreal devicePixelRatio)
{
    QPixmap pixmap = bundleImage(name, size, devicePixelRatio);
    if (pixmap.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    // SourceIn takes the colour from the fill and multiplies it by the alpha already in the
    // pixmap, so the tint lands only on the drawn shape and soft edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), tint);
    return pixmap;
}

void drawStateAppearance(QLabel& image, QLabel& word, std::optional<StatusAppearance> appearance, int side)
{
    if (!appearance) {
        image.clear();
        word.clear();
        return;
    }
    const AppearanceResources r = appearanceResources(*appearance);
    // Taken from the image's palette, not the word's, because the word's palette is overwritten
    // below and may still hold the previous state's colour.
    const QColor label = image.palette().color(QPalette::WindowText);
    image.setPixmap(templateImage(r.image, QSize(side, side), label, image.devicePixelRatioF()));
    word.setText(QString::fromStdString(localized(r.word)));
    QPalette wordPalette = word.palette();
    wordPalette.setColor(QPalette::WindowText, namedColor(r.color, label));
    word.setPalette(wordPalette);
}

QPushButton* makeHelpButton(QWidget* parent)
{
    auto* button = new QPushButton(QStringLiteral("?"), parent);
    button->setObjectName(QStringLiteral("helpButton"));
    button->setToolTip(QString::fromStdString(localized("Help")));
    button->setFixedSize(22, 22);
    // The radius of 11 is half of the fixed 22 side, which makes the button a circle; change the
    // two together.
    button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #B5B5B5; border-radius: 11px; font-weight: bold; }"));
    button->setAutoDefault(false);
    return button;
}

} // namespace qsx::app
