/*
 * Holds the title's native overrides as one constant table and registers them with the Core in a
 * single pass. Each row ties a guest address inside a logical image to the native routine that
 * runs in its place. The runtime calls the registration once it has bound its CD and VSync
 * services, while other code can read the same rows through a span. A new override needs a routine
 * of the native function type and a row here; the loop picks it up by itself.
 */
#include "game/runtime/override_table.h"

#include "game/boot/boot_overrides.h"
#include "game/disc/disc_overrides.h"
#include "game/frame/display_frame.h"
#include "game/gameplay/frostrink_contact.h"
#include "game/render/draw_notes.h"
#include "game/execution/guest_calls.h"

namespace jostleton {
namespace {

using runtime::GuestImage;
// Short names for the two images that every row but one belongs to.
constexpr GuestImage kResident = GuestImage::resident;
constexpr GuestImage kBoot = GuestImage::boot;

// The image is part of a row's key because an address alone does not say which code is there. The
// menu module and the data overlays all load at 0x800B32B4, so 0x800C0888, which is 0xD5D4 bytes
// past that base, holds the contact update only while the row's own image is the one loaded. No
// two rows share both image and address. Rows with the same group text form one registration,
// which may span images, as the component incarnation owners do with their one boot row.
constexpr OverrideRow kOverrides[] = {
    {"registerCdFileReadOverride", kResident, 0x80027790, "Jostleton::CdFileRead", cdFileRead},
    {"registerLoadPumpDrainOverride", kResident, 0x8001231C, "Jostleton::LoadPumpDrain", loadPumpDrain},
    {"registerCdStartupOverride", kResident, 0x800349AC, "Jostleton::CdDriveReady", cdDriveReady},
    {"registerCdStartupOverride", kResident, 0x80034B8C, "Jostleton::CdInitHandshake", cdInitHandshake},
    {"registerMemoryCardStartupOverride", kResident, 0x800486DC, "Jostleton::MemoryCardStartup", memoryCardStartup},
    {"registerGpuTimeoutOverrides", kResident, 0x8003126C, "Jostleton::GpuTimeoutArm", gpuTimeoutArm},
    {"registerGpuTimeoutOverrides", kResident, 0x800312A0, "Jostleton::GpuTimeoutCheck", gpuTimeoutCheck},
    {"registerGpuTimeoutOverrides", kResident, 0x8003165C, "Jostleton::GpuTransfer", gpuTransfer},
    {"registerGpuTimeoutOverrides", kResident, 0x80030220, "Jostleton::GpuClearTable", gpuClearTable},
    {"registerDisplayFrameOverride", kResident, 0x800272AC, "Jostleton::DisplayFrame", displayFrame},
    {"registerBootObjectCallbackOverrides", kBoot, 0x8008ADA4, "Jostleton::BootAnimateChannels", bootAnimateChannels},
    {"registerBootObjectCallbackOverrides", kBoot, 0x8008BB48, "Jostleton::BootObjectUpdate", bootObjectUpdate},
    {"registerBootLogoSkipOverride", kBoot, 0x8008E5BC, "Jostleton::BootLogoSkip", bootLogoSkip},
    {"registerFrostrinkContactOverride", GuestImage::dat22510, 0x800C0888, "Jostleton::FrostrinkArenaContactUpdate", polar::frostrinkContactUpdate},
    {"registerDrawnComponentNotes", kResident, 0x80019A60, "Jostleton::ModelDraw", render::modelDraw},
    {"registerDrawnComponentNotes", kResident, 0x8001ACC0, "Jostleton::RootTransform", render::rootTransform},
    {"registerDrawnComponentNotes", kResident, 0x8001C448, "Jostleton::TextComponentDraw", render::textComponentDraw},
    {"registerDrawnComponentNotes", kResident, 0x8001C690, "Jostleton::PanelComponentDraw", render::panelComponentDraw},
    {"registerDrawnComponentNotes", kResident, 0x8001C7FC, "Jostleton::QuadComponentDraw", render::quadComponentDraw},
    {"registerLoadingCardSkipOverride", kResident, 0x80018B08, "Jostleton::LoadingCardSkip", loadingCardSkip},
    {"registerContextViewNotes", kResident, 0x80014540, "Jostleton::DeriveView", render::deriveView},
    {"registerComponentIncarnationOwners", kResident, 0x80018F3C, "Jostleton::EntityComponentAlloc", render::entityComponentAlloc},
    {"registerComponentIncarnationOwners", kResident, 0x8001D48C, "Jostleton::ListComponentAlloc", render::listComponentAlloc},
    {"registerComponentIncarnationOwners", kResident, 0x8001D3B0, "Jostleton::BufferComponentInit", render::bufferComponentInit},
    {"registerComponentIncarnationOwners", kResident, 0x8001D6B4, "Jostleton::PlacedComponentAlloc", render::placedComponentAlloc},
    {"registerComponentIncarnationOwners", kResident, 0x8001E0A8, "Jostleton::PlacedComponentInit", render::placedComponentInit},
    {"registerComponentIncarnationOwners", kResident, 0x80021A1C, "Jostleton::AnimationNodeType0", render::animationNodeType0},
    {"registerComponentIncarnationOwners", kResident, 0x80021798, "Jostleton::AnimationNodeType3", render::animationNodeType3},
    {"registerComponentIncarnationOwners", kResident, 0x8002128C, "Jostleton::AnimationNodeType5", render::animationNodeType5},
    {"registerComponentIncarnationOwners", kBoot, 0x8007EB68, "Jostleton::BootStaticComponentInit", render::bootStaticComponentInit},
    {"registerTextureScrollNotes", kResident, 0x80028F28, "Jostleton::TextureScroll", render::textureScroll},
};

}  // namespace

// The table has static storage and its texts are literals, so the span and the views in its rows
// stay valid for the whole run.
std::span<const OverrideRow> overrideTable() { return kOverrides; }

void registerOverrideTable(Core& core) {
  for (const OverrideRow& row : kOverrides) {
    // A row without a routine stays listed in the table but is not registered, so the guest's own
    // code keeps running at that address.
    if (row.routine != nullptr) runtime::registerNativeOverride(core, row.image, row.address, row.name, row.routine);
  }
}

}  // namespace jostleton
