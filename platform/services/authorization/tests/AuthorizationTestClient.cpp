// A client process for the authd tests: reads commands from its standard input, one per line, runs
// them through the Authorization API against the authd of QSX_RUN_DIR, and prints one line each.
//   create R                        → status
//   copy R RIGHT FLAGS [PROMPT...]  → status
//   form R                          → status HEX
//   fromform R HEX                  → status (HEX of any length)
//   free R FLAGS                    → status
//   get RIGHT                       → status
// R names a reference of this process.
#include "platform/services/authorization/Authorization.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

using namespace qsx;

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Data unhex(const std::string& text)
{
    Data out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

int main()
{
    std::map<std::string, AuthorizationRef> refs;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, name;
        in >> command;
        std::string out;
        if (command == "create") {
            in >> name;
            AuthorizationRef ref = nullptr;
            OSStatus s = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
            if (s == 0)
                refs[name] = ref;
            out = std::to_string(s);
        } else if (command == "copy") {
            std::string right;
            unsigned flags = 0;
            in >> name >> right >> flags;
            std::string prompt;
            std::getline(in, prompt);
            AuthorizationRights rights { { right, {}, 0 } };
            AuthorizationEnvironment environment;
            if (!prompt.empty())
                environment.push_back({ kAuthorizationEnvironmentPrompt, Data(prompt.begin() + 1, prompt.end()), 0 });
            out = std::to_string(AuthorizationCopyRights(refs[name], &rights, &environment, flags, nullptr));
        } else if (command == "form") {
            in >> name;
            AuthorizationExternalForm form;
            OSStatus s = AuthorizationMakeExternalForm(refs[name], &form);
            out = std::to_string(s) + " " + hex(form.bytes.data(), form.bytes.size());
        } else if (command == "fromform") {
            std::string text;
            in >> name >> text;
            Data bytes = unhex(text);
            AuthorizationRef ref = nullptr;
            OSStatus s = AuthorizationCreateFromExternalForm(std::span<const std::uint8_t>(bytes), &ref);
            if (s == 0)
                refs[name] = ref;
            out = std::to_string(s);
        } else if (command == "free") {
            unsigned flags = 0;
            in >> name >> flags;
            OSStatus s = AuthorizationFree(refs[name], flags);
            refs.erase(name);
            out = std::to_string(s);
        } else if (command == "get") {
            std::string right;
            in >> right;
            out = std::to_string(AuthorizationRightGet(right.c_str(), nullptr));
        } else {
            out = "unknown";
        }
        out += "\n";
        (void)!::write(STDOUT_FILENO, out.data(), out.size());
    }
    return 0;
}
