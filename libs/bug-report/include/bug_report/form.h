#pragma once
// The form on which the player writes a bug report for one open draft: the pictures already
// attached with their captions, the names of the other attachments, a one-line summary, a free
// description, an error line and Cancel and Save. The form never touches the draft's files and
// never commits; it records the player's decision (its outcome) and hands out the typed text, and
// its host commits and, when the commit is refused, puts the reason back on the form.
//
// The form writes its document as UI markup and leaves showing it to the host's toolkit, reached
// through FormDocument; the document hands clicks and key presses back through FormEvents.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bug_report/report.h"

namespace bug_report {

struct FormOptions {
  std::string fontFamily;  // the face the document's text is set in
  std::string title;       // the heading
};

enum class FormOutcome : std::uint8_t { pending = 0, save = 1, cancel = 2 };

// The keys the form acts on; the keypad's Enter is not Return.
enum class FormKey : std::uint8_t { other = 0, escape = 1, return_key = 2 };

// What the document reports to the form.
class FormEvents {
 public:
  virtual ~FormEvents() = default;
  // A click, with the ids of the clicked element and of each of its ancestors, innermost first
  // (empty for elements without one). Heard while bubbling; never stopped.
  virtual void click(const std::vector<std::string>& ids) = 0;
  // A key press, heard while capturing; true when the key must go no further.
  virtual bool keyDown(FormKey key, bool ctrl) = 0;
};

// The host's side: one document in its UI toolkit.
class FormDocument {
 public:
  virtual ~FormDocument() = default;
  // Loads the markup as a document whose address is source (picture sources are file names
  // beside it), styled with the options, shows it modal, and routes its clicks and key presses to
  // events until close. False with a sentence in error when the markup is refused.
  virtual bool load(const std::string& markup, const std::filesystem::path& source, const FormOptions& options,
                    FormEvents& events, std::string& error) = 0;
  // The value of a form control; none for a missing element or one that is no control.
  virtual std::optional<std::string> value(std::string_view id) const = 0;
  // Does nothing for a missing element or one that is no control.
  virtual void setValue(std::string_view id, std::string_view value) = 0;
  // Replaces the element's content with the markup.
  virtual void setContent(std::string_view id, const std::string& markup) = 0;
  virtual void focus(std::string_view id) = 0;
  // The id of the element holding keyboard focus; empty when none has it.
  virtual std::string focusedId() const = 0;
  // Stops routing events and closes the document.
  virtual void close() = 0;
};

class Form {
 public:
  // Builds the markup for the draft, loads it into the document, focuses the summary. A document
  // that does not load leaves the outcome cancel.
  Form(FormDocument& document, const Draft& draft, const FormOptions& options);
  // Closes the document.
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  bool loaded() const;
  // Why the document did not load; empty when it did.
  const std::string& loadError() const;
  FormOutcome outcome() const;
  PlayerText text() const;
  void fill(const PlayerText& text);
  // Shows the reason under the description and reopens the form for another save.
  void rejectSave(std::string_view reason);
  // The buttons, triggered from outside: only a loaded, pending form changes.
  void requestSave();
  void requestCancel();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The form's document for a report: every text from the report or the options escaped.
std::string formMarkup(const Report& report, const FormOptions& options);
// Text that shows literally in markup: " & ' < > as character references, every other byte kept.
std::string escapeMarkup(std::string_view text);

}  // namespace bug_report
