// folding-workload run FOLDER SEED STEPS served|plain
// folding-workload list FOLDER
//
// `run` makes FOLDER and changes what lies in it, one seeded operation after another: files made,
// written in place, appended to, truncated, rewritten through an open with O_TRUNC, renamed (across
// folders, over other items), removed, also while they are open; folders made, filled with hundreds
// of items, moved and removed; symbolic links; reads and listings in between. Each operation prints
// one line: what it did, with the names as it typed them, and what came back (the error's name,
// sizes, contents' hashes, a folder's names).
//
// Names are typed in every spelling an HFS+ volume folds together: upper and lower case, accented
// letters composed and decomposed, Hangul syllables and their jamo, ignorable joiners. The program
// keeps its own model of which item a spelling names and of the name the volume stores for it (the
// spelling the item was made or last renamed with, decomposed), from tables written out below, so
// that it never asks the code under test:
//   served   types every spelling as it drew it and lets the file system fold it (an HFS+ volume);
//   plain    types the stored name of the item the model says the spelling names (a plain folder,
//            which folds nothing, then holds what the volume should).
// The same SEED gives the same operations and, on a sound volume, the same lines in both modes.
//
// Where Linux decides before a file system sees a call, the model follows Linux: a rename between two
// spellings of one item changes nothing (the kernel sees the same inode on both sides and returns), so
// the stored name keeps its case there, where a Mac would take the new one.
//
// `list` prints every item under FOLDER, one line each in byte order of the paths: "<path> d <mode>",
// "<path> f <mode> <size> <hash>", "<path> l <mode> -> <target>".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "folding-workload: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// ---- Names ---------------------------------------------------------------------------------------

// One way of typing a letter, and what an HFS+ volume stores for it (its canonical decomposition,
// except for the characters the format keeps as they are).
struct Spelling {
    const char* typed;
    const char* stored;
};

// A letter: the spellings a volume folds together, and the key they fold to (the stored form, lower
// case; empty for a character the format's comparison ignores).
struct Letter {
    const char* key;
    std::vector<Spelling> spellings;
};

const std::vector<Letter>& letters()
{
    static const std::vector<Letter> table {
        { "a", { { "a", "a" }, { "A", "A" } } },
        { "b", { { "b", "b" }, { "B", "B" } } },
        { "k", { { "k", "k" }, { "K", "K" } } },
        { "x", { { "x", "x" }, { "X", "X" } } },
        // é, å, ö, ñ: composed and decomposed, small and capital.
        { "e\u0301",
            { { "\u00E9", "e\u0301" }, { "e\u0301", "e\u0301" }, { "\u00C9", "E\u0301" }, { "E\u0301", "E\u0301" } } },
        { "a\u030A",
            { { "\u00E5", "a\u030A" }, { "a\u030A", "a\u030A" }, { "\u00C5", "A\u030A" }, { "A\u030A", "A\u030A" } } },
        { "o\u0308", { { "\u00F6", "o\u0308" }, { "\u00D6", "O\u0308" }, { "O\u0308", "O\u0308" } } },
        { "n\u0303", { { "\u00F1", "n\u0303" }, { "\u00D1", "N\u0303" } } },
        // Greek and Cyrillic capitals fold to their small letters.
        { "\u03C3", { { "\u03C3", "\u03C3" }, { "\u03A3", "\u03A3" } } },
        { "\u03C9", { { "\u03C9", "\u03C9" }, { "\u03A9", "\u03A9" } } },
        { "\u0436", { { "\u0436", "\u0436" }, { "\u0416", "\u0416" } } },
        // The ohm and kelvin signs lie in a range the format never decomposes: they stay themselves and
        // name other items than omega and k.
        { "\u2126", { { "\u2126", "\u2126" } } },
        { "\u212A", { { "\u212A", "\u212A" } } },
        // Full-width Latin capitals fold too.
        { "\uFF41", { { "\uFF41", "\uFF41" }, { "\uFF21", "\uFF21" } } },
        // A Hangul syllable is stored as its jamo.
        { "\u1112\u1161\u11AB",
            { { "\uD55C", "\u1112\u1161\u11AB" }, { "\u1112\u1161\u11AB", "\u1112\u1161\u11AB" } } },
        { "\u65E5", { { "\u65E5", "\u65E5" } } },
        // Only after the first letter of a name:
        { " ", { { " ", " " } } },
        { "-", { { "-", "-" } } },
        { ".", { { ".", "." } } },
        // A zero-width non-joiner is kept in the name but ignored when names are compared.
        { "", { { "\u200C", "\u200C" } } },
    };
    return table;
}
constexpr std::size_t kFirstLetters = 16; // letters a name may start with

