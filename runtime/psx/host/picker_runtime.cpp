/*
 * Answers the selector's debug commands and holds what they ask for until the session collects it.
 * Commands read the bound content and only set the pending fields; they never move the focus or
 * start a title themselves. With no content bound, the counts are zero, the slugs are empty and
 * the commands refuse.
 */
#include "runtime/psx/host/picker_runtime.h"

#include "fmt/format.h"

namespace psx::host {
namespace {

constexpr const char* kNotUp = "refused: the selector is not up";
constexpr std::string_view kDirections[] = {"left", "right"};

}  // namespace

// The callbacks keep a reference to the runtime and ask it at the time of each call, so the names
// follow whichever content is bound then.
PickerRuntime::Menu::Menu(PickerRuntime& runtime) {
  using psx::game::DebugCall;
  using psx::game::DebugNames;
  using psx::game::DebugParam;
  using psx::game::DebugVerb;
  section("Title Selection");
  DebugNames slugs{[&runtime](Core&) { return runtime.titleCount(); },
                   [&runtime](Core&, std::int32_t i) { return runtime.titleSlug(i); }};
  // The two directions come before the panel slugs: three panels give five names, and name 2 is
  // panel 0.
  DebugNames panels{[&runtime](Core&) { return runtime.panelCount() + 2; },
                    [&runtime](Core&, std::int32_t i) {
                      return i < 2 ? (i < 0 ? std::string_view{} : kDirections[i])
                                   : runtime.panelSlug(i - 2);
                    }};
  verb(DebugVerb{"picker",
                 "List the titles",
                 {},
                 [&runtime](DebugCall& call) { call.reply = runtime.listing(); },
                 {},
                 true});
  verb(DebugVerb{"pick",
                 "Start a title",
                 {DebugParam::word("title", std::move(slugs))},
                 [&runtime](DebugCall& call) { call.reply = runtime.pick(call.args.texts[0]); },
                 {},
                 true});
  verb(DebugVerb{"select",
                 "Move the selection",
                 {DebugParam::word("panel", std::move(panels))},
                 [&runtime](DebugCall& call) { call.reply = runtime.select(call.args.texts[0]); },
                 {},
                 true});
}

void PickerRuntime::bind(const PickerContent* content) {
  // The pointer is borrowed, so the content must stay alive until the next bind. Clearing the
  // requests keeps one selector's commands from reaching the next.
  content_ = content;
  pendingPick.reset();
  pendingFocus.reset();
  pendingSteps = 0;
}

int PickerRuntime::panelCount() const {
  return content_ != nullptr ? static_cast<int>(content_->panelCount()) : 0;
}

std::string_view PickerRuntime::panelSlug(int i) const {
  if (i < 0 || i >= panelCount()) return {};
  return content_->panelTitle(static_cast<std::size_t>(i)).identity->slug;
}

int PickerRuntime::titleCount() const {
  return content_ != nullptr ? static_cast<int>(content_->entryCount()) : 0;
}

std::string_view PickerRuntime::titleSlug(int i) const {
  if (i < 0 || i >= titleCount()) return {};
  return content_->title(static_cast<std::size_t>(i)).identity->slug;
}

std::string PickerRuntime::listing() const {
  return content_ != nullptr ? content_->listing() : kNotUp;
}

std::string PickerRuntime::pick(std::string_view slug) {
  if (content_ == nullptr) return kNotUp;
  std::string reason;
  if (content_->findAvailable(slug, reason) == nullptr) return "refused: " + reason;
  // A later pick replaces one not yet collected.
  pendingPick = std::string(slug);
  return fmt::format("ok: starting {}", slug);
}

std::string PickerRuntime::select(std::string_view word) {
  // A count of zero also covers unbound content, which makes the dereference further down valid.
  if (panelCount() == 0) return "refused: there are no panels to select";
  if (word == "left" || word == "right") {
    const std::int32_t step = word == "left" ? -1 : 1;
    // Steps add up until they are collected: left, left, right leaves -1. The direction words are
    // tested before any slug.
    pendingSteps += step;
    return fmt::format("ok: step {}", step);
  }
  const int panel = content_->panelOf(word);
  if (panel < 0) return "refused: there are no panels to select";
  // Holds an absolute panel, so a second request overwrites the first instead of adding to it.
  pendingFocus = panel;
  return fmt::format("ok: panel {} ({})", panel, word);
}

}  // namespace psx::host
