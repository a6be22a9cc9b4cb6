#pragma once
// What the status item shows, decided from what the master driver publishes: the image, the state
// line of the menu, and whether there is an item at all.
#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace qsx::agent {

enum class StatusImage { Error, Frozen, Thawed };

// The resource name of an image ("QSXFrozenTemplate.pdf", ...), drawn as a template.
const char* statusImageName(StatusImage image);

struct StatusInput {
    bool hasService = false;
    // The driver's "com.tessaril.quiescor.status" property, as read.
    std::optional<qsx::Value> status;
    // "com.tessaril.quiescor.pbd" of the service (QSXDriverHasPDB).
    bool hasDataBlock = false;
    bool rootIsCoreStorage = false;
};

struct StatusDecision {
    StatusImage image = StatusImage::Error;
    bool frozen = true;
    // False: there is no status item at all ("Show Icon" off while the state is sound).
    bool showItem = true;
    // Whether the menu's state line (tag 1000) is set; never without a service.
    bool setStateLine = false;
    // Frozen: the mounted volumes are told their file systems changed, so badges are redrawn.
    bool noteVolumes = false;

    std::string stateTitle() const { return frozen ? "Frozen" : "Thawed"; }
};

StatusDecision decideStatus(const StatusInput& input);

// The menu as the state line sees it; the view's menu and the tests' fake implement it.
class StatusMenu {
public:
    virtual ~StatusMenu() = default;
    virtual int indexOfItemWithTag(int tag) const = 0; // -1 when none
    virtual void setItemTitle(int index, const std::string& title) = 0;
    virtual void insertSeparator(int index) = 0;
    virtual void insertItem(int index, const std::string& title, int tag) = 0;
};

inline constexpr int kStateItemTag = 1000;

// Sets the state line's title, or puts a new state line first, above a separator of its own.
void applyStateLine(StatusMenu& menu, const std::string& title);

} // namespace qsx::agent