// A name as letters, and a number at its end (digits have one spelling).
struct Name {
    std::vector<int> parts;
    std::string digits;

    // What the name folds to: two names with the same key name one item.
    std::string key() const
    {
        std::string k;
        for (int l : parts)
            k += letters()[static_cast<std::size_t>(l)].key;
        return k + digits;
    }
};

// One way of typing a name, and what the volume stores when an item gets the name that way.
struct Typed {
    std::string typed;
    std::string stored;
};

class Workload {
public:
    Workload(std::string root, std::uint64_t seed, bool served)
        : m_root(std::move(root)), m_random(seed), m_served(served)
    {
    }

    void run(int steps);

private:
    enum class Kind { File, Folder, Link };
    struct Node {
        Kind kind = Kind::File;
        Name name;
        std::string stored;
        Node* parent = nullptr;
        std::map<std::string, std::unique_ptr<Node>> children; // by key
        std::uint64_t size = 0; // files
        std::string target; // links
    };
    // A new item of the model under `folder`, stored under the spelling the call typed.
    static Node* add(Node* folder, Kind kind, const Name& name, const std::string& stored)
    {
        auto made = std::make_unique<Node>();
        made->kind = kind;
        made->name = name;
        made->stored = stored;
        made->parent = folder;
        Node* node = made.get();
        folder->children[name.key()] = std::move(made);
        return node;
    }
    // A name that went away, to look for again.
    struct Gone {
        Node* parent;
        Name name;
    };

    std::uint64_t draw(std::uint64_t n) { return n ? m_random() % n : 0; }
    bool chance(int percent) { return draw(100) < static_cast<std::uint64_t>(percent); }

    Name drawName()
    {
        Name n;
        n.parts.push_back(static_cast<int>(draw(kFirstLetters)));
        const auto more = draw(4);
        for (std::uint64_t i = 0; i < more; ++i)
            n.parts.push_back(static_cast<int>(draw(letters().size())));
        if (chance(30))
            n.digits = std::to_string(draw(1000));
        return n;
    }
    // One way of typing `name`, drawn afresh.
    Typed typed(const Name& name)
    {
        Typed t;
        for (int l : name.parts) {
            const auto& spellings = letters()[static_cast<std::size_t>(l)].spellings;
            const Spelling& s = spellings[draw(spellings.size())];
            t.typed += s.typed;
            t.stored += s.stored;
        }
        t.typed += name.digits;
        t.stored += name.digits;
        return t;
    }

    // A path to `node` as typed this time, and as the mode's run gives it to the file system.
    struct Path {
        std::string shown; // for the transcript: every name as drawn
        std::string actual; // what the calls get
    };
    Path pathTo(Node* node)
    {
        if (node == &m_top)
            return { "", m_root };
        Path p = pathTo(node->parent);
        const std::string t = typed(node->name).typed;
        p.shown += "/" + t;
        p.actual += "/" + (m_served ? t : node->stored);
        return p;
    }
    // The path the plain folder has for `node`, drawing nothing.
    std::string storedPath(Node* node) const
    {
        return node == &m_top ? m_root : storedPath(node->parent) + "/" + node->stored;
    }
    // The path of a name in `folder`, which may name an item or not; `spelling` set to how it was
    // typed this time.
    Path pathIn(Node* folder, const Name& name, Typed& spelling)
    {
        Path p = pathTo(folder);
        spelling = typed(name);
        p.shown += "/" + spelling.typed;
        if (m_served)
            p.actual += "/" + spelling.typed;
        else if (auto it = folder->children.find(name.key()); it != folder->children.end())
            p.actual += "/" + it->second->stored;
        else
            p.actual += "/" + spelling.stored;
        return p;
    }

