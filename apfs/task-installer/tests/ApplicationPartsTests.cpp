// The small parts around the wizard: the check on the administrator's name, the About window's
// values, and the About window made once.
#include "AboutValues.h"
#include "apfs/task-installer/core/AppDelegate.h"
#include "apfs/task-installer/core/UserNameFormatter.h"
#include "apfs/task-installer/tests/TasksFixture.h"

#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qsx::tasks {
namespace {

// The rows stand on both sides of the rule. 31 characters pass and 32 do not, and each other
// rejected row breaks the letters-and-digits rule. Empty text passes, so this check alone does not
// catch a missing name.
TEST(UserNameFormatterTest, AcceptsAtMost31LettersAndDigitsOfASCII)
{
    // The row ending in "\xc3\xa9" holds a letter outside ASCII, which a general "is it a letter"
    // test would let through. "admin\n" covers a pattern whose end anchor also matches just before
    // a final newline.
    const struct {
        QString proposed;
        bool valid;
    } rows[] = {
        { QString(31, 'a'), true },
        { QString(32, 'a'), false },
        { "", true },
        { "Admin2024", true },
        { "0123456789", true },
        { "ad_min", false },
        { "ad min", false },
        { "ab cd", false },
        { QString::fromUtf8("jos\xc3\xa9"), false },
        { "admin-1", false },
        { "admin\n", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(UserNameFormatter::isPartialStringValid(row.proposed), row.valid) << row.proposed.toStdString();
    // The name is the text itself, both ways.
    EXPECT_EQ(UserNameFormatter::objectValueForString("ada"), "ada");
    EXPECT_EQ(UserNameFormatter::stringForObjectValue("ada"), "ada");
}

// Makes the least that counts as a bundle here, a folder with Contents/Info.plist. `entries` goes
// in as it is, so it must already be well-formed key and value pairs with XML characters escaped.
void writeInfo(const std::string& bundle, const std::string& entries)
{
    // An output stream does not create folders, so the folder has to exist before the next
    // statement, whose temporary stream has closed the file by the time the function returns.
    std::filesystem::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                                    << entries << "</dict></plist>\n";
}

TEST(AboutValuesTest, ReadTheInfoPlistWithTheNameFallingBackToTheBundleName)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string withDisplay = dir.path() + "/A.app", withoutDisplay = dir.path() + "/B.app";
    // Both names are present and differ by a space, so the result shows which one was taken.
    writeInfo(withDisplay, "<key>CFBundleDisplayName</key><string>Quiescor Tasks</string><key>CFBundleName</key><string>QuiescorTasks</string>"
                           "<key>CFBundleShortVersionString</key><string>2.1</string><key>NSHumanReadableCopyright</key><string>(c) T</string>");
    writeInfo(withoutDisplay, "<key>CFBundleName</key><string>QuiescorTasks</string>");

    const AboutValues a = aboutValues(Bundle(withDisplay));
    EXPECT_EQ(a.appName, "Quiescor Tasks");
    EXPECT_EQ(a.version, "2.1");
    EXPECT_EQ(a.copyright, "(c) T");
    EXPECT_EQ(aboutValues(Bundle(withoutDisplay)).appName, "QuiescorTasks");
}

TEST(AboutValuesTest, TheApplicationsOwnInfoPlistNamesIt)
{
    // This has to come before the calls that read the application's own bundle, aboutValues()
    // without an argument and Bundle::main().
    testing::useApplicationBundle();
    const AboutValues values = aboutValues();
    EXPECT_EQ(values.appName, "QuiescorTasks");
    EXPECT_FALSE(values.version.empty());
    EXPECT_FALSE(values.copyright.empty());
    EXPECT_EQ(Bundle::main().stringForInfoDictionaryKey("CFBundleIdentifier"), "com.tessaril.QuiescorTasks");
    EXPECT_EQ(Bundle::main().stringForInfoDictionaryKey("CFBundleName"), "QuiescorTasks");
}

// The texts are looked up with the English text as key: a key missing from the table would still read
// right in English, so the table is checked for every text the wizard and the installer show.
TEST(StringTableTest, HoldsEveryTextOfTheWizardAndTheInstaller)
{
    auto table = readPropertyListFile(std::string(QSX_TASKS_RESOURCES) + "/Resources/en.lproj/Localizable.strings");
    ASSERT_TRUE(table && table->dictionary());
    const char* texts[] = {
        "Introduction", "Quiescor tasks for APFS", "Quiescor tasks for HFS+", "Done", "Continue", "Restart", "Quit",
        "Continue to the next step", "Learn more about Apple Remote Desktop.", "Restart required after install.",
        "You must restart your computer after installing Quiescor tasks for Apple Remote Desktop. Are you sure you want to install the tasks now?",
        "Continue Installation", "Cancel", "OK", "Apple Remote Desktop is open.", "Quit Remote Desktop", "Don't Quit",
        "Password missing.", "Please enter a Quiescor password.", "Password could not be verified.",
        "The password could not be verified. Please re-enter and verify the password.", "Name missing.",
        "Please enter a name for the Quiescor Administrator.", "Please enter a password for the Quiescor Administrator.",
        "Quiescor tasks for APFS and HFS+ were not installed since Apple Remote Desktop is not installed.",
        "Quiescor tasks for APFS were not installed since Apple Remote Desktop is not installed.",
        "Quiescor tasks for HFS+ were not installed since Apple Remote Desktop is not installed.",
        "Quiescor tasks for APFS and HFS+ were not installed. Run ARD and try installing Quiescor tasks again.",
        "Quiescor tasks for APFS were not installed. Run ARD and try installing Quiescor tasks again.",
        "Quiescor tasks for HFS+ were not installed. Run ARD and try installing Quiescor tasks again.",
        "Quiescor tasks for APFS and HFS+ were successfully installed.", "Quiescor tasks for APFS were not installed.",
        "Quiescor tasks for HFS+ were successfully installed.", "Quiescor tasks for APFS were successfully installed.",
        "Quiescor tasks for HFS+ were not installed.", "Quiescor tasks for APFS and HFS+ were not installed.",
        "About QuiescorTasks", "Quit QuiescorTasks",
    };
    // A missing text ends the test at once, because its value could not be dereferenced. A
    // differing one is reported and the loop goes on.
    for (const char* text : texts) {
        const Value* value = table->find(text);
        ASSERT_TRUE(value && value->string()) << text;
        EXPECT_EQ(*value->string(), text);
    }
    // This key is an identifier and not the English text, so here the value must differ from the
    // key. If they were equal, the alert would show the identifier itself.
    const Value* quitText = table->find("QUIT_ARD_INFORMATIVE_TEXT");
    ASSERT_TRUE(quitText && quitText->string());
    EXPECT_NE(*quitText->string(), "QUIT_ARD_INFORMATIVE_TEXT");
}

TEST(AppDelegateTest, AboutIsMadeOnceAndShownEveryTime)
{
    // The window is owned through a unique_ptr, so it counts into a variable of the test, which
    // stays readable however long the window lives.
    struct Window final : AboutWindowHandle {
        explicit Window(int& shown) : shown(shown) { }
        void showWindow() override { ++shown; }
        int& shown;
    };
    // Declared before the delegate, whose factory refers to both counters, so they are destroyed
    // after it.
    int made = 0, shown = 0;
    AppDelegate delegate([&] {
        ++made;
        return std::make_unique<Window>(shown);
    });
    // Making the delegate does not call the factory; the window comes with the first showAbout().
    EXPECT_EQ(delegate.aboutController(), nullptr);
    delegate.showAbout();
    AboutWindowHandle* first = delegate.aboutController();
    delegate.showAbout();
    // The second call shows the same object again: one window made, two showings.
    EXPECT_EQ(delegate.aboutController(), first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

} // namespace
} // namespace qsx::tasks
