#pragma once
// The kernel's UUID text form, as drivers parse the "UUID" of a media.
typedef unsigned char uuid_t[16];

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case) into `uu`: 0, or -1 for
// anything else (then `uu` is unchanged).
int uuid_parse(const char* in, uuid_t uu);
