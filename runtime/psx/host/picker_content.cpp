/*
 * Checks which catalog titles have an executable that can be selected, and turns the result into
 * panels. The probe makes one record per title, in order; the content keeps a view of those
 * records and a list of indices for the titles that get a panel. Both refer to the caller's arrays
 * through spans and pointers, so the titles and the records must outlive them.
 */
#include "runtime/psx/host/picker_content.h"

#include <algorithm>
#include <stdexcept>

#include "fmt/format.h"
#include "runtime/psx/catalog/executable_selection.h"

namespace psx::host {

std::vector<TitleAvailability> TitleAvailabilityProbe::probe() const {
  std::vector<TitleAvailability> found;
  for (std::size_t i = 0; i < titles_.size(); ++i) {
    const TitleIdentity& title = titles_[i];
    TitleAvailability availability;
    availability.identity = &title;
    availability.index = i;
    availability.executable = title.defaultExecutable(root_);
    // Starts as 1, for an executable that cannot be read; 0 marks a selected one and 2 covers
    // every other outcome of the selection.
    availability.missing = 1;
    SelectionResult selection = selectExecutableFile(availability.executable, titles_);
    if (selection.kind == SelectionKind::Selected) {
      availability.missing = 0;
      availability.bytes = std::move(selection.bytes);
    } else if (selection.kind == SelectionKind::Unreadable) {
      availability.reason = "Not provisioned";
    } else {
      availability.missing = 2;
      availability.reason =
          fmt::format("Identity mismatch: the provisioned executable is not {}", title.serial);
    }
    found.push_back(std::move(availability));
  }
  return found;
}

PickerContent::PickerContent(std::span<const TitleAvailability> availabilities,
                             std::span<const std::string> filter)
    : availabilities_(availabilities) {
  for (std::size_t i = 0; i < availabilities_.size(); ++i) {
    const TitleAvailability& a = availabilities_[i];
    if (a.missing != 0) continue;
    if (!filter.empty() &&
        std::find(filter.begin(), filter.end(), a.identity->slug) == filter.end())
      continue;
    // Panels are indices into the records: with available, missing, available the list is {0, 2},
    // so panel 1 is record 2. Filter names that match no title are ignored.
    panels_.push_back(i);
  }
}

const TitleAvailability& PickerContent::title(std::size_t i) const {
  if (i >= availabilities_.size())
    throw std::out_of_range("picker entry index outside the probed catalog");
  return availabilities_[i];
}

const TitleAvailability& PickerContent::panelTitle(std::size_t panel) const {
  if (panel >= panels_.size())
    throw std::out_of_range("picker panel index outside the panels that exist");
  return title(panels_[panel]);
}

int PickerContent::panelOf(std::string_view slug) const {
  for (std::size_t panel = 0; panel < panels_.size(); ++panel) {
    if (availabilities_[panels_[panel]].identity->slug == slug) return static_cast<int>(panel);
  }
  return -1;
}

// Searches every probed record, not just the panels, so an available title that the filter left
// out is still found. The first record with the slug decides, and reason is written only on
// failure.
const TitleAvailability* PickerContent::findAvailable(std::string_view slug,
                                                      std::string& reason) const {
  for (const TitleAvailability& a : availabilities_) {
    if (a.identity->slug != slug) continue;
    if (a.missing == 0) return &a;
    reason = fmt::format("{} cannot be started: {}", slug, a.reason);
    return nullptr;
  }
  reason = fmt::format("unknown title '{}'", slug);
  return nullptr;
}

std::string PickerContent::listing() const {
  std::string text;
  for (const TitleAvailability& a : availabilities_) {
    text += fmt::format("{} {} {}{}\n", a.identity->slug, a.identity->serial,
                        a.missing == 0 ? "available" : "disabled",
                        a.missing == 0 ? "" : " (" + a.reason + ")");
  }
  return text;
}

}  // namespace psx::host
