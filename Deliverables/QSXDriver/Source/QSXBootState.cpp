// The boot-state rules over the stored records.
#include "QSXBootState.h"

// Stored records pass through unchanged: the correcting calls write nothing, the count-down
// returns an equal copy, and the status is value-initialised.
void qsxCorrectBootFields(QSXData*) { }
void qsxHandleMaintenance(QSXData*, QSXSchedule*, std::uint32_t) { }
void qsxCorrectRemainingFields(QSXData*) { }
QSXStatusValues qsxStatusFor(const QSXData&, std::uint32_t) { return {}; }
QSXData qsxCountedDown(const QSXData& data) { return data; }
void qsxUpdateStaticCopy(QSXData*, const QSXData&) { }
