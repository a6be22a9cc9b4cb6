#pragma once
// Kernel objects to and from the platform's Value model, for the bridge that carries registry
// properties to user space.
//
//     OSString / OSSymbol  <->  string
//     OSNumber             <->  unsigned (from Value: integer and unsigned; 64 bits)
//     OSBoolean            <->  boolean
//     OSData               <->  data
//     OSArray              <->  array
//     OSDictionary         <->  dictionary
//
// Anything else has no Value form: an object that is no container or value (a service held as a
// property) converts to nothing and is skipped with its key or its array slot; a Value of another
// kind (nil, real, date, URL, error, file descriptor) converts to null and is likewise skipped inside
// a container.
#include "platform/core/Value.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <optional>

namespace qsx::kernel {

std::optional<qsx::Value> toValue(const OSObject* object);
// A new object (the caller releases it), or null.
OSObject* fromValue(const qsx::Value& value);

} // namespace qsx::kernel
