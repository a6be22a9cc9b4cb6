#pragma once
// The check on the legacy administrator's name as it is typed or pasted: what the legacy product
// accepts as a user name, at most 31 letters and digits of ASCII. A proposed text that breaks the rule
// is refused whole; the check never edits the text or the selection. An empty name passes here (the
// wizard reports it when Continue is pressed).
#include <QString>

namespace qsx::tasks {

class UserNameFormatter {
public:
    static constexpr int kMaximumLength = 31;

    // The name is the text itself.
    static QString stringForObjectValue(const QString& value) { return value; }
    static QString objectValueForString(const QString& text) { return text; }

    static bool isPartialStringValid(const QString& proposed);
};

} // namespace qsx::tasks
