// A CHD image handed to libchdr through a descriptor this program opened and checked itself
// (Fs::openToRead: a regular file, links followed, opened without waiting), so libchdr never opens
// a path: a pipe or a device named as a disc is refused before a byte of it is read, and nothing
// put at the path after the check is read in its place. A disc image is large and read in parts:
// no size cap applies.
#pragma once

#include <libchdr/chd.h>

#include <string>

namespace psx::cd {

// Opens the image at the path. CHDERR_NONE with the handle; CHDERR_FILE_NOT_FOUND when the path
// names no regular file that can be opened, with the reason in Fs::unreadableReason's words;
// libchdr's own error otherwise (the reason left empty).
chd_error openChd(const std::string& path, chd_file** chd, std::string& reason);

// Hands an open descriptor of an image to libchdr, which reads it in place (never moving the
// descriptor's own offset) and closes it with the handle, or at once when it cannot open it.
chd_error openChdDescriptor(int fd, chd_file** chd);

}  // namespace psx::cd
