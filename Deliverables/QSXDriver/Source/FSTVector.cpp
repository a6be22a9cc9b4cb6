// The free-space table.
#include "FSTVector.h"

#include "platform/kernel/libkern/IOReturn.h"

// Add() answers kIOReturnNoMemory, and ConsumeFreeSpace() answers kIOReturnNoSpace with zero
// pieces, leaving the caller's table pointer as it was.
FSTVector::FSTVector(std::uint64_t limit) : m_limit(limit) { }
FSTVector::~FSTVector() = default;
int FSTVector::Add(const freeSpaceTable&) { return kIOReturnNoMemory; }
void FSTVector::Sort() { }
int FSTVector::ConsumeFreeSpace(std::uint64_t, freeSpaceTable**, std::uint16_t* pieceCount)
{
    *pieceCount = 0;
    return kIOReturnNoSpace;
}
