#pragma once
// The retail title's data. PLACEHOLDER values: the supported retail executable's size, digest and
// header words and the retail modules' digests and entry words are not known to this build, so
// the identity check refuses every executable and no module authenticates.

#include "game/runtime/title_data.h"

namespace jostleton {

inline constexpr std::string_view kPlaceholderDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";  // PLACEHOLDER

inline constexpr TitleData kRetail{
    .identity =
        {
            .title = "Jostleton",
            .serial = "SCUS_931.78",
            .slug = "jostleton",
            .executableSize = 0,          // PLACEHOLDER
            .sha256 = kPlaceholderDigest,  // PLACEHOLDER
            .entry = 0,                   // PLACEHOLDER
            .globalPointer = 0,           // PLACEHOLDER
            .textAddress = 0,             // PLACEHOLDER
            .textSize = 0,                // PLACEHOLDER
            .stackAddress = 0,            // PLACEHOLDER
            .stackOffset = 0,             // PLACEHOLDER
            .discEnvVar = "KESTRUN_JOSTLETON_DISC",
            .discExecutable = "SCUS_931.78",
        },
    // Digests PLACEHOLDER; entry words PLACEHOLDER (the load address itself, inside the module).
    .boot = {runtime::GuestImage::boot, "jostleton-usa-boot", 35799, 0x80078C90, 189, 387072, kPlaceholderDigest, 0,
             0x80078C90},
    .menu = {runtime::GuestImage::menu, "jostleton-usa-menu", 28178, kMenuImageBase, 16, 32768, kPlaceholderDigest,
             0x6270, kMenuImageBase},
    .nested = {{
        {runtime::GuestImage::dat28136, "jostleton-usa-dat28136", 28136, kMenuImageBase, 42, 86016, kPlaceholderDigest},
        {runtime::GuestImage::dat28272, "jostleton-usa-dat28272", 28272, kMenuImageBase, 38, 77824, kPlaceholderDigest},
        {runtime::GuestImage::dat28241, "jostleton-usa-dat28241", 28241, kMenuImageBase, 31, 63488, kPlaceholderDigest},
        {runtime::GuestImage::dat28382, "jostleton-usa-dat28382", 28382, kMenuImageBase, 35, 71680, kPlaceholderDigest},
        {runtime::GuestImage::dat22510, "jostleton-usa-dat22510", 22510, kMenuImageBase, 71, 145408, kPlaceholderDigest},
    }},
};

}  // namespace jostleton
