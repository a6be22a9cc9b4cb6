/*
 * Turns an account's picture into a round pixmap in three steps, decode, clip, then scale, where a
 * null image from the decoding step is the one signal that a bundle image must be drawn instead.
 */
#include "apfs/admin-app/views/UserImages.h"

#include "apfs/admin-app/views/BundleResources.h"
#include "platform/core/PathMapper.h"

#include <QPainter>
#include <QPainterPath>

namespace qsx::app {

QImage clipImage(const QImage& source)
{
    if (source.isNull())
        return {};
    QImage clipped(source.size(), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter starts, so drawing is in logical units: a 200-pixel source at ratio 2
    // gets a 100-unit oval, which covers all 200 pixels.
    clipped.setDevicePixelRatio(source.devicePixelRatio());
    // A new QImage holds uninitialised pixels, and those outside the oval are never painted.
    clipped.fill(Qt::transparent);
    QPainter painter(&clipped);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath oval;
    oval.setFillRule(Qt::OddEvenFill);
    oval.addEllipse(QRectF(0, 0, source.width() / source.devicePixelRatio(), source.height() / source.devicePixelRatio()));
    painter.setClipPath(oval);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(QPointF(0, 0), source);
    return clipped;
}

namespace {

QImage accountPicture(const UserImage& image)
{
    QImage picture;
    switch (image.kind) {
    case UserImage::Kind::JPEGData:
        picture.loadFromData(reinterpret_cast<const uchar*>(image.jpegData.data()), static_cast<int>(image.jpegData.size()));
        break;
    case UserImage::Kind::PictureFile:
        if (auto host = PathMapper::map(image.picturePath))
            picture.load(QString::fromStdString(*host));
        break;
    // Stays null on purpose, as a failed load or an unmapped path does; the caller tells them
    // apart by `kind`.
    case UserImage::Kind::System:
        break;
    }
    return picture;
}

} // namespace

QPixmap userImage(const UserImage& image, QSize size, qreal devicePixelRatio)
{
    QImage picture = accountPicture(image);
    if (picture.isNull())
        return bundleImage(image.kind == UserImage::Kind::System ? image.systemName : std::string(kUserImageName), size, devicePixelRatio);
    // The aspect ratio is kept, so a 200x100 picture asked for at 32x32 and ratio 2 becomes 64x32
    // pixels, shown as 32x16.
    QImage clipped = clipImage(picture).scaled(size * devicePixelRatio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    clipped.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(clipped);
}

} // namespace qsx::app
