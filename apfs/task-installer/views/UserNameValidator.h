#pragma once
// UserNameFormatter on a line edit: an edit whose result breaks the rule is refused whole (typing,
// pasting, dropping), and nothing is ever fixed up.
#include "apfs/task-installer/core/UserNameFormatter.h"

#include <QValidator>

namespace qsx::tasks {

class UserNameValidator final : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& input, int&) const override
    {
        return UserNameFormatter::isPartialStringValid(input) ? Acceptable : Invalid;
    }
};

} // namespace qsx::tasks
