/*
 * Checks how the catalog decides which loaded code image an address belongs to. Images are
 * activated over half-open physical ranges, and lookups return the identity of the newest one that
 * applies, or nothing. Ranges can be cut away until an image is retired, and a saved set of
 * residents can be adopted again. Each change shows in the catalog's revision, which the tests use
 * to tell a real change from a call that did nothing.
 */
#include "runtime/psx/machine/exec/image_catalog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using psx::cpu::ImageCatalog;
using psx::cpu::ImageDescription;
using psx::cpu::ImageIdentity;

class ImageCatalogTest : public ::testing::Test {
 protected:
  // Declared before the catalog because the catalog is constructed with it and advances it.
  std::uint64_t dispatchGeneration = 1;
  ImageCatalog catalog{dispatchGeneration};
};

TEST_F(ImageCatalogTest, EveryActivationGetsItsOwnIdentityAndTheNewestWins) {
  const ImageIdentity first = catalog.activate("boot", {0x10000, 0x20000}, 1);
  const ImageIdentity second = catalog.activate("boot", {0x10000, 0x20000}, 1);
  EXPECT_EQ(first, (ImageIdentity{1, 1}));
  EXPECT_EQ(second, (ImageIdentity{2, 2}));
  EXPECT_EQ(catalog.resolve(0x80010004u), second);
  // Starts at 1 and moves once per activation, so two activations give 3.
  EXPECT_EQ(dispatchGeneration, 3u);
  EXPECT_EQ(catalog.revision(), 2u);
}

TEST_F(ImageCatalogTest, EverySegmentViewOfALocationResolvesAlike) {
  const ImageIdentity id = catalog.activate("boot", {0x10000, 0x20000}, 1);
  for (const std::uint32_t address : {0x00010100u, 0x80010100u, 0xA0010100u}) EXPECT_EQ(catalog.resolve(address), id);
  EXPECT_FALSE(catalog.resolve(0x80020000u)) << "the range is half-open";
}

TEST_F(ImageCatalogTest, SubtractingRangesSplitsAndRetiresImages) {
  const ImageIdentity id = catalog.activate("boot", {0x0000, 0x3000}, 1);
  // Cutting the middle out of 0x0000-0x3000 leaves 0x0000-0x1000 and 0x2000-0x3000. The return
  // value is the number of ranges left, and 0 means the image is retired.
  EXPECT_EQ(catalog.subtractRange(id, {0x1000, 0x2000}), 2u);
  const auto described = catalog.describe(id);
  ASSERT_TRUE(described);
  ASSERT_EQ(described->ranges.size(), 2u);
  EXPECT_EQ(described->ranges[0].end, 0x1000u);
  EXPECT_EQ(described->ranges[1].begin, 0x2000u);
  EXPECT_FALSE(catalog.resolve(0x1800u));
  EXPECT_EQ(catalog.subtractRange(id, {0x0000, 0x3000}), 0u);
  EXPECT_EQ(catalog.activeCount(), 0u);
  const auto retired = catalog.describe(id);
  ASSERT_TRUE(retired) << "a retired image is still described";
  EXPECT_EQ(retired->name, "boot");
}

TEST_F(ImageCatalogTest, SubtractingAnInvalidRangeThrowsAndAnUnknownImageChangesNothing) {
  const ImageIdentity id = catalog.activate("boot", {0x0000, 0x3000}, 1);
  EXPECT_THROW(catalog.subtractRange(id, {0x1000, 0x1000}), std::invalid_argument);
  // The end lies past 0x20000000, the limit of physical space. The line before it fails because
  // its range is empty.
  EXPECT_THROW(catalog.subtractRange(id, {0x1000, 0x20000004}), std::invalid_argument);
  const std::uint64_t revision = catalog.revision();
  EXPECT_EQ(catalog.subtractRange({9, 9}, {0x1000, 0x2000}), 0u);
  EXPECT_EQ(catalog.revision(), revision);
}

TEST_F(ImageCatalogTest, ARangeThatStraddlesTheNewestOverlappingImageBelongsToNone) {
  const ImageIdentity old = catalog.activate("old", {0x0000, 0x4000}, 1);
  const ImageIdentity young = catalog.activate("young", {0x2000, 0x3000}, 2);
  EXPECT_EQ(catalog.resolve(GuestAddressRange{0x2100, 0x2200}), young);
  // The older image covers all of this range, but the newest one overlapping it covers only part.
  // Naming the older would be wrong for the bytes below 0x3000, so there is no answer.
  EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x2F00, 0x3100}));
  EXPECT_EQ(catalog.resolve(GuestAddressRange{0x0100, 0x0200}), old);
  EXPECT_FALSE(catalog.resolve(GuestAddressRange{0x0200, 0x0100}));
}

TEST_F(ImageCatalogTest, AdoptingKeepsIdenticalResidentsAndReplacesTheRest) {
  const ImageIdentity a = catalog.activate("a", {0x0000, 0x1000}, 1);
  const ImageIdentity b = catalog.activate("b", {0x1000, 0x2000}, 2);
  const auto saved = catalog.activeResidencies();
  const std::uint64_t revision = catalog.revision();
  catalog.adopt(saved);
  EXPECT_EQ(catalog.resolve(0x10u), a);
  EXPECT_EQ(catalog.resolve(0x1010u), b);
  // Adopting an unchanged set keeps both identities and still counts as one revision.
  EXPECT_EQ(catalog.revision(), revision + 1);

  std::vector<ImageDescription> changed = saved;
  changed[1].digestPrefix = 99;
  catalog.adopt(changed);
  EXPECT_EQ(catalog.resolve(0x10u), a);
  const auto fresh = catalog.resolve(0x1010u);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, b) << "a differing image is activated afresh";

  // Adopting replaces the whole set, so an empty list retires everything.
  catalog.adopt({});
  EXPECT_EQ(catalog.activeCount(), 0u);
}

}  // namespace
