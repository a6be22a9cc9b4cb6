// What the status item shows for each state the master driver can publish, and the menu's state line.
#include "hfsplus/legacy-agent/core/AgentStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::agent;

namespace {

// One published state and the whole decision expected from it; the name is what a failure prints.
struct StatusCase {
    const char* name;
    StatusInput input;
    StatusImage image;
    bool frozen;
    bool showItem;
    bool stateLine;
    bool noteVolumes;
};

// Takes any value, not just a dictionary, so that a status of the wrong type can be tried too.
// Everything but "no master" goes through here, as it sets hasService.
StatusInput withStatus(qsx::Value status, bool dataBlock = true, bool coreStorage = false)
{
    StatusInput in;
    in.hasService = true;
    in.status = std::move(status);
    in.hasDataBlock = dataBlock;
    in.rootIsCoreStorage = coreStorage;
    return in;
}

qsx::Dictionary status(std::initializer_list<std::pair<const std::string, qsx::Value>> entries)
{
    return qsx::Dictionary(entries);
}

} // namespace

// What cannot be read falls to a fixed side: a missing or mistyped Frozen counts as frozen, a
// mistyped Show Icon as shown.
TEST(AgentStatus, ImageItemAndStateLineFollowWhatTheDriverPublishes)
{
    // The error image overrules a hidden icon, both without a data block and on a CoreStorage
    // root, but the frozen flag and the state line still follow the driver. Only "no master" goes
    // without a state line.
    const std::vector<StatusCase> cases = {
        { "no master", StatusInput {}, StatusImage::Error, false, true, false, false },
        { "frozen", withStatus(status({ { "Frozen", true }, { "Show Icon", true } })), StatusImage::Frozen, true, true,
            true, true },
        { "thawed", withStatus(status({ { "Frozen", false }, { "Show Icon", true } })), StatusImage::Thawed, false,
            true, true, false },
        { "icon hidden", withStatus(status({ { "Frozen", true }, { "Show Icon", false } })), StatusImage::Frozen, true,
            false, true, true },
        { "no Frozen key", withStatus(status({ { "Show Icon", true } })), StatusImage::Frozen, true, true, true, true },
        { "Frozen not boolean", withStatus(status({ { "Frozen", "no" } })), StatusImage::Frozen, true, true, true,
            true },
        { "Show Icon not boolean", withStatus(status({ { "Frozen", false }, { "Show Icon", 0 } })), StatusImage::Thawed,
            false, true, true, false },
        { "status not a dictionary", withStatus(qsx::Value("Frozen")), StatusImage::Frozen, true, true, true, true },
        { "no data block, icon hidden", withStatus(status({ { "Frozen", false }, { "Show Icon", false } }), false),
            StatusImage::Error, false, true, true, false },
        { "CoreStorage root", withStatus(status({ { "Frozen", true }, { "Show Icon", false } }), true, true),
            StatusImage::Error, true, true, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusDecision d = decideStatus(c.input);
        EXPECT_EQ(d.image, c.image);
        EXPECT_EQ(d.frozen, c.frozen);
        EXPECT_EQ(d.showItem, c.showItem);
        EXPECT_EQ(d.setStateLine, c.stateLine);
        EXPECT_EQ(d.noteVolumes, c.noteVolumes);
        // The title follows the frozen flag even where no line is set: "no master" gives "Thawed",
        // which the menu does not show.
        EXPECT_EQ(d.stateTitle(), c.frozen ? "Frozen" : "Thawed");
    }
    EXPECT_STREQ(statusImageName(StatusImage::Thawed), "QSXThawedTemplate.pdf");
    EXPECT_STREQ(statusImageName(StatusImage::Error), "QSXErrorTemplate.pdf");
}

namespace {

// A menu of titles; "-" is a separator.
struct FakeMenu final : StatusMenu {
    struct Item {
        std::string title;
        int tag = 0;
    };
    // Both entries carry tag 0, so kStateItemTag must be another number, or a search for it would
    // find "Open QSXControl…".
    std::vector<Item> items { { "Open QSXControl…", 0 }, { "About QuiescorAgent", 0 } };

    int indexOfItemWithTag(int tag) const override
    {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].tag == tag)
                return static_cast<int>(i);
        // No such item yet, which tells the caller that the line has to be inserted rather than
        // retitled.
        return -1;
    }
    // The checked access throws on a bad index, -1 included, so a title set without a found item
    // fails the test instead of writing outside the vector.
    void setItemTitle(int index, const std::string& title) override { items.at(index).title = title; }
    void insertSeparator(int index) override { items.insert(items.begin() + index, Item { "-", 0 }); }
    void insertItem(int index, const std::string& title, int tag) override
    {
        items.insert(items.begin() + index, Item { title, tag });
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i.title);
        return out;
    }
};

} // namespace

// The second call must find the tagged line and change its title; inserting again would leave two
// lines and two separators.
TEST(AgentStatus, StateLineStandsFirstOnceAboveItsSeparator)
{
    FakeMenu menu;
    applyStateLine(menu, "Thawed");
    applyStateLine(menu, "Frozen");
    EXPECT_EQ(menu.titles(), (std::vector<std::string> { "Frozen", "-", "Open QSXControl…", "About QuiescorAgent" }));
    EXPECT_EQ(menu.indexOfItemWithTag(kStateItemTag), 0);
}
