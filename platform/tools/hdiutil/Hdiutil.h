#pragma once
// The hdiutil stand-in's behaviour: runs one command line (HdiutilCommand.h) and gives its exit status,
// 0 on success and 1 otherwise, with what it prints.
//
// create, resize and resize -limits work on the image file directly (DiskImage.h). attach and detach ask
// the machine's kernel (the IOHDIXController user client, HDIXProtocol.h), which serves the volume at
// "/Volumes/<volume name>"; an image path is taken as the machine sees it, relative paths from the
// current folder.
//
// Output. Without -quiet: create prints "created: IMAGE"; attach "/dev/diskN\t\t/Volumes/NAME"; detach
// "\"diskN\" ejected."; resize -limits prints the three sizes in 512-byte sectors on one line ("min cur
// max", tab-separated), or with -plist an XML property list of the same sectors: "content-min-length"
// (the smallest size the image can be resized to), "content-length" (its size) and
// "content-max-length" (the largest). -quiet silences all but the limits, which are what was asked for.
// Errors go to standard error as "hdiutil: <verb>: <reason>", whatever -quiet says; a command line this
// stand-in does not understand gets the reason and the usage there instead.
#include <string>
#include <vector>

namespace qsx::hdiutil {

struct Output {
    std::string out;
    std::string err;
};

int run(const std::vector<std::string>& arguments, Output& output);

} // namespace qsx::hdiutil
