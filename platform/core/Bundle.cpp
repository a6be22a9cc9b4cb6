#include "platform/core/Bundle.h"

#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qsx {

namespace {

namespace fs = std::filesystem;

// The development language's folders, in the order they are tried.
constexpr std::array<std::string_view, 3> kLanguageFolders { "en.lproj", "English.lproj", "Base.lproj" };

// A property list file's top-level dictionary; empty when the file is missing, unreadable or holds
// anything else.
Dictionary readDictionaryFile(const fs::path& path)
{
    auto value = readPropertyListFile(path);
    if (!value)
        return {};
    if (const Dictionary* dictionary = value->dictionary())
        return *dictionary;
    return {};
}

bool pathExists(const fs::path& path) { return files::status(files::HostPath { path.string() }).ok(); }

// The bundle a program lies in: <X> when it runs from <X>/Contents/MacOS/<program>, otherwise the
// program's own folder.
std::string bundlePathOfExecutable(const std::string& executable)
{
    fs::path macos = fs::path(executable).parent_path();
    fs::path contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path().string();
    return macos.string();
}

std::string currentExecutable()
{
    // /proc is the kernel's view of this process, not a file of the machine.
    auto self = files::readLink(files::HostPath { "/proc/self/exe" });
    return self ? *self : std::string();
}

// Bundles handed out by main(): never destroyed, so a reference taken before setMainForTesting()
// stays valid while another thread still reads through it.
struct MainBundles {
    std::mutex mutex;
    std::vector<std::unique_ptr<Bundle>> all;
    Bundle* current = nullptr;
};

MainBundles& mainBundles()
{
    static MainBundles* bundles = new MainBundles;
    return *bundles;
}

} // namespace

// Loaded on first use and kept: a bundle's files do not change while the program runs. Values
// handed out by reference are never replaced once loaded.
struct Bundle::Cache {
    std::mutex mutex;
    bool infoLoaded = false;
    Dictionary info;
    std::map<std::string, Dictionary, std::less<>> tables;
};

Bundle::Bundle(std::string path)
    : m_path(std::move(path))
    , m_cache(std::make_shared<Cache>())
{
}

const Bundle& Bundle::main()
{
    MainBundles& bundles = mainBundles();
    std::lock_guard lock(bundles.mutex);
    if (!bundles.current) {
        bundles.all.push_back(std::make_unique<Bundle>(bundlePathOfExecutable(currentExecutable())));
        bundles.current = bundles.all.back().get();
    }
    return *bundles.current;
}

void Bundle::setMainForTesting(const std::string& path)
{
    MainBundles& bundles = mainBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.all.push_back(std::make_unique<Bundle>(path));
    bundles.current = bundles.all.back().get();
}

const Dictionary& Bundle::infoDictionary() const
{
    std::lock_guard lock(m_cache->mutex);
    if (!m_cache->infoLoaded) {
        m_cache->info = readDictionaryFile(fs::path(m_path) / "Contents" / "Info.plist");
        m_cache->infoLoaded = true;
    }
    return m_cache->info;
}

std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const
{
    if (const Value* value = find(infoDictionary(), key))
        return *value;
    return std::nullopt;
}

std::string Bundle::stringForInfoDictionaryKey(std::string_view key) const
{
    if (const Value* value = find(infoDictionary(), key); value && value->string())
        return *value->string();
    return {};
}

std::string Bundle::resourcePath() const
{
    return (fs::path(m_path) / "Contents" / "Resources").string();
}

std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue, std::string_view table) const
{
    std::string tableName(table.empty() ? std::string_view("Localizable") : table);
    std::lock_guard lock(m_cache->mutex);
    auto loaded = m_cache->tables.find(tableName);
    if (loaded == m_cache->tables.end()) {
        // The table of the first language folder that has one; the others are not consulted for keys
        // it lacks, as a table stands for one language.
        Dictionary texts;
        for (std::string_view folder : kLanguageFolders) {
            fs::path file = fs::path(resourcePath()) / folder / (tableName + ".strings");
            if (pathExists(file)) {
                texts = readDictionaryFile(file);
                break;
            }
        }
        loaded = m_cache->tables.emplace(tableName, std::move(texts)).first;
    }
    if (const Value* text = find(loaded->second, key); text && text->string())
        return *text->string();
    return std::string(defaultValue.empty() ? key : defaultValue);
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const
{
    if (name.empty())
        return std::nullopt;
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    fs::path resources(resourcePath());
    if (fs::path candidate = resources / file; pathExists(candidate))
        return candidate.string();
    for (std::string_view folder : kLanguageFolders) {
        if (fs::path candidate = resources / folder / file; pathExists(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

} // namespace qsx
