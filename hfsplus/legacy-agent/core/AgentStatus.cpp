/*
 * Turns the driver's published state into a StatusDecision and writes the state line into a menu.
 * decideStatus() has no side effects; the caller draws the result.
 */
#include "AgentStatus.h"

namespace qsx::agent {

const char* statusImageName(StatusImage image)
{
    switch (image) {
    case StatusImage::Frozen:
        return "QSXFrozenTemplate.pdf";
    case StatusImage::Thawed:
        return "QSXThawedTemplate.pdf";
    case StatusImage::Error:
        break;
    }
    return "QSXErrorTemplate.pdf";
}

namespace {

// A key present but not a boolean reads as true, as an absent one does.
bool flagOf(const qsx::Dictionary& status, const char* key)
{
    const qsx::Value* value = qsx::find(status, key);
    if (!value || !value->isBoolean())
        return true;
    return value->boolValue();
}

} // namespace

StatusDecision decideStatus(const StatusInput& input)
{
    StatusDecision decision;
    // The other fields keep their defaults: the item is shown, the state line is left alone and no
    // volumes are told.
    if (!input.hasService) {
        decision.image = StatusImage::Error;
        decision.frozen = false;
        return decision;
    }
    bool showIcon = true;
    // Without a readable dictionary the state stays frozen and the icon shown, the same as when
    // both keys are absent.
    if (input.status && input.status->isDictionary()) {
        const auto& status = *input.status->dictionary();
        decision.frozen = flagOf(status, "Frozen");
        showIcon = flagOf(status, "Show Icon");
    }
    decision.setStateLine = true;
    if (input.rootIsCoreStorage || !input.hasDataBlock) {
        // Something is wrong: the user must see it whatever "Show Icon" says.
        decision.image = StatusImage::Error;
        decision.showItem = true;
    } else {
        decision.image = decision.frozen ? StatusImage::Frozen : StatusImage::Thawed;
        decision.showItem = showIcon;
    }
    decision.noteVolumes = decision.frozen;
    return decision;
}

void applyStateLine(StatusMenu& menu, const std::string& title)
{
    const int index = menu.indexOfItemWithTag(kStateItemTag);
    if (index >= 0) {
        menu.setItemTitle(index, title);
        return;
    }
    // The separator goes in first; inserting the item at 0 then pushes it down to 1, below the
    // state line.
    menu.insertSeparator(0);
    menu.insertItem(0, title, kStateItemTag);
}

} // namespace qsx::agent
