#pragma once
// Boot arguments: the machine's boot-args string, as the kernel's parser reads it.
//
// The string holds words separated by spaces or tabs: "name=value" or a bare flag ("-v", "debug").
// PE_parse_boot_argn(name, buffer, size) finds the first word whose name is exactly `name` and:
//  - a value that is a whole number (decimal, 0x hexadecimal, or negative) is stored as an integer of
//    `size` bytes when `size` is 1, 2, 4 or 8;
//  - any other value (or a number when the buffer has another size) is copied as a string, cut to
//    size - 1 bytes and NUL-terminated;
//  - a bare flag stores the integer 1 (size 1, 2, 4 or 8) or the empty string (other sizes);
// and returns true. It returns false, leaving the buffer alone, when no word has that name.
#include <string>

bool PE_parse_boot_argn(const char* argName, void* argPointer, int maxLength);

namespace qsx::kernel {

// Set by the machine's boot harness before the kernel starts, or by a test.
void setBootArgs(std::string bootArgs);
std::string bootArgs();

} // namespace qsx::kernel