    void folders(Node* at, std::vector<Node*>& out)
    {
        out.push_back(at);
        for (auto& [key, child] : at->children)
            if (child->kind == Kind::Folder)
                folders(child.get(), out);
    }
    Node* anyFolder()
    {
        std::vector<Node*> all;
        folders(&m_top, all);
        return all[draw(all.size())];
    }
    // An item of `kind` anywhere (null when there is none), chosen through a random folder.
    Node* anyItem(std::optional<Kind> kind)
    {
        std::vector<Node*> all;
        folders(&m_top, all);
        for (int tries = 0; tries < 8; ++tries) {
            Node* folder = all[draw(all.size())];
            std::vector<Node*> items;
            for (auto& [key, child] : folder->children)
                if (!kind || child->kind == *kind)
                    items.push_back(child.get());
            if (!items.empty())
                return items[draw(items.size())];
        }
        return nullptr;
    }
    // A name in `folder`: mostly one of its items' (so that calls meet what is there), else a new one.
    Name nameIn(Node* folder)
    {
        if (!folder->children.empty() && chance(60)) {
            auto it = folder->children.begin();
            std::advance(it, static_cast<long>(draw(folder->children.size())));
            return it->second->name;
        }
        return drawName();
    }

    std::uint64_t drawSize()
    {
        const auto r = draw(100);
        std::uint64_t size = r < 8 ? 0
            : r < 55               ? draw(4096)
            : r < 85               ? draw(65536)
            : r < 97               ? draw(512 * 1024)
                                   : (1u << 20) + draw(3u << 20);
        // The volume must not fill: past the budget, files stay small.
        if (m_bytes + size > kBudget)
            size = draw(4096);
        return size;
    }
    std::vector<char> drawBytes(std::uint64_t size)
    {
        std::vector<char> data(size);
        std::uint64_t state = m_random();
        for (std::size_t i = 0; i < data.size(); i += 8) {
            // splitmix64: cheap bytes, fixed by one draw.
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(data.data() + i, &z, std::min<std::size_t>(8, data.size() - i));
        }
        return data;
    }

    void line(const std::string& text) { std::printf("%d %s\n", m_step, text.c_str()); }
    static std::string outcome(int result)
    {
        if (result >= 0)
            return "ok";
        const char* name = strerrorname_np(errno);
        return name ? name : std::to_string(errno);
    }

    void setSize(Node* file, std::uint64_t size)
    {
        m_bytes = m_bytes - file->size + size;
        file->size = size;
    }
    void forget(Node* node)
    {
        if (node->kind == Kind::File)
            m_bytes -= node->size;
        for (auto& [key, child] : node->children)
            forget(child.get());
        // Names that went from a folder that goes are looked for no more.
        std::erase_if(m_gone, [&](const Gone& g) { return g.parent == node; });
    }
    void gone(Node* parent, const Name& name)
    {
        m_gone.push_back({ parent, name });
        if (m_gone.size() > 64)
            m_gone.erase(m_gone.begin());
    }

    // What a spelling names now, as stat sees it.
    void look(const char* what, Node* folder, const Name& name)
    {
        Typed spelling;
        const Path p = pathIn(folder, name, spelling);
        struct stat st { };
        const int r = ::lstat(p.actual.c_str(), &st);
        std::string text = std::string(what) + " " + p.shown + " -> " + outcome(r);
        if (r == 0)
            text += S_ISDIR(st.st_mode) ? " d" : S_ISLNK(st.st_mode) ? " l" : " f " + std::to_string(st.st_size);
        line(text);
    }

    void makeFile(Node* folder, const Name& name, bool exclusive, bool truncate);
    void fill(Node* folder);
    void writeInPlace(Node* file, bool append);
    void rewrite(Node* file);
    void cut(Node* file);
    void makeFolder(Node* folder, const Name& name);
    void makeLink(Node* folder, const Name& name);
    void rename();
    bool move(Node* item, Node* to, const Name& toName);
    void remove(Node* item);
    void holdWhileGone(Node* file);
    void read(Node* item);
    void changeMode(Node* item);

