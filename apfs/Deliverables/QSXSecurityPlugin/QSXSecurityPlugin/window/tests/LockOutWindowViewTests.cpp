// The lock-out window on the offscreen platform, loaded from small bundles written here: what the
// description gives, what it cannot ask for (a frame, a close button), and the descriptions that must
// give no window at all, since the caller then lets the user in.
#include "LockOutWindow.h"
#include "SimpleWindow.h"

#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qsx::securityplugin {
namespace {

namespace fs = std::filesystem;

// A bundle folder whose Contents/Resources holds what a test puts there.
class FixtureBundle {
public:
    // The folder exists from the start but holds no description until a test writes one; the "no
    // resource" case relies on that.
    FixtureBundle() { fs::create_directories(resources()); }

    std::string resources() const { return m_dir.path() + "/Contents/Resources"; }
    std::string descriptionPath() const { return resources() + "/InMaintenanceWindow.plist"; }
    Bundle bundle() const { return Bundle(m_dir.path()); }

    void writeDescription(const Value& description) const
    {
        // ASSERT_TRUE returns only from this helper, which therefore has to be void. The calling
        // test runs on and then finds no description to load.
        auto bytes = writePropertyList(description, PropertyListFormat::Xml);
        ASSERT_TRUE(bytes);
        writeBytes(std::string(bytes->begin(), bytes->end()));
    }
    void writeBytes(const std::string& bytes) const
    {
        // The stream is flushed and closed when the function returns, so the loader sees the whole
        // content.
        std::ofstream out(descriptionPath(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    testing::TempDir m_dir;
};

Dictionary field(const char* name, const char* text = "")
{
    return Dictionary { { "Name", Value(name) }, { "Text", Value(text) } };
}

// The smallest description that makes a window.
Dictionary minimalDescription()
{
    // The optional top-level keys are left out and take their defaults: style mask 0, described
    // width, no background colour. Each call returns a new dictionary that a test may edit.
    return Dictionary {
        { "Class", Value("com_tessaril_SimpleWindow") },
        { "Width", Value(400) },
        { "Height", Value(200) },
        { "Fields", Value(Array { Value(field("timeTextField")), Value(field("statusTextField", "Waiting.")) }) },
    };
}

// The one lock-out window that exists now (tests make one at a time).
com_tessaril_SimpleWindow* theWindow()
{
    com_tessaril_SimpleWindow* found = nullptr;
    int count = 0;
    // topLevelWidgets() lists hidden widgets too, so a window is found as soon as it is loaded,
    // before show().
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<com_tessaril_SimpleWindow*>(widget)) {
            found = window;
            ++count;
        }
    }
    // Null stands for no window and for several alike; a test that needs the widget then fails
    // instead of working on an arbitrary one.
    return count == 1 ? found : nullptr;
}

// The search goes by object name, which makeLabel takes from the field's Name. Null when there is
// no single window or no such line.
QLabel* line(const char* name)
{
    com_tessaril_SimpleWindow* window = theWindow();
    return window ? window->findChild<QLabel*>(name) : nullptr;
}

TEST(LockOutWindowTest, ShippedDescriptionShowsTheWaitingTextUntilTheLinesAreSet)
{
    FixtureBundle fixture;
    // The shipped description is copied to the name the loader asks for, so it goes through the
    // same parsing as the small ones written by the other tests.
    fs::copy_file(QSX_LOCKOUT_WINDOW_RESOURCE, fixture.descriptionPath());
    auto window = loadInMaintenanceWindow(fixture.bundle());
    ASSERT_TRUE(window);

    QLabel* time = line("timeTextField");
    QLabel* status = line("statusTextField");
    ASSERT_TRUE(time && status);
    EXPECT_EQ(time->text(), "");
    EXPECT_EQ(status->text(), "Maintenance in progress.");
    EXPECT_GT(time->font().pointSizeF(), status->font().pointSizeF()) << "the count-down is the large line";
    ASSERT_TRUE(line("titleTextField"));
    EXPECT_EQ(line("titleTextField")->text(), "Quiescor");

    // The label pointers fetched above stay good, because the setters change the text of the
    // existing labels and do not replace them.
    window->setTimeText("Please come back in 01:05:09.");
    // text() returns the string with its tags whatever the format is, so the textFormat() checks
    // below are what prove that the tags are not interpreted.
    window->setStatusText("Running script <b>nightly</b>.sh.");
    EXPECT_EQ(time->text(), "Please come back in 01:05:09.");
    EXPECT_EQ(status->text(), "Running script <b>nightly</b>.sh.");
    // A script's or an update's name is shown as it is, never read as markup.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_EQ(time->textFormat(), Qt::PlainText);

    // `time` and `status` dangle from here on, since the labels die with the window.
    window.reset();
    EXPECT_EQ(theWindow(), nullptr) << "the window goes with its owner";
}

TEST(LockOutWindowTest, ShowCentresOnThePrimaryScreenAndOnlyCloseEndsIt)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    // show() reads the same geometry, so the expectations do not depend on a particular screen
    // size, as long as the screen is at least 400 x 200.
    const QRect area = screen->geometry();
    struct Case {
        const char* name;
        bool fullWidth;
        int expectedWidth;
    } cases[] = {
        { "described width", false, 400 },
        { "full width", true, area.width() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureBundle fixture;
        Dictionary description = minimalDescription();
        description["FullWidth"] = Value(c.fullWidth);
        fixture.writeDescription(Value(description));
        auto window = loadInMaintenanceWindow(fixture.bundle());
        ASSERT_TRUE(window);
        com_tessaril_SimpleWindow* widget = theWindow();
        ASSERT_TRUE(widget);
        // Loading alone must not put the window on the screen.
        EXPECT_FALSE(widget->isVisible());

        window->show();
        // The window system may show the window with a delay, so its size and position are read
        // only after it is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
        // The height is 200 in both cases: FullWidth affects the width alone.
        EXPECT_EQ(widget->size(), QSize(c.expectedWidth, 200));
        // QRect::center() halves left + right, where right is left + width - 1. On a screen 800
        // wide, a window of 400 at left 200 gives (200 + 599) / 2 = 399, the same as (0 + 799) /
        // 2.
        EXPECT_EQ(widget->geometry().center(), area.center());
        EXPECT_TRUE(QTest::qWaitForWindowActive(widget)) << "the screen takes the keyboard from the login window";

        window->orderOut();
        EXPECT_FALSE(widget->isVisible());
        window->show();
        EXPECT_TRUE(widget->isVisible()) << "a hidden window shows again";

        // Nobody but its owner closes it.
        EXPECT_FALSE(widget->close());
        EXPECT_TRUE(widget->isVisible());

        // The owner's close() goes through closeForGood(), so the event refused a moment ago is
        // now accepted. `widget` may still be used, since closing does not delete it.
        window->close();
        EXPECT_FALSE(widget->isVisible());
        window->show();
        EXPECT_FALSE(widget->isVisible()) << "a closed window stays closed";
    }
}

TEST(LockOutWindowTest, BorderlessAndOnTopWhateverTheDescriptionAsks)
{
    // Mac style masks: titled 1, closable 2, miniaturizable 4, resizable 8.
    for (unsigned mask : { 0u, 1u, 3u, 15u, 0xFFFFu }) {
        SCOPED_TRACE(mask);
        FixtureBundle fixture;
        Dictionary description = minimalDescription();
        description["StyleMask"] = Value(mask);
        fixture.writeDescription(Value(description));
        auto window = loadInMaintenanceWindow(fixture.bundle());
        ASSERT_TRUE(window);
        com_tessaril_SimpleWindow* widget = theWindow();
        ASSERT_TRUE(widget);
        // The flags are set in the widget's constructor, so the window need not be shown. Mask 15
        // asks for all four styles named above (1 + 2 + 4 + 8) and must still give the same flags
        // as mask 0.
        const Qt::WindowFlags flags = widget->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowTitleHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_TRUE(widget->canBecomeKeyWindow());
        EXPECT_TRUE(widget->canBecomeMainWindow());
    }
}

// Each row makes one edit to a description that is otherwise valid, so that edit alone can be the
// reason for the missing window. A new row should keep to this, or it may pass for the wrong
// reason.
TEST(LockOutWindowTest, UnusableDescriptionsGiveNoWindow)
{
    using Edit = std::function<void(Dictionary&)>;
    // Rows that use this helper capture it by reference, so it has to outlive the loop that runs
    // their edits.
    auto fields = [](std::initializer_list<Value> items) { return Value(Array(items)); };
    struct Case {
        const char* name;
        Edit edit;
    } cases[] = {
        { "another window class", [](Dictionary& d) { d["Class"] = Value("NSWindow"); } },
        { "no class", [](Dictionary& d) { d.erase("Class"); } },
        { "no width", [](Dictionary& d) { d.erase("Width"); } },
        { "zero height", [](Dictionary& d) { d["Height"] = Value(0); } },
        { "negative width", [](Dictionary& d) { d["Width"] = Value(-400); } },
        { "huge width", [](Dictionary& d) { d["Width"] = Value(1 << 20); } },
        { "width as text", [](Dictionary& d) { d["Width"] = Value("400"); } },
        { "style mask as text", [](Dictionary& d) { d["StyleMask"] = Value("borderless"); } },
        { "full width not a boolean", [](Dictionary& d) { d["FullWidth"] = Value(1); } },
        { "background colour by name", [](Dictionary& d) { d["BackgroundColor"] = Value("navy"); } },
        { "no fields", [](Dictionary& d) { d.erase("Fields"); } },
        { "fields not an array", [](Dictionary& d) { d["Fields"] = Value(field("timeTextField")); } },
        { "no status line", [&](Dictionary& d) { d["Fields"] = fields({ Value(field("timeTextField")) }); } },
        { "no count-down line", [&](Dictionary& d) { d["Fields"] = fields({ Value(field("statusTextField")) }); } },
        { "count-down line twice",
            [&](Dictionary& d) {
                // Both required names are present, so only the test for duplicates can reject this
                // list.
                d["Fields"] = fields({ Value(field("timeTextField")), Value(field("statusTextField")), Value(field("timeTextField")) });
            } },
        { "a field that is not a dictionary",
            [&](Dictionary& d) { d["Fields"] = fields({ Value(field("timeTextField")), Value(field("statusTextField")), Value("x") }); } },
        { "a field without a name",
            [&](Dictionary& d) {
                // The nameless entry follows both required lines, so the refusal cannot come from
                // a missing line.
                d["Fields"] = fields({ Value(field("timeTextField")), Value(field("statusTextField")), Value(Dictionary { { "Text", Value("x") } }) });
            } },
        { "text not a string",
            [&](Dictionary& d) {
                Dictionary status = field("statusTextField");
                // Replaces the valid text that field() put in; a number is refused, not converted
                // to "7".
                status["Text"] = Value(7);
                d["Fields"] = fields({ Value(field("timeTextField")), Value(status) });
            } },
        { "font size as text",
            [&](Dictionary& d) {
                Dictionary time = field("timeTextField");
                // Digits in a string are still a string, and the parser does not convert them.
                time["FontSize"] = Value("34");
                d["Fields"] = fields({ Value(time), Value(field("statusTextField")) });
            } },
        { "font size zero",
            [&](Dictionary& d) {
                Dictionary time = field("timeTextField");
                // 0.0 is a Real, so it passes the check of the kind and is refused by the range,
                // which excludes zero.
                time["FontSize"] = Value(0.0);
                d["Fields"] = fields({ Value(time), Value(field("statusTextField")) });
            } },
        { "text colour without #",
            [&](Dictionary& d) {
                Dictionary time = field("timeTextField");
                // Six valid hex digits make a string of six characters where parseColor wants
                // seven, so it reports an error and does not fall back to the default colour.
                time["TextColor"] = Value("ffffff");
                d["Fields"] = fields({ Value(time), Value(field("statusTextField")) });
            } },
    };
    {
        // The control row: the unedited description loads.
        FixtureBundle fixture;
        fixture.writeDescription(Value(minimalDescription()));
        // The window is a temporary that is destroyed within this statement, so the loop below
        // starts with none; its theWindow() checks expect that.
        EXPECT_TRUE(loadInMaintenanceWindow(fixture.bundle()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureBundle fixture;
        Dictionary description = minimalDescription();
        c.edit(description);
        fixture.writeDescription(Value(description));
        EXPECT_FALSE(loadInMaintenanceWindow(fixture.bundle()));
        EXPECT_EQ(theWindow(), nullptr);
    }

    // These cases spoil the file or its root value, which an edit of a dictionary cannot express,
    // so each row gets the whole fixture.
    struct FileCase {
        const char* name;
        std::function<void(const FixtureBundle&)> make;
    } fileCases[] = {
        { "no resource", [](const FixtureBundle&) {} },
        { "not a property list", [](const FixtureBundle& f) { f.writeBytes("<window width=400>"); } },
        { "cut short", [](const FixtureBundle& f) {
             // A binary property list ends with a trailer that is needed to locate its objects;
             // the first half of the bytes lacks it.
             auto bytes = writePropertyList(Value(minimalDescription()), PropertyListFormat::Binary);
             f.writeBytes(std::string(bytes->begin(), bytes->begin() + bytes->size() / 2));
         } },
        { "an array", [](const FixtureBundle& f) { f.writeDescription(Value(Array { Value(minimalDescription()) })); } },
    };
    for (const FileCase& c : fileCases) {
        SCOPED_TRACE(c.name);
        FixtureBundle fixture;
        c.make(fixture);
        EXPECT_FALSE(loadInMaintenanceWindow(fixture.bundle()));
    }
}

TEST(LockOutWindowTest, NoWindowAwayFromTheMainThread)
{
    FixtureBundle fixture;
    fixture.writeDescription(Value(minimalDescription()));
    // Starts as true, so the test passes only if the thread really stored a false.
    bool loaded = true;
    // join() returns before `loaded` is read, so the two threads do not race. The same description
    // loads on the main thread in the control row above, which leaves the thread as the only
    // difference.
    std::thread([&] { loaded = loadInMaintenanceWindow(fixture.bundle()) != nullptr; }).join();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(theWindow(), nullptr);
}

} // namespace
} // namespace qsx::securityplugin

int main(int argc, char** argv)
{
    // Must be set before the QApplication is constructed, which is when Qt picks its platform
    // plug-in.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created on the thread that runs the tests, as the loader compares the current thread with
    // the application's.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
