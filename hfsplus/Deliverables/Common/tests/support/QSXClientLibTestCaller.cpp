// Calls of the client library made by another user, for the library's tests: started as root (the
// build tree may lie where only root may enter), it reads the records it was given, drops to the
// user id of its first argument and makes each call of the rest, printing one line per call: the
// code, and for "auth" also the administrator flag.
//
//   QSXClientLibTestCaller <uid> <call>...
//   read                                  QSXClientPDBRead
//   auth:<user>:<password>                QSXClientAuthenticate
//   add:<user>:<password>:<item file>     QSXClientScheduleAdd (576 bytes)
//   deleteAll:<user>:<password>           QSXClientScheduleDeleteAll
//   write:<user>:<password>:<block file>  QSXClientScheduleWrite (8192 bytes)
// A user or password of "-" is passed as a null pointer.
#include "QSXClientLib.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':'))
        parts.push_back(part);
    return parts;
}

const char* orNull(const std::string& text) { return text == "-" ? nullptr : text.c_str(); }

template <typename Record>
std::shared_ptr<Record> load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != sizeof(Record))
        return nullptr;
    auto record = std::make_shared<Record>();
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(record.get()));
    return record;
}

struct Call {
    std::vector<std::string> parts;
    std::shared_ptr<QSXScheduleItem> item;
    std::shared_ptr<QSXSchedule> block;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    std::vector<Call> calls;
    for (int i = 2; i < argc; ++i) {
        Call call { split(argv[i]), nullptr, nullptr };
        if (call.parts.empty())
            return 64;
        if (call.parts[0] == "add" && call.parts.size() == 4 && !(call.item = load<QSXScheduleItem>(call.parts[3])))
            return 65;
        if (call.parts[0] == "write" && call.parts.size() == 4 && !(call.block = load<QSXSchedule>(call.parts[3])))
            return 65;
        calls.push_back(std::move(call));
    }

    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (::geteuid() == 0 && uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(20) != 0 || ::setuid(uid) != 0))
        return 66;

    for (const Call& call : calls) {
        const std::vector<std::string>& p = call.parts;
        if (p[0] == "read" && p.size() == 1) {
            QSXData data {};
            std::printf("%d\n", QSXClientPDBRead(&data));
        } else if (p[0] == "auth" && p.size() == 3) {
            bool isAdmin = true;
            const kern_return_t code = QSXClientAuthenticate(orNull(p[1]), orNull(p[2]), &isAdmin);
            std::printf("%d %d\n", code, isAdmin ? 1 : 0);
        } else if (p[0] == "add" && call.item) {
            std::printf("%d\n", QSXClientScheduleAdd(orNull(p[1]), orNull(p[2]), call.item.get()));
        } else if (p[0] == "deleteAll" && p.size() == 3) {
            std::printf("%d\n", QSXClientScheduleDeleteAll(orNull(p[1]), orNull(p[2])));
        } else if (p[0] == "write" && call.block) {
            std::printf("%d\n", QSXClientScheduleWrite(orNull(p[1]), orNull(p[2]), call.block.get()));
        } else {
            return 64;
        }
        std::fflush(stdout);
    }
    return 0;
}
