#include "bug_report/form.h"

namespace bug_report {

namespace {

constexpr std::string_view kHint = "Esc cancel &#183; Ctrl+Enter save";

}  // namespace

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string formMarkup(const Report& report, const FormOptions& options) {
  const std::string title = escapeMarkup(options.title);
  std::string m = "<document id=\"bug-report\">\n<div id=\"panel\">\n";
  m += "<h1>" + title + "</h1>\n";
  m += "<div id=\"pictures\">";
  std::vector<const Attachment*> others;
  for (const Attachment& a : report.attachments) {
    if (!isPicture(a.role)) {
      others.push_back(&a);
      continue;
    }
    m += "\n<div class=\"picture\"><img src=\"" + escapeMarkup(a.file) + "\"/><span class=\"caption\">" +
         escapeMarkup(a.label) + "</span></div>";
  }
  m += "</div>\n";
  m += "<p class=\"label\">Summary</p>\n";
  m += "<input type=\"text\" class=\"text\" id=\"summary\" maxlength=\"200\"/>\n";
  m += "<p class=\"label\">What happened, and what you expected</p>\n";
  m += "<textarea id=\"description\"></textarea>\n";
  if (!others.empty()) {
    m += "<span id=\"attached\">Also attached: ";
    for (size_t i = 0; i < others.size(); ++i) {
      if (i != 0) m += ", ";
      m += escapeMarkup(others[i]->label.empty() ? others[i]->file : others[i]->label);
    }
    m += "</span>\n";
  }
  m += "<span id=\"error\"></span>\n";
  m += "<div id=\"actions\"><span id=\"hint\">" + std::string(kHint) +
       "</span><button id=\"cancel\">Cancel</button><button id=\"save\">Save</button></div>\n";
  m += "</div>\n</document>\n";
  return m;
}

class Form::Impl final : public FormEvents {
 public:
  explicit Impl(FormDocument& document) : document_(document) {}

  void click(const std::vector<std::string>& ids) override {
    if (outcome != FormOutcome::pending) return;
    for (const std::string& id : ids) {
      if (id == "cancel" || id == "save") {
        outcome = id == "save" ? FormOutcome::save : FormOutcome::cancel;
        return;
      }
    }
  }

  bool keyDown(FormKey key, bool ctrl) override {
    if (outcome != FormOutcome::pending) return false;
    if (key == FormKey::escape) {
      outcome = FormOutcome::cancel;
      return true;
    }
    if (key != FormKey::return_key) return false;
    if (ctrl) {
      outcome = FormOutcome::save;
      return true;
    }
    // Return in the description is a line break, left to the field.
    if (document_.focusedId() != "summary") return false;
    document_.focus("description");
    return true;
  }

  FormDocument& document_;
  bool loaded = false;
  std::string loadError;
  FormOutcome outcome = FormOutcome::pending;
};

Form::Form(FormDocument& document, const Draft& draft, const FormOptions& options)
    : impl_(std::make_unique<Impl>(document)) {
  const std::string markup = formMarkup(draft.report(), options);
  impl_->loaded = document.load(markup, draft.directory() / "bug-report.rml", options, *impl_, impl_->loadError);
  if (!impl_->loaded) {
    impl_->outcome = FormOutcome::cancel;
    return;
  }
  document.focus("summary");
}

Form::~Form() {
  if (impl_->loaded) impl_->document_.close();
}

bool Form::loaded() const { return impl_->loaded; }
const std::string& Form::loadError() const { return impl_->loadError; }
FormOutcome Form::outcome() const { return impl_->outcome; }

PlayerText Form::text() const {
  if (!impl_->loaded) return {};
  return {impl_->document_.value("summary").value_or(""), impl_->document_.value("description").value_or("")};
}

void Form::fill(const PlayerText& text) {
  if (!impl_->loaded) return;
  impl_->document_.setValue("summary", text.summary);
  impl_->document_.setValue("description", text.description);
}

void Form::rejectSave(std::string_view reason) {
  if (!impl_->loaded) return;
  impl_->document_.setContent("error", escapeMarkup(reason));
  impl_->outcome = FormOutcome::pending;
}

void Form::requestSave() {
  if (impl_->loaded && impl_->outcome == FormOutcome::pending) impl_->outcome = FormOutcome::save;
}

void Form::requestCancel() {
  if (impl_->loaded && impl_->outcome == FormOutcome::pending) impl_->outcome = FormOutcome::cancel;
}

}  // namespace bug_report
