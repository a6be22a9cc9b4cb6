#pragma once
// The shape a Mac gives its alerts, for the message boxes of the APFS generation's applications: the
// message in bold above the informative text, and a width of its own, so that a short message over a
// long explanation reads as a few lines, not as a narrow column of words.
class QMessageBox;

namespace qsx {

// The least width of an alert, frame and icon included.
inline constexpr int kAlertMinimumWidth = 420;

// Call once the box has its texts, before it is shown.
void giveAlertMacShape(QMessageBox& box);

} // namespace qsx
