// The assembled bundle as the login window's host finds it: the shared object exports the entry point
// and the shared constants by their C names and nothing else, its property list and string table lie
// beside it, and the loaded object answers the engine.
#include "SecurityPluginFixture.h"

#include <dlfcn.h>
#include <elf.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace qsx::securityplugin::testing {
namespace {

// The defined global symbols of the dynamic symbol table of an ELF64 object.
std::set<std::string> exportedSymbols(const std::string& path)
{
    // The whole file is read into memory so the ELF structures can be viewed in place. A file that
    // cannot be opened gives an empty string and so an empty set, which the caller's comparison
    // turns into a failure.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    if (bytes.size() < sizeof(Elf64_Ehdr))
        return out;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    if (std::string_view(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG || header->e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    // The section table has to end inside the file before any entry is read; e_shnum entries of
    // 64-bit size starting at e_shoff are what the loop below walks.
    if (header->e_shoff + std::uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > bytes.size())
        return out;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        // For a dynamic symbol table, sh_link is the index of the section holding its names, so it
        // must be a valid section index before it is used as one.
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum)
            continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        if (sections[i].sh_offset + sections[i].sh_size > bytes.size() || strings.sh_offset + strings.sh_size > bytes.size())
            return out;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
        const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        // Counting starts at 1 because entry 0 of an ELF symbol table is the reserved undefined
        // symbol.
        for (std::size_t s = 1; s < count; ++s) {
            const unsigned binding = ELF64_ST_BIND(symbols[s].st_info);
            // An undefined entry is an import, and a local one is invisible to other objects. Weak
            // definitions count as exports because the dynamic linker binds to them too, so an
            // inline function or template instance that leaks out shows up in the result.
            if (symbols[s].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            if (symbols[s].st_name < strings.sh_size)
                out.insert(std::string(bytes.data() + strings.sh_offset + symbols[s].st_name));
        }
    }
    return out;
}

// The constants the shared header declares.
std::set<std::string> declaredConstants()
{
    std::ifstream in(QSX_CONSTANTS_HEADER);
    // Matches a declaration only if it starts in the first column and stands on one line; the
    // captured group is the bare name, as it appears in the symbol table.
    const std::regex declaration(R"(^QSX_CONSTANT const char\* const (k\w+);)");
    std::set<std::string> out;
    std::smatch match;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, match, declaration))
            out.insert(match[1]);
    return out;
}

TEST(PluginBundleTest, ExportsTheEntryPointAndTheConstantsAlone)
{
    std::set<std::string> expected = declaredConstants();
    // Pins the number of names found, so an unreadable header or a declaration the expression no
    // longer matches stops the test here rather than shrinking the expected set. Adding or
    // removing a constant means changing this number.
    ASSERT_EQ(expected.size(), 72u);
    expected.insert("AuthorizationPluginCreate");
    // Comparing whole sets fails both ways: on a declared constant that is not exported and on any
    // extra symbol that is.
    EXPECT_EQ(exportedSymbols(QSX_PLUGIN_OBJECT), expected);
}

TEST(PluginBundleTest, LoadedObjectResolvesByCName)
{
    // RTLD_NOW binds every function reference at load time, so an unresolved one fails here with
    // its name in dlerror() instead of at the first call.
    void* handle = ::dlopen(QSX_PLUGIN_OBJECT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, kAuthorizationPluginCreateSymbol), nullptr);
    // The first three values are spelled out, while the last is compared with the constant as this
    // program sees it.
    const std::pair<const char*, const char*> constants[] = {
        { "kQSXDaemonMachServiceName", "com.tessaril.quiescord" },
        { "kQSXUpdateStatusInfoPath", "/Library/Preferences/com.tessaril.statusinfo.plist" },
        { "kPreferenceLockOutUserKey", "LockOutUser" },
        { "kScriptPermissonKey", kScriptPermissonKey },
    };
    for (const auto& [name, value] : constants) {
        SCOPED_TRACE(name);
        // dlsym returns the address of the pointer variable, not of the characters, hence the
        // extra level of indirection and the single dereference below.
        auto* symbol = static_cast<const char* const*>(::dlsym(handle, name));
        ASSERT_NE(symbol, nullptr);
        EXPECT_STREQ(*symbol, value);
    }
    // The product's own code stays inside.
    for (const char* name : { "_ZN3qsx26qsxDaemonLimitedConnectionEv", "_ZN3qsx14securityplugin26pluginMechanismEnvironmentEv",
             "_ZN3qsx14securityplugin23loadInMaintenanceWindowERKNS_6BundleE" }) {
        SCOPED_TRACE(name);
        // The lookup goes through the handle, so definitions of the same functions in the test
        // program itself do not count.
        EXPECT_EQ(::dlsym(handle, name), nullptr);
    }
}