    static constexpr std::uint64_t kBudget = 48ull << 20;

    std::string m_root;
    std::mt19937_64 m_random;
    bool m_served;
    Node m_top { Kind::Folder, {}, {}, nullptr, {}, 0, {} };
    std::vector<Gone> m_gone;
    std::uint64_t m_bytes = 0;
    int m_step = 0;
};

void Workload::makeFile(Node* folder, const Name& name, bool exclusive, bool truncate)
{
    auto it = folder->children.find(name.key());
    Node* existing = it == folder->children.end() ? nullptr : it->second.get();
    // An open through a link would follow it: links are only ever met exclusively.
    if (existing && existing->kind == Kind::Link)
        exclusive = true;
    Typed spelling;
    const Path p = pathIn(folder, name, spelling);
    const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0) | (truncate ? O_TRUNC : 0);
    const std::uint64_t size = drawSize();
    const auto data = drawBytes(size);
    const int fd = ::open(p.actual.c_str(), flags, 0644);
    std::string text = std::string("create") + (exclusive ? " excl" : "") + (truncate ? " trunc" : "") + " " + p.shown
        + " -> " + outcome(fd);
    if (fd < 0)
        return line(text);
    Node* file = existing ? existing : add(folder, Kind::File, name, spelling.stored);
    if (truncate)
        setSize(file, 0);
    const ssize_t written = size ? ::write(fd, data.data(), data.size()) : 0;
    setSize(file, std::max<std::uint64_t>(file->size, written > 0 ? static_cast<std::uint64_t>(written) : 0));
    struct stat st { };
    ::fstat(fd, &st);
    text += " wrote " + std::to_string(written) + " size " + std::to_string(st.st_size);
    ::close(fd);
    line(text);
}

