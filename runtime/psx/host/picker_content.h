#pragma once
// What the title selector offers: which catalog titles can run (the probe) and which of them get a
// panel (the content).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/host/title_session.h"

namespace psx::host {

class TitleAvailabilityProbe final {
 public:
  TitleAvailabilityProbe(std::filesystem::path root, std::span<const TitleIdentity> titles)
      : root_(std::move(root)), titles_(titles) {}

  // One availability per title, in catalog order: its provisioned executable checked.
  std::vector<TitleAvailability> probe() const;

 private:
  std::filesystem::path root_;
  std::span<const TitleIdentity> titles_;
};

class PickerContent final {
 public:
  // The panels are the available titles in catalog order; with filter names only those whose slug
  // is one of them.
  PickerContent(std::span<const TitleAvailability> availabilities,
                std::span<const std::string> filter = {});

  const TitleAvailability& title(std::size_t i) const;
  const TitleAvailability& panelTitle(std::size_t panel) const;
  std::size_t entryCount() const { return availabilities_.size(); }
  std::size_t panelCount() const { return panels_.size(); }
  // The panel showing the title of that slug, or -1.
  int panelOf(std::string_view slug) const;
  // The available title of that slug; otherwise nothing, with the reason.
  const TitleAvailability* findAvailable(std::string_view slug, std::string& reason) const;
  // One line per probed title: slug, serial, "available" or "disabled (reason)".
  std::string listing() const;

 private:
  std::span<const TitleAvailability> availabilities_;
  std::vector<std::size_t> panels_;
};

}  // namespace psx::host