TEST(PluginBundleTest, PropertyListAndStringTableBesideTheObject)
{
    const Bundle bundle(QSX_PLUGIN_BUNDLE_DIR);
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("CFBundleIdentifier"), "com.tessaril.quiescor.securityplugin");
    // The executable named in the property list must lead to the very object the other tests load.
    EXPECT_EQ(std::string(QSX_PLUGIN_BUNDLE_DIR) + "/Contents/MacOS/" + bundle.stringForInfoDictionaryKey("CFBundleExecutable"),
        QSX_PLUGIN_OBJECT);
    EXPECT_FALSE(bundle.stringForInfoDictionaryKey("CFBundleShortVersionString").empty());

    const auto table = readPropertyListFile(std::string(QSX_PLUGIN_BUNDLE_DIR) + "/Contents/Resources/en.lproj/Localizable.strings");
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->isDictionary());
    for (const char* key : { "Please come back in %02u:%02u:%02u.", "Checking for updates to install.", "Downloading %@...",
             "Installing %@.", "There are no updates to install.", "Finished.", "Running script %@." }) {
        SCOPED_TRACE(key);
        const Value* text = table->find(key);
        ASSERT_TRUE(text && text->string());
        // In the English table each of these texts is its own translation, format specifiers
        // included.
        EXPECT_EQ(*text->string(), key);
    }
}

class LoadedPluginTest : public SecurityPluginFixture { };

TEST_F(LoadedPluginTest, LoadedObjectAsksQuiescordAndAllows)
{
    void* handle = ::dlopen(QSX_PLUGIN_OBJECT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto create = reinterpret_cast<AuthorizationPluginCreateFunction>(::dlsym(handle, kAuthorizationPluginCreateSymbol));
    ASSERT_NE(create, nullptr);

    // The reply is scripted before the mechanism is invoked: no lock-out and no error, the case in
    // which the mechanism answers the engine at once.
    quiescord->reply<LimitedGetLockOutUserMethod>(false, Err());
    AuthorizationPluginRef plugin = nullptr;
    const AuthorizationPluginInterface* table = nullptr;
    ASSERT_EQ(create(&engine.callbacks, &plugin, &table), 0);
    AuthorizationMechanismRef mechanism = nullptr;
    ASSERT_EQ(table->MechanismCreate(plugin, engine.ref(), "maintenance", &mechanism), 0);
    EXPECT_EQ(table->MechanismInvoke(mechanism), 0);
    // Invoke only starts the request. The answer arrives through the queues, so they have to be
    // run until the engine has recorded it.
    ASSERT_TRUE(runUntil([&] { return engine.allows() == 1; }));
    // The answer must come on the thread that runs the main queue, which here is the test's own.
    EXPECT_EQ(engine.calls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(selectors(), std::vector<std::string> { "limitedGetLockOutUserWithReply:" });
    EXPECT_EQ(table->MechanismDeactivate(mechanism), 0);
    EXPECT_EQ(table->MechanismDestroy(mechanism), 0);
    EXPECT_EQ(table->PluginDestroy(plugin), 0);
    // Work still queued when the plug-in is destroyed runs here, so a second DidDeactivate would
    // be seen by the count below.
    ASSERT_TRUE(dispatch::testing::drainUntilIdle());
    EXPECT_EQ(engine.count(FakeEngine::Kind::DidDeactivate), 1);
}

} // namespace
} // namespace qsx::securityplugin::testing