// Many small files in one folder, so that it holds hundreds of items.
void Workload::fill(Node* folder)
{
    const auto count = 100 + draw(200);
    line("fill " + pathTo(folder).shown + " " + std::to_string(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        Name name = drawName();
        name.digits = std::to_string(draw(100000));
        auto it = folder->children.find(name.key());
        if (it != folder->children.end() && it->second->kind != Kind::File)
            continue;
        Typed spelling;
        const Path p = pathIn(folder, name, spelling);
        const auto data = drawBytes(draw(300));
        const int fd = ::open(p.actual.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            line("fill-create " + p.shown + " -> " + outcome(fd));
            continue;
        }
        const ssize_t written = data.empty() ? 0 : ::write(fd, data.data(), data.size());
        ::close(fd);
        Node* file = it != folder->children.end() ? it->second.get() : add(folder, Kind::File, name, spelling.stored);
        setSize(file, written > 0 ? static_cast<std::uint64_t>(written) : 0);
    }
}

void Workload::writeInPlace(Node* file, bool append)
{
    const Path p = pathTo(file);
    const std::uint64_t offset = append ? file->size : draw(file->size + 70000);
    std::uint64_t size = drawSize();
    const auto data = drawBytes(size);
    const int fd = ::open(p.actual.c_str(), O_WRONLY | (append ? O_APPEND : 0));
    std::string text = std::string(append ? "append " : "pwrite ") + p.shown
        + (append ? "" : " at " + std::to_string(offset)) + " " + std::to_string(size) + " -> " + outcome(fd);
    if (fd >= 0) {
        const ssize_t written = size == 0 ? 0
            : append                      ? ::write(fd, data.data(), data.size())
                                          : ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        text += " wrote " + std::to_string(written);
        if (written > 0)
            setSize(file, std::max(file->size, offset + static_cast<std::uint64_t>(written)));
        struct stat st { };
        ::fstat(fd, &st);
        text += " size " + std::to_string(st.st_size);
        ::close(fd);
    }
    line(text);
}

// An existing file opened with O_TRUNC (no O_CREAT) and written anew, as editors and shells rewrite.
void Workload::rewrite(Node* file)
{
    const Path p = pathTo(file);
    const auto data = drawBytes(drawSize());
    const int fd = ::open(p.actual.c_str(), O_RDWR | O_TRUNC);
    std::string text = "rewrite " + p.shown + " " + std::to_string(data.size()) + " -> " + outcome(fd);
    if (fd >= 0) {
        setSize(file, 0);
        struct stat st { };
        ::fstat(fd, &st);
        text += " size " + std::to_string(st.st_size);
        const ssize_t written = data.empty() ? 0 : ::write(fd, data.data(), data.size());
        if (written > 0)
            setSize(file, static_cast<std::uint64_t>(written));
        ::fstat(fd, &st);
        text += " wrote " + std::to_string(written) + " size " + std::to_string(st.st_size);
        ::close(fd);
    }
    line(text);
}

// Shorter or longer, by path or through an open descriptor.
void Workload::cut(Node* file)
{
    const Path p = pathTo(file);
    const std::uint64_t size = chance(70) ? draw(file->size + 1) : file->size + draw(200000);
    const bool byPath = chance(50);
    int r;
    if (byPath) {
        r = ::truncate(p.actual.c_str(), static_cast<off_t>(size));
    } else {
        const int fd = ::open(p.actual.c_str(), O_WRONLY);
        r = fd < 0 ? fd : ::ftruncate(fd, static_cast<off_t>(size));
        if (fd >= 0)
            ::close(fd);
    }
    if (r == 0)
        setSize(file, size);
    line(std::string(byPath ? "truncate " : "ftruncate ") + p.shown + " " + std::to_string(size) + " -> " + outcome(r));
}

void Workload::makeFolder(Node* folder, const Name& name)
{
    Typed spelling;
    const Path p = pathIn(folder, name, spelling);
    const int r = ::mkdir(p.actual.c_str(), chance(80) ? 0755 : 0700);
    if (r == 0) {
        add(folder, Kind::Folder, name, spelling.stored);
    }
    line("mkdir " + p.shown + " -> " + outcome(r));
}

void Workload::makeLink(Node* folder, const Name& name)
{
    Typed spelling;
    const Path p = pathIn(folder, name, spelling);
    // Targets are kept as written, whatever they name.
    const std::string target
        = (chance(50) ? "../" : "") + typed(drawName()).typed + (chance(30) ? "/" + typed(drawName()).typed : "");
    const int r = ::symlink(target.c_str(), p.actual.c_str());
    if (r == 0) {
        add(folder, Kind::Link, name, spelling.stored)->target = target;
    }
    line("symlink " + target + " " + p.shown + " -> " + outcome(r));
}

// Some item to a name in some folder: a new name, another spelling of its own, or an item that is
// there (which it replaces when the kinds allow).
void Workload::rename()
{
    Node* item = anyItem(std::nullopt);
    if (!item)
        return;
    Node* from = item->parent;
    Node* to = chance(60) ? from : anyFolder();
    const Name toName = chance(15) && to == from ? item->name : nameIn(to);
    // Another spelling of the item, looked up first, so that the file system has seen it.
    const bool lookedUp = chance(50);
    if (lookedUp)
        look("stat", from, item->name);
    const Name oldName = item->name;
    if (move(item, to, toName) && (lookedUp || chance(50)))
        look("probe", from, oldName);
}

// Whether the item left its name.
bool Workload::move(Node* item, Node* to, const Name& toName)
{
    Node* from = item->parent;
    const Path source = pathTo(item);
    Typed spelling;
    const Path target = pathIn(to, toName, spelling);
    int r = ::rename(source.actual.c_str(), target.actual.c_str());
    Node* replaced = nullptr;
    if (auto it = to->children.find(toName.key()); it != to->children.end())
        replaced = it->second.get();
    const std::string wanted = spelling.stored;
    if (r == 0 && !m_served && replaced && replaced != item && replaced->stored != wanted) {
        // The volume keeps the spelling the rename gave; the plain folder still has the old one.
        const std::string at = storedPath(to);
        r = ::rename((at + "/" + replaced->stored).c_str(), (at + "/" + wanted).c_str());
    }
    line("rename " + source.shown + " " + target.shown + " -> " + outcome(r));
    if (r != 0 || replaced == item)
        return false;
    const Name oldName = item->name;
    std::unique_ptr<Node> moving = std::move(from->children[item->name.key()]);
    from->children.erase(item->name.key());
    if (replaced) {
        forget(replaced);
        to->children.erase(toName.key());
    }
    moving->name = toName;
    moving->stored = wanted;
    moving->parent = to;
    to->children[toName.key()] = std::move(moving);
    gone(from, oldName);
    return true;
}

void Workload::remove(Node* item)
{
    Node* folder = item->parent;
    const bool lookedUp = chance(50);
    if (lookedUp)
        look("stat", folder, item->name);
    const Path p = pathTo(item);
    const bool isFolder = item->kind == Kind::Folder;
    const int r = isFolder ? ::rmdir(p.actual.c_str()) : ::unlink(p.actual.c_str());
    line(std::string(isFolder ? "rmdir " : "unlink ") + p.shown + " -> " + outcome(r));
    if (r != 0)
        return;
    const Name name = item->name;
    forget(item);
    folder->children.erase(name.key());
    gone(folder, name);
    if (lookedUp || chance(50))
        look("probe", folder, name);
}

// A file kept open while its name goes (removed, or another file renamed over it): it keeps its
// bytes for whoever has it open, takes writes, and goes with the last close.
void Workload::holdWhileGone(Node* file)
{
    const Path p = pathTo(file);
    const int fd = ::open(p.actual.c_str(), O_RDWR);
    line("hold " + p.shown + " -> " + outcome(fd));
    if (fd < 0)
        return;
    Node* other = anyItem(Kind::File);
    const Name name = file->name; // the node goes with its name
    if (other && other != file && chance(50))
        move(other, file->parent, name);
    else
        remove(file);
    const auto data = drawBytes(draw(65536));
    const auto offset = static_cast<off_t>(draw(8192));
    const ssize_t written = data.empty() ? 0 : ::pwrite(fd, data.data(), data.size(), offset);
    std::string text = "held pwrite at " + std::to_string(offset) + " " + std::to_string(data.size()) + " -> "
        + outcome(static_cast<int>(written));
    std::uint64_t hash = 1469598103934665603ull, total = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(total))) > 0) {
        total += static_cast<std::uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
    char h[32];
    std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(hash));
    line(text + " read " + std::to_string(total) + " " + h);
    ::close(fd);
}

