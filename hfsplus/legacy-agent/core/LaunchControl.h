#pragma once
// Starting the administration application in the user's session: by its path, then by its name, and
// a log line when neither works.
#include <string>

namespace qsx::agent {

inline constexpr const char* kControlApplicationPath = "/Applications/Tessaril/QSXControl.app";

// True when the workspace launched it (a running application is brought forward again).
bool LaunchQSXControl(const std::string& path = kControlApplicationPath);

} // namespace qsx::agent
