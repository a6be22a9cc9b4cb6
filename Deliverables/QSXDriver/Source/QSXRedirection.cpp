// The redirection table.
#include "QSXRedirection.h"

// Lookups find no redirected range: existsInRange() answers -1, which no index can equal, and
// Add() answers kIOReturnNoMemory.
RDTVector::RDTVector() = default;
RDTVector::~RDTVector() = default;
IOReturn RDTVector::Add(const RDTEntry&) { return kIOReturnNoMemory; }
SInt64 RDTVector::existsInRange(UInt64, UInt64) const { return -1; }
IOReturn RDTVector::GetRedirectionArray(UInt64, UInt64, RedirectionTable**, UInt32*) const { return kIOReturnUnsupported; }
void RDTVector::insert(const RDTEntry&) { }
