#pragma once
// The GPU driver's own shader cache (Mesa's drivers keep one on disk), judged from the variables
// the driver reads, read as it reads them: an empty value is a value. A driver whose cache folder
// has no room dies of it: its cache's index is a mapped file, and a page it cannot get on a full
// disk ends the process with SIGBUS. So before any GPU device is made, a cache the driver would
// use but cannot write is switched off for the process, with a line saying why, and the index of
// one it can is given all its blocks, so that a disk that fills later cannot end the run.

#include <string>

namespace psx::render {

// Why the driver keeps no shader cache it can write (one of its switches turns it off, it finds no
// folder for it, the folder cannot be written or has no room, or it was switched off here); empty
// when it keeps one.
std::string driverCacheUnusable();

// Once a process, before any GPU device (or GL context) is made: a cache that is on but unusable is
// switched off (MESA_SHADER_CACHE_DISABLE), and the log says why. Sets the environment, so it is
// best called while the process has one thread (the product host calls it first; the render device
// again, to no effect, before it makes its device).
void switchOffUnusableDriverCache();

}  // namespace psx::render
