#pragma once
// The update check's result ("updateResultWindow"): "version" (the current version), "messageText"
// (the message, its link opened through the system) and "okButton".
#include "hfsplus/legacy-admin-app/core/UpdateCheck.h"

#include <QDialog>

#include <functional>
#include <string>

namespace qsx::control {

class UpdateResultWindow final : public QDialog {
public:
    UpdateResultWindow(UpdateMessage message, std::function<void(const std::string&)> openURL);
};

} // namespace qsx::control