void Workload::read(Node* item)
{
    const Path p = pathTo(item);
    std::string text;
    if (item->kind == Kind::Link) {
        char target[4096];
        const ssize_t n = ::readlink(p.actual.c_str(), target, sizeof target);
        text = "readlink " + p.shown + " -> " + outcome(static_cast<int>(n))
            + (n >= 0 ? " " + std::string(target, static_cast<std::size_t>(n)) : "");
    } else if (item->kind == Kind::Folder) {
        DIR* dir = ::opendir(p.actual.c_str());
        text = "list " + p.shown + " -> " + (dir ? "ok" : outcome(-1));
        if (dir) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(dir))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            ::closedir(dir);
            std::sort(names.begin(), names.end());
            for (const auto& n : names)
                text += " [" + n + "]";
        }
    } else {
        const int fd = ::open(p.actual.c_str(), O_RDONLY);
        text = "read " + p.shown + " -> " + outcome(fd);
        if (fd >= 0) {
            std::uint64_t hash = 1469598103934665603ull, total = 0;
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                total += static_cast<std::uint64_t>(n);
                for (ssize_t i = 0; i < n; ++i)
                    hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
            }
            struct stat st { };
            ::fstat(fd, &st);
            ::close(fd);
            char h[32];
            std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(hash));
            text += " size " + std::to_string(st.st_size) + " read " + std::to_string(total) + " " + h;
        }
    }
    line(text);
}

void Workload::changeMode(Node* item)
{
    static constexpr mode_t kFileModes[] = { 0600, 0644, 0640, 0755, 0444 };
    static constexpr mode_t kFolderModes[] = { 0700, 0755, 0750 };
    const mode_t mode = item->kind == Kind::Folder ? kFolderModes[draw(3)] : kFileModes[draw(5)];
    const Path p = pathTo(item);
    char text[32];
    std::snprintf(text, sizeof text, " %o -> ", mode);
    line("chmod " + p.shown + text + outcome(::chmod(p.actual.c_str(), mode)));
}

