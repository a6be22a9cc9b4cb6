#pragma once
// How a local user's picture is drawn: the account picture clipped to a circle, or a system image
// (User, Everyone) from the bundle's SVG resources.
#include "apfs/admin-app/core/SystemUser.h"

#include <QImage>
#include <QPixmap>
#include <QSize>

namespace qsx::app {

// `source` clipped to the oval that fills its bounds: a new image of its size, transparent outside the
// oval (even-odd rule), the source drawn over it at the origin at full opacity.
QImage clipImage(const QImage& source);

// The account picture of `image` (its JPEG data, else its picture file read through the path mapper),
// clipped and scaled to fit `size`; the system image it names otherwise, and the system image "User"
// when the picture cannot be read.
QPixmap userImage(const UserImage& image, QSize size, qreal devicePixelRatio = 1.0);

} // namespace qsx::app
