#pragma once
// The wire contract of the menu bar's status-bar service (StatusBar.h).
//
// AddItem answers the new item's identifier; SetItem and RemoveItem act on an item of the caller's own
// connection (ENOENT for any other); SetItem refuses contents it cannot read (EINVAL). NextClicks is the
// owner's long poll (platform/xpc/LongPollMailbox.h): it is answered with the clicks on the
// connection's items since the previous answer, oldest first, as soon as there is one.
//
// Contents: {"ImageName": String, "Image": Data (PNG), "Template": Boolean, "Menu": Array of
// {"Title": String, "Separator": Boolean, "Enabled": Boolean, "Tag": Integer}}.
// A click: {"Item": Integer, "Index": Integer, "Tag": Integer}.
#include "platform/services/statusbar/StatusBar.h"
#include "platform/xpc/XpcProtocol.h"

#include <optional>

namespace qsx::statusbar {

// Clicks an owner that does not fetch may have waiting before the oldest are dropped.
inline constexpr std::size_t kClickOutboxLimit = 64;

struct AddItemMethod : xpc::Method<"addStatusItemWithReply:", xpc::Args<>, xpc::Returns<std::int64_t>> { };
struct SetItemMethod
    : xpc::Method<"setStatusItem:contents:withReply:", xpc::Args<std::int64_t, Dictionary>, xpc::Returns<>> { };
struct RemoveItemMethod : xpc::Method<"removeStatusItem:withReply:", xpc::Args<std::int64_t>, xpc::Returns<>> { };
struct NextClicksMethod : xpc::Method<"nextMenuClicksWithReply:", xpc::Args<>, xpc::Returns<Array>> { };

using StatusBarProtocol
    = xpc::Protocol<"QSXStatusBarProtocol", AddItemMethod, SetItemMethod, RemoveItemMethod, NextClicksMethod>;

Dictionary encodeContents(const ItemContents& contents);
std::optional<ItemContents> decodeContents(const Dictionary& contents);

struct ItemClick {
    std::int64_t item = 0;
    MenuClick click;
};
Value encodeClick(const ItemClick& click);
std::optional<ItemClick> decodeClick(const Value& click);

} // namespace qsx::statusbar
