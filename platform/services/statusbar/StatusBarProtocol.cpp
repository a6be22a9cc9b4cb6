/*
 * Turns item contents and clicks into the dictionaries that cross the connection, and back. The
 * encoders write every key; the decoders check the type of each value they use and answer nullopt
 * for the whole message when one does not fit, so no caller sees half-read contents. Optional keys
 * take defaults when absent, but a present value of the wrong type is still refused.
 */
#include "platform/services/statusbar/StatusBarProtocol.h"

namespace qsx::statusbar {

namespace {

const std::string* stringAt(const Dictionary& d, std::string_view key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

// Three outcomes: the value, `absent` when the key is missing, and nullopt when the key holds
// something other than a boolean.
std::optional<bool> boolAt(const Dictionary& d, std::string_view key, bool absent)
{
    const Value* v = find(d, key);
    if (!v)
        return absent;
    if (!v->isBoolean())
        return std::nullopt;
    return v->boolValue();
}

} // namespace

Dictionary encodeContents(const ItemContents& contents)
{
    Array menu;
    for (const MenuEntry& e : contents.menu)
        menu.push_back(Dictionary { { "Title", e.title }, { "Separator", e.separator }, { "Enabled", e.enabled },
            { "Tag", static_cast<std::int64_t>(e.tag) } });
    return Dictionary { { "ImageName", contents.image.name }, { "Image", contents.image.png },
        { "Template", contents.image.isTemplate }, { "Menu", std::move(menu) } };
}

std::optional<ItemContents> decodeContents(const Dictionary& d)
{
    ItemContents out;
    const std::string* name = stringAt(d, "ImageName");
    const Value* png = find(d, "Image");
    const auto isTemplate = boolAt(d, "Template", true);
    const Value* menu = find(d, "Menu");
    if (!name || !png || !png->data() || !isTemplate || !menu || !menu->array())
        return std::nullopt;
    out.image = StatusImage { *name, *png->data(), *isTemplate };
    for (const Value& v : *menu->array()) {
        const Dictionary* e = v.dictionary();
        if (!e)
            return std::nullopt;
        MenuEntry entry;
        const std::string* title = stringAt(*e, "Title");
        const auto separator = boolAt(*e, "Separator", false);
        const auto enabled = boolAt(*e, "Enabled", true);
        const Value* tag = find(*e, "Tag");
        // A title may be missing only on a separator. The tag may be left out, which reads as 0,
        // but must be a number when present.
        if (!separator || !enabled || (tag && !tag->isNumber()) || (!title && !*separator))
            return std::nullopt;
        entry.title = title ? *title : std::string();
        entry.separator = *separator;
        // A separator is never enabled, whatever was sent: Separator true with Enabled true
        // decodes as disabled.
        entry.enabled = *enabled && !*separator;
        entry.tag = tag ? tag->int64Value() : 0;
        out.menu.push_back(std::move(entry));
    }
    return out;
}

Value encodeClick(const ItemClick& c)
{
    return Dictionary { { "Item", c.item }, { "Index", static_cast<std::int64_t>(c.click.index) },
        { "Tag", c.click.tag } };
}

std::optional<ItemClick> decodeClick(const Value& v)
{
    const Dictionary* d = v.dictionary();
    if (!d)
        return std::nullopt;
    const Value* item = find(*d, "Item");
    const Value* index = find(*d, "Index");
    const Value* tag = find(*d, "Tag");
    // A negative index is refused before the cast below, which would turn -1 into the largest
    // size_t.
    if (!item || !index || !tag || !item->isNumber() || !index->isNumber() || index->int64Value() < 0)
        return std::nullopt;
    return ItemClick { item->int64Value(),
        MenuClick { static_cast<std::size_t>(index->int64Value()), tag->int64Value() } };
}

} // namespace qsx::statusbar
