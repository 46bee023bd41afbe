#pragma once
// The bug-report form's document on our node tree: the form writes its markup, this parses it,
// styles it with the form's theme and routes the tree's clicks (bubbling) and key presses
// (capturing) back to the form. Its host paints root() and sends it its input while it is up.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bug_report/form.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_theme.h"

namespace psx::ui {

class BugReportDocument final : public bug_report::FormDocument {
 public:
  BugReportDocument() = default;
  ~BugReportDocument() override { close(); }
  BugReportDocument(const BugReportDocument&) = delete;
  BugReportDocument& operator=(const BugReportDocument&) = delete;

  bool load(const std::string& markup, const std::filesystem::path& source, const bug_report::FormOptions& options,
            bug_report::FormEvents& events, std::string& error) override;
  std::optional<std::string> value(std::string_view id) const override;
  void setValue(std::string_view id, std::string_view value) override;
  void setContent(std::string_view id, const std::string& markup) override;
  void focus(std::string_view id) override;
  std::string focusedId() const override;
  void close() override;

  // The loaded document; null before load and after close.
  Node* root() const { return root_.get(); }
  const Theme& theme() const { return theme_; }
  // Where a picture source of the document lives: beside the document's address. Only a plain
  // file name has a place; a source that names a folder or climbs out of it has none.
  std::optional<std::filesystem::path> picturePath(std::string_view src) const;
  // The element keys go to: the focused one, else the document.
  Node* keyTarget() const;

 private:
  Node* field(std::string_view id) const;

  std::unique_ptr<Node> root_;
  std::filesystem::path base_;
  Theme theme_;
  bug_report::FormEvents* events_ = nullptr;
  std::uint64_t clickListener_ = 0;
  std::uint64_t keyListener_ = 0;
};

// The form's key for an SDL key code; keypad Enter is no Return.
bug_report::FormKey formKey(std::int32_t sdlKey);
// The form's look; face names the font of its text.
Theme bugReportTheme(std::string_view face);

}  // namespace psx::ui
