// Bundles: Info.plist values, string tables of the development language (XML or binary), the
// fallbacks for missing keys, tables and files, resources, and the main bundle.
#include "platform/core/Bundle.h"
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace qsx {
namespace {

namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        m_bundle = m_dir.path() + "/Sample.app";
        fs::create_directories(m_bundle + "/Contents/MacOS");
        fs::create_directories(m_bundle + "/Contents/Resources/en.lproj");
        fs::create_directories(m_bundle + "/Contents/Resources/Base.lproj");
        plist("Contents/Info.plist",
            Dictionary { { "CFBundleName", "Sample" }, { "CFBundleShortVersionString", "2.1" }, { "LSMinimumSystemVersion", 11 } },
            PropertyListFormat::Xml);
        plist("Contents/Resources/en.lproj/Localizable.strings",
            Dictionary { { "FROZEN", "Frozen" }, { "Thaw", "Thaw" }, { "NotText", 3 } }, PropertyListFormat::Xml);
        plist("Contents/Resources/en.lproj/Other.strings", Dictionary { { "FROZEN", "Locked" } }, PropertyListFormat::Binary);
        // A table only the base folder has; the base copy of Localizable is shadowed by en's.
        plist("Contents/Resources/Base.lproj/Menus.strings", Dictionary { { "Quit", "Quit Sample" } }, PropertyListFormat::Binary);
        plist("Contents/Resources/Base.lproj/Localizable.strings", Dictionary { { "Base only", "From base" } }, PropertyListFormat::Xml);
        write("Contents/Resources/QSXFrozen.svg", "<svg/>");
        write("Contents/Resources/en.lproj/Help.html", "<p/>");
        write("Contents/Resources/Base.lproj/Menu.nib", "x");
        write("Contents/Resources/en.lproj/Broken.strings", "<plist><dict><key>");
    }

    void write(const std::string& relative, const std::string& text) { std::ofstream(m_bundle + "/" + relative) << text; }
    void plist(const std::string& relative, Dictionary values, PropertyListFormat format)
    {
        auto bytes = writePropertyList(Value(std::move(values)), format);
        ASSERT_TRUE(bytes);
        write(relative, std::string(bytes->begin(), bytes->end()));
    }

    testing::TempDir m_dir;
    std::string m_bundle;
};

TEST_F(BundleTest, InfoDictionaryValues)
{
    Bundle bundle(m_bundle);
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("CFBundleName"), "Sample");
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("CFBundleShortVersionString"), "2.1");
    // Present but not a string, and absent: both read as "" for the string accessor.
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("LSMinimumSystemVersion"), "");
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("NSHumanReadableCopyright"), "");
    ASSERT_TRUE(bundle.objectForInfoDictionaryKey("LSMinimumSystemVersion"));
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("LSMinimumSystemVersion")->int64Value(), 11);
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("NSHumanReadableCopyright"));
    EXPECT_EQ(bundle.infoDictionary().size(), 3u);
}

TEST_F(BundleTest, MissingOrCorruptInfoPlistGivesNoValues)
{
    fs::remove(m_bundle + "/Contents/Info.plist");
    EXPECT_TRUE(Bundle(m_bundle).infoDictionary().empty());
    EXPECT_EQ(Bundle(m_bundle).stringForInfoDictionaryKey("CFBundleName"), "");
    // Everything else in the bundle still works without one.
    EXPECT_EQ(Bundle(m_bundle).localizedString("FROZEN"), "Frozen");

    write("Contents/Info.plist", "not a property list");
    EXPECT_TRUE(Bundle(m_bundle).infoDictionary().empty());
    write("Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_TRUE(Bundle(m_bundle).infoDictionary().empty());
}

TEST_F(BundleTest, LocalizedStrings)
{
    struct Case {
        const char* key;
        const char* defaultValue;
        const char* table;
        const char* expected;
    };
    const Case cases[] = {
        { "FROZEN", "", "", "Frozen" }, // the default table is Localizable
        { "Thaw", "", "Localizable", "Thaw" },
        { "Missing key", "", "", "Missing key" }, // no default: the key itself
        { "Missing key", "Fallback", "", "Fallback" },
        { "NotText", "", "", "NotText" }, // a value that is not text is no translation
        { "FROZEN", "", "Other", "Locked" }, // another table, binary
        { "Quit", "", "Menus", "Quit Sample" }, // only Base has it
        { "Base only", "", "", "Base only" }, // en's table wins for the whole table
        { "FROZEN", "Default", "NoSuchTable", "Default" },
        { "FROZEN", "", "NoSuchTable", "FROZEN" },
        { "FROZEN", "", "Broken", "FROZEN" }, // an unreadable table is an empty one
    };
    Bundle bundle(m_bundle);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "/" + c.key);
        EXPECT_EQ(bundle.localizedString(c.key, c.defaultValue, c.table), c.expected);
        // Asked twice: the cached table answers alike.
        EXPECT_EQ(bundle.localizedString(c.key, c.defaultValue, c.table), c.expected);
    }
}

