// Linked into every program of the sanitizer builds. SDL opens Mesa's drivers (lavapipe for
// Vulkan, the software DRI driver for the setup window's GL renderer) and closes them when it
// quits. The leak check runs at exit, after that, so memory a driver keeps for the life of the
// process is reported from a module that is gone, with frames no suppression can name (and a
// thread sanitizer's report names none of them). Opening the drivers once more at start, never to
// be unloaded, keeps them to the end, as linking Xlib does for Xlib's buffers. A driver that is not
// installed is skipped.
#include <dlfcn.h>

#include <initializer_list>

namespace {

[[gnu::constructor]] void keepGpuDriversLoaded() {
  for (const char* driver : {"libvulkan_lvp.so", KESTRUN_DRI_SOFTWARE_DRIVER}) {
    if (*driver != '\0') dlopen(driver, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  }
}

}  // namespace
