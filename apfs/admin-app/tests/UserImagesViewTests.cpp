// The pictures of local users as the Keepvault page draws them.
#include "apfs/admin-app/tests/FakeServices.h"
#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/UserImages.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>

namespace qsx::app {
namespace {

// The format has an alpha channel, which the clipping tests read. A new QImage has undefined
// pixels until it is filled.
QImage filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Encodes in memory, without a file. Even at quality 100 JPEG is lossy, so colours that went
// through here are compared with a tolerance.
Data jpegOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG", 100));
    return Data(bytes.begin(), bytes.end());
}

int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

// The oval fills the image's bounds: corners go, the centre and the middle of each edge stay, also for
// a picture that is not square (a circle of the shorter side would cut the wide one's ends).
TEST(UserImagesViewTest, ClipImageKeepsTheOvalThatFillsTheBounds)
{
    struct Case {
        int width, height;
    };
    // In the 60 x 30 case a circle of the shorter side would span only x 15 to 45 and leave x 2
    // transparent, where the oval must be opaque.
    for (const Case& c : { Case { 40, 40 }, Case { 60, 30 } }) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        QImage clipped = clipImage(filled(c.width, c.height, QColor(200, 30, 30)));
        ASSERT_EQ(clipped.size(), QSize(c.width, c.height));
        const int right = c.width - 1, bottom = c.height - 1;
        for (auto [x, y] : { std::pair { 0, 0 }, std::pair { right, 0 }, std::pair { 0, bottom }, std::pair { right, bottom } })
            EXPECT_EQ(alphaAt(clipped, x, y), 0) << x << "," << y;
        EXPECT_EQ(clipped.pixelColor(c.width / 2, c.height / 2), QColor(200, 30, 30));
        // Two pixels in from the end, because the outermost ones may be partly covered by the
        // curve. At width 60 the centre of pixel 2 lies 27.5 from the middle, inside the
        // half-width of 30.
        EXPECT_EQ(alphaAt(clipped, 2, c.height / 2), 255);
        EXPECT_EQ(alphaAt(clipped, right - 2, c.height / 2), 255);
        EXPECT_EQ(alphaAt(clipped, c.width / 2, 1), 255);
    }
    // A null image has nothing to clip and comes back null.
    EXPECT_TRUE(clipImage(QImage()).isNull());
}

TEST(UserImagesViewTest, AccountPicturesAreClippedAndUnreadableOnesShowTheUserImage)
{
    // Must exist before the first bundleImage() call, which takes its pictures from the
    // application's resources.
    testing::ApplicationBundle bundle;
    qsx::testing::MachineRoot machineRoot;
    ASSERT_TRUE(machineRoot.ok());
    const QSize side(32, 32);
    const QImage userSystemImage = bundleImage("User", side).toImage();
    ASSERT_FALSE(userSystemImage.isNull());
    // If the two system images were equal, the cases below could not tell which of them was drawn.
    ASSERT_NE(userSystemImage, bundleImage("Everyone", side).toImage());

    std::filesystem::create_directories(machineRoot.host("/Library/User Pictures"));
    // The file is written to its place on the host, while the case below names it by its path on
    // the machine. userImage() has to map that path to the temporary root to find it.
    ASSERT_TRUE(filled(64, 64, QColor(20, 160, 40)).save(QString::fromStdString(machineRoot.host("/Library/User Pictures/Leaf.png"))));

    struct Case {
        const char* name;
        UserImage image;
        std::optional<std::string> systemImage; // nullopt: the clipped picture
    };
    // Each way of having no usable picture must end at "User": undecodable bytes, a missing file
    // and a default UserImage. Only the shared Keepvault shows "Everyone".
    const std::vector<Case> cases = {
        { "JPEG data", { UserImage::Kind::JPEGData, kUserImageName, jpegOf(filled(64, 64, QColor(20, 160, 40))), {} }, std::nullopt },
        { "picture file", { UserImage::Kind::PictureFile, kUserImageName, {}, "/Library/User Pictures/Leaf.png" }, std::nullopt },
        { "data that is no picture", { UserImage::Kind::JPEGData, kUserImageName, Data { 1, 2, 3 }, {} }, "User" },
        { "missing picture file", { UserImage::Kind::PictureFile, kUserImageName, {}, "/Library/User Pictures/None.png" }, "User" },
        { "no picture", {}, "User" },
        { "the shared Keepvault", SystemUser::globalKeepvaultUser()->image, "Everyone" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage drawn = userImage(c.image, side).toImage();
        // Pictures start at 64 x 64 and must come out at 32 x 32. Fatal, since fixed pixels are
        // read below.
        ASSERT_EQ(drawn.size(), side);
        if (c.systemImage) {
            // Exact equality also shows that a system image is drawn without being clipped to the
            // oval.
            EXPECT_EQ(drawn, bundleImage(*c.systemImage, side).toImage());
            continue;
        }
        EXPECT_EQ(alphaAt(drawn, 0, 0), 0);
        const QColor centre = drawn.pixelColor(16, 16);
        EXPECT_EQ(centre.alpha(), 255);
        // Allows for JPEG loss and scaling: a green from 152 to 168 passes.
        EXPECT_NEAR(centre.green(), 160, 8);
        EXPECT_NEAR(centre.red(), 20, 8);
    }
}

} // namespace
} // namespace qsx::app

int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Manual); }