TEST_F(BundleTest, TablesInEnglishFolderWhenNoEn)
{
    fs::remove_all(m_bundle + "/Contents/Resources/en.lproj");
    fs::create_directories(m_bundle + "/Contents/Resources/English.lproj");
    plist("Contents/Resources/English.lproj/Localizable.strings", Dictionary { { "FROZEN", "Frozen (English)" } }, PropertyListFormat::Xml);
    Bundle bundle(m_bundle);
    EXPECT_EQ(bundle.localizedString("FROZEN"), "Frozen (English)");
    EXPECT_EQ(bundle.localizedString("Quit", {}, "Menus"), "Quit Sample");
}

TEST_F(BundleTest, Resources)
{
    Bundle bundle(m_bundle);
    const std::string resources = m_bundle + "/Contents/Resources";
    EXPECT_EQ(bundle.resourcePath(), resources);
    EXPECT_EQ(bundle.pathForResource("QSXFrozen", "svg"), resources + "/QSXFrozen.svg");
    EXPECT_EQ(bundle.pathForResource("QSXFrozen.svg", ""), resources + "/QSXFrozen.svg");
    EXPECT_EQ(bundle.pathForResource("Help", "html"), resources + "/en.lproj/Help.html");
    EXPECT_EQ(bundle.pathForResource("Menu", "nib"), resources + "/Base.lproj/Menu.nib");
    EXPECT_EQ(bundle.pathForResource("QSXThawed", "svg"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource("QSXFrozen", "png"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource("", ""), std::nullopt);
    // A resource that appears later is found: only tables and Info.plist are cached.
    write("Contents/Resources/QSXThawed.svg", "<svg/>");
    EXPECT_EQ(bundle.pathForResource("QSXThawed", "svg"), resources + "/QSXThawed.svg");
}

TEST_F(BundleTest, MainBundle)
{
    // This test program does not lie in a bundle: its own folder stands in, without an Info.plist.
    const std::string self = fs::read_symlink("/proc/self/exe").parent_path().string();
    const Bundle& original = Bundle::main();
    EXPECT_EQ(original.bundlePath(), self);
    EXPECT_TRUE(original.infoDictionary().empty());
    EXPECT_EQ(original.localizedString("FROZEN"), "FROZEN");

    Bundle::setMainForTesting(m_bundle);
    EXPECT_EQ(Bundle::main().bundlePath(), m_bundle);
    EXPECT_EQ(Bundle::main().stringForInfoDictionaryKey("CFBundleName"), "Sample");
    EXPECT_EQ(Bundle::main().localizedString("FROZEN"), "Frozen");
    // A reference taken before the switch still reads its own bundle.
    EXPECT_EQ(original.bundlePath(), self);
    Bundle::setMainForTesting(self);
}

// Run inside a copy of this program placed in a bundle (below): reports the main bundle it finds.
TEST(BundleChild, ReportMainBundle)
{
    if (::getenv("QSX_BUNDLE_TEST_CHILD"))
        std::printf("main-bundle=%s|%s\n", Bundle::main().bundlePath().c_str(),
            Bundle::main().stringForInfoDictionaryKey("CFBundleName").c_str());
}

TEST_F(BundleTest, MainBundleOfAProgramInsideABundle)
{
    const std::string program = m_bundle + "/Contents/MacOS/Sample";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
    testing::ScopedEnv child("QSX_BUNDLE_TEST_CHILD", "1");
    testing::PipedChild run(program.c_str(), { "--gtest_filter=BundleChild.ReportMainBundle" });
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(run.output(), buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(output.find("main-bundle=" + m_bundle + "|Sample\n"), std::string::npos) << output;
}

} // namespace
} // namespace qsx
