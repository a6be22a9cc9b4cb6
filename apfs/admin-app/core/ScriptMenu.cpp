/*
 * Keeps the items of the script pop-up as plain data, with the current choice shown as item 0
 * above the list of scripts. rebuild() makes the whole list anew from sorted records and the
 * previous selection's title and represented object, while choose() handles a click on one item.
 * Both report what should happen to the schedule's script file as a ScriptFileChange instead of
 * writing it themselves. Adding and deleting scripts is likewise only returned as an action for
 * the caller to carry out.
 */
#include "apfs/admin-app/core/ScriptMenu.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Log.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>

namespace qsx::app {
namespace {

// A record whose name is missing or not a string counts as an empty name, which sorts before all
// others.
std::string nameOf(const Value& script)
{
    const Value* name = script.find(kScriptNameKey);
    return name && name->string() ? *name->string() : std::string();
}

std::string noScriptTitle() { return localized("No script selected"); }

// The file browser's order: runs of digits compare by their value, everything else by the locale's
// collation with letter case ignored. (The collation's own numeric mode is not available everywhere.)
int standardCompare(const QCollator& collator, const QString& a, const QString& b)
{
    // Cuts off the next run of digits or of non-digits and moves the index past it, so "script10"
    // is compared as "script", then "10".
    auto chunk = [](const QString& s, qsizetype& i) {
        const qsizetype start = i;
        const bool digits = s[i].isDigit();
        while (i < s.size() && s[i].isDigit() == digits)
            ++i;
        return s.mid(start, i - start);
    };
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitsA = a[i].isDigit(), digitsB = b[j].isDigit();
        const QString x = chunk(a, i), y = chunk(b, j);
        int order = 0;
        if (digitsA && digitsB) {
            // By value: without leading zeros, the longer run is the larger number.
            QString u = x, v = y;
            // One digit is always left, so "000" becomes "0" and equals it. "2" sorts before "10"
            // by length alone, with no conversion that a long run could overflow.
            while (u.size() > 1 && u.startsWith(u'0'))
                u.remove(0, 1);
            while (v.size() > 1 && v.startsWith(u'0'))
                v.remove(0, 1);
            order = u.size() != v.size() ? (u.size() < v.size() ? -1 : 1) : QString::compare(u, v);
        } else {
            order = collator.compare(x, y);
        }
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    // All shared runs were equal, so the name with text left over comes later.
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

Array sortedScriptRecords(Array scripts)
{
    QCollator collator { QLocale() };
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Names such as "a1" and "A01" compare equal; the stable sort leaves them in their incoming
    // order.
    std::stable_sort(scripts.begin(), scripts.end(), [&](const Value& a, const Value& b) {
        return standardCompare(collator, QString::fromStdString(nameOf(a)), QString::fromStdString(nameOf(b))) < 0;
    });
    return scripts;
}

ScriptMenu::ScriptMenu() { createDefaultSelection(); }

ScriptMenuItem ScriptMenu::placeholder() const
{
    // Disabled and without a represented object, which is how rebuild() tells it from a script
    // that happens to have the same title.
    return ScriptMenuItem { kScriptMenuPlaceholderTag, noScriptTitle(), std::nullopt, false, false };
}

// Leaves no item for m_selected to refer to, so callers add item 0 right afterwards.
void ScriptMenu::removeAll()
{
    m_items.clear();
    m_selected = 0;
}

void ScriptMenu::createDefaultSelection()
{
    removeAll();
    add(placeholder());
}

// The title and represented object are read after the old items are cleared, so they must not
// refer to strings held in m_items. The scripts are listed in the order given.
ScriptFileChange ScriptMenu::rebuild(const Array& sortedScripts, const std::optional<std::string>& title,
    const std::optional<std::string>& representedObject)
{
    removeAll();
    add(placeholder());
    add(ScriptMenuItem { kScriptMenuFirstSeparatorTag, {}, std::nullopt, true, false });
    for (const Value& script : sortedScripts) {
        const std::string name = nameOf(script);
        add(ScriptMenuItem { kScriptMenuScriptTag, name, name, true, false });
    }
    const bool haveScripts = !sortedScripts.empty();
    if (haveScripts)
        add(ScriptMenuItem { kScriptMenuScriptsSeparatorTag, {}, std::nullopt, true, false });
    add(ScriptMenuItem { kScriptMenuAddTag, localized("Add script…"), std::nullopt, true, false });
    add(ScriptMenuItem { kScriptMenuDeleteTag, localized("Delete script…"), std::nullopt, haveScripts, false });

    // Which script the selected item named, if any.
    std::optional<std::string> key;
    // The represented object wins over the title. The title alone serves as the key only if it
    // isn't the placeholder's.
    const bool bothNil = !title && !representedObject;
    const bool bothEmpty = title && representedObject && title->empty() && representedObject->empty();
    if (bothNil || bothEmpty)
        key.reset();
    else if (!representedObject)
        key = *title == noScriptTitle() ? std::nullopt : title;
    else
        key = representedObject;

    if (key) {
        auto found = std::find_if(m_items.begin(), m_items.end(),
            [&](const ScriptMenuItem& item) { return item.representedObject && *item.representedObject == *key; });
        if (found != m_items.end()) {
            const auto index = static_cast<long>(found - m_items.begin());
            Logger().debug("script is found at index = %ld", index);
            // Copied first because erase() invalidates the iterator. With scripts A and B and B
            // chosen, the menu becomes B, separator, A, separator, add, delete: the choice moves
            // to the top and isn't listed twice.
            ScriptMenuItem chosen = *found;
            m_items.erase(found);
            m_items[0] = ScriptMenuItem { kScriptMenuScriptTag, chosen.title, chosen.representedObject, chosen.enabled, false };
            // The only script was the chosen one: no empty section between the two separators.
            for (std::size_t i = 1; i + 1 < m_items.size(); ++i) {
                if (m_items[i].tag == kScriptMenuFirstSeparatorTag && m_items[i + 1].tag == kScriptMenuScriptsSeparatorTag) {
                    m_items.erase(m_items.begin() + static_cast<long>(i) + 1);
                    break;
                }
            }
        } else {
            Logger().debug("script (%{public}@) is not found on the menu. It must be gone after it is selected and before schedule gets saved", *key);
            // The suffix goes into the title only; the represented object stays the bare name, so
            // the next rebuild can look the script up again and the record keeps it.
            m_items[0] = ScriptMenuItem { kScriptMenuScriptTag, *key + localized(" (file not found)"), representedObject, false, false };
        }
        m_selected = 0;
        // Keeps the placeholder's title at hand for the next rebuild without showing it.
        ScriptMenuItem hiddenPlaceholder = placeholder();
        hiddenPlaceholder.hidden = true;
        add(std::move(hiddenPlaceholder));
    }

    // Reported on every rebuild, even if nothing changed. A missing script known only by its title
    // has no represented object and falls through to the empty change.
    const ScriptMenuItem& selected = selectedItem();
    if (selected.title == noScriptTitle() && !selected.representedObject)
        return ScriptFileChange { ScriptFileChange::Kind::Remove, {} };
    if (selected.representedObject)
        return ScriptFileChange { ScriptFileChange::Kind::Set, *selected.representedObject };
    return {};
}

ScriptMenu::Choice ScriptMenu::choose(std::size_t index)
{
    if (index >= m_items.size())
        return {};
    // A copy, since item 0 may be overwritten below and may be the very item chosen.
    const ScriptMenuItem item = m_items[index];
    if (item.tag == kScriptMenuAddTag || item.tag == kScriptMenuDeleteTag) {
        // Item 0 is left alone, so the pop-up goes on showing the current script while the action
        // runs.
        m_selected = 0;
        return Choice { item.tag == kScriptMenuAddTag ? Action::AddScript : Action::DeleteScript, {} };
    }
    // Separators, the placeholder and a disabled missing script cannot be chosen.
    if (item.isSeparator() || !item.enabled || item.hidden)
        return {};
    Choice choice;
    const ScriptMenuItem& first = m_items[0];
    // Needed for a script titled like the placeholder, which the title comparison alone would take
    // for already chosen.
    const bool firstIsPlaceholder = first.tag == kScriptMenuPlaceholderTag && first.title == noScriptTitle();
    if (firstIsPlaceholder || first.title != item.title) {
        // The chosen script also stays in the list below, and one shown here before is not put
        // back there; the next rebuild() sorts out both. Choosing the script already shown returns
        // no change.
        m_items[0] = ScriptMenuItem { kScriptMenuScriptTag, item.title, item.representedObject, true, false };
        if (item.representedObject)
            choice.change = ScriptFileChange { ScriptFileChange::Kind::Set, *item.representedObject };
    }
    m_selected = 0;
    return choice;
}

} // namespace qsx::app