void Workload::run(int steps)
{
    ::umask(022);
    if (::mkdir(m_root.c_str(), 0755) != 0)
        fail("mkdir " + m_root);
    for (m_step = 1; m_step <= steps; ++m_step) {
        const auto op = draw(100);
        if (op < 18) {
            Node* folder = anyFolder();
            const Name name = nameIn(folder);
            makeFile(folder, name, chance(20), chance(40));
        } else if (op < 24) {
            Node* folder = anyFolder();
            makeFolder(folder, nameIn(folder));
        } else if (op < 27) {
            Node* folder = anyFolder();
            makeLink(folder, nameIn(folder));
        } else if (op < 37) {
            if (Node* f = anyItem(Kind::File))
                writeInPlace(f, false);
        } else if (op < 45) {
            if (Node* f = anyItem(Kind::File))
                writeInPlace(f, true);
        } else if (op < 53) {
            if (Node* f = anyItem(Kind::File))
                rewrite(f);
        } else if (op < 59) {
            if (Node* f = anyItem(Kind::File))
                cut(f);
        } else if (op < 71) {
            rename();
        } else if (op < 78) {
            Node* item = anyItem(std::nullopt);
            // Folders go when they are empty, mostly: a full one is refused.
            if (item && (item->kind != Kind::Folder || item->children.empty() || chance(20)))
                remove(item);
        } else if (op < 88) {
            if (Node* item = anyItem(std::nullopt))
                read(item);
        } else if (op < 90) {
            if (Node* f = anyItem(Kind::File))
                holdWhileGone(f);
        } else if (op < 93) {
            read(anyFolder());
        } else if (op < 96) {
            Node* item = anyItem(std::nullopt);
            if (item && item->kind != Kind::Link)
                changeMode(item);
        } else if (op < 99) {
            if (!m_gone.empty()) {
                const Gone& g = m_gone[draw(m_gone.size())];
                look("probe", g.parent, g.name);
            }
        } else {
            fill(anyFolder());
        }
    }
    std::fflush(stdout);
}

// ---- Listing -------------------------------------------------------------------------------------

void list(const std::string& root, const std::string& relative, std::vector<std::string>& lines)
{
    DIR* dir = ::opendir((root + relative).c_str());
    if (!dir)
        fail("opendir " + root + relative);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = relative + "/" + name;
        struct stat st { };
        if (::lstat((root + path).c_str(), &st) != 0)
            fail("stat " + path);
        char mode[16];
        std::snprintf(mode, sizeof mode, " %o", st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            lines.push_back(path + " d" + mode);
            list(root, path, lines);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink((root + path).c_str(), target, sizeof target);
            if (n < 0)
                fail("readlink " + path);
            lines.push_back(path + " l" + mode + " -> " + std::string(target, static_cast<std::size_t>(n)));
        } else {
            std::uint64_t hash = 1469598103934665603ull;
            const int fd = ::open((root + path).c_str(), O_RDONLY);
            if (fd < 0)
                fail("open " + path);
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                for (ssize_t i = 0; i < n; ++i)
                    hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
            ::close(fd);
            char rest[64];
            std::snprintf(rest, sizeof rest, " %lld %016llx", static_cast<long long>(st.st_size),
                static_cast<unsigned long long>(hash));
            lines.push_back(path + " f" + mode + rest);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "run" && (args[4] == "served" || args[4] == "plain")) {
        Workload(args[1], std::strtoull(args[2].c_str(), nullptr, 10), args[4] == "served")
            .run(std::atoi(args[3].c_str()));
        return 0;
    }
    if (args.size() == 2 && args[0] == "list") {
        std::vector<std::string> lines;
        list(args[1], "", lines);
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines)
            std::printf("%s\n", l.c_str());
        return 0;
    }
    std::fprintf(stderr,
        "usage: folding-workload run FOLDER SEED STEPS served|plain\n"
        "       folding-workload list FOLDER\n");
    return 64;
}
