#pragma once
// What `menubar open-menu N`, `menubar choose N E`, `menubar grab PATH` and `menubar grab-menu PATH`
// ask of the session's running menu bar: open the menu of its item at position N (0 the leftmost),
// choose entry E of that item's menu as a click would, save a picture of the whole screen (the bar, an
// open menu and every window on it) or of the bar's right end with the open menu, so that a session's
// screen can be pictured without a person. Served by the menu bar program in the user's domain.
#include "platform/xpc/XpcProtocol.h"

namespace qsx::menubar {

inline constexpr const char* kMenuBarControlServiceName = "com.qsx.platform.menubar.control";

struct OpenMenuMethod : xpc::Method<"openMenuAtPosition:withReply:", xpc::Args<std::int64_t>, xpc::Returns<>> { };
struct CloseMenuMethod : xpc::Method<"closeMenuWithReply:", xpc::Args<>, xpc::Returns<>> { };
struct ChooseEntryMethod
    : xpc::Method<"chooseEntry:ofItemAtPosition:withReply:", xpc::Args<std::int64_t, std::int64_t>, xpc::Returns<>> { };
// The path, then whether only the bar's right end and the open menu are wanted.
struct GrabScreenMethod
    : xpc::Method<"grabScreenToPath:menuOnly:withReply:", xpc::Args<std::string, bool>, xpc::Returns<>> { };

using MenuBarControlProtocol
    = xpc::Protocol<"QSXMenuBarControlProtocol", OpenMenuMethod, CloseMenuMethod, ChooseEntryMethod, GrabScreenMethod>;

} // namespace qsx::menubar
