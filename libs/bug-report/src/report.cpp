#include "bug_report/report.h"

#include <cstdio>

namespace bug_report {

namespace {

// RFC 8259 strings: the three common control characters by name, every other byte below 0x20 as
// \u00XX; 0x7F and every byte of a multi-byte character pass through unchanged.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", byte);
          out += code;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes one container at a time: every member or element on its own line, indented two spaces a
// level, commas at the ends of lines that have a successor, an empty container closed at once.
class JsonWriter {
 public:
  std::string take() {
    out_ += '\n';
    return std::move(out_);
  }

  void open(char bracket) {
    out_ += bracket;
    counts_.push_back(0);
  }
  void close(char bracket) {
    const bool filled = counts_.back() != 0;
    counts_.pop_back();
    if (filled) newline();
    out_ += bracket;
  }
  // Starts an element of an array.
  void element() {
    if (counts_.back()++ != 0) out_ += ',';
    newline();
  }
  // Starts a member of an object, up to its value.
  void key(std::string_view name) {
    element();
    appendJsonString(out_, name);
    out_ += ": ";
  }
  void string(std::string_view text) { appendJsonString(out_, text); }
  void member(std::string_view name, std::string_view value) {
    key(name);
    string(value);
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }

  std::string out_;
  std::vector<int> counts_;
};

// One Markdown table cell: line breaks would end the row and "|" would end the cell.
std::string tableCell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const char* roleName(AttachmentRole role) {
  switch (role) {
    case AttachmentRole::screenshot: return "screenshot";
    case AttachmentRole::reference: return "reference";
    case AttachmentRole::reproduction: return "reproduction";
    default: return "context";
  }
}

bool isPicture(AttachmentRole role) { return static_cast<std::uint8_t>(role) < 2; }

std::string toJson(const Report& report) {
  JsonWriter json;
  json.open('{');
  json.member("format", "bug-report/1");
  json.member("application", report.application);
  json.member("created", report.created);
  json.member("summary", report.summary);
  json.member("description", report.description);
  json.key("facts");
  json.open('[');
  for (const Fact& fact : report.facts) {
    json.element();
    json.open('{');
    json.member("name", fact.name);
    json.member("value", fact.value);
    json.close('}');
  }
  json.close(']');
  json.key("attachments");
  json.open('[');
  for (const Attachment& attachment : report.attachments) {
    json.element();
    json.open('{');
    json.member("file", attachment.file);
    json.member("role", roleName(attachment.role));
    json.member("label", attachment.label);
    json.close('}');
  }
  json.close(']');
  json.key("reproduction");
  json.open('{');
  json.member("summary", report.reproduction.summary);
  json.key("steps");
  json.open('[');
  for (const std::string& step : report.reproduction.steps) {
    json.element();
    json.string(step);
  }
  json.close(']');
  json.member("command", report.reproduction.command);
  json.close('}');
  json.close('}');
  return json.take();
}

std::string toMarkdown(const Report& report) {
  std::string md = "# " + report.summary + "\n\n";
  md += report.application + " \u2014 " + report.created + "\n\n";
  if (!report.description.empty()) md += report.description + "\n\n";

  if (!report.attachments.empty()) {
    md += "## Attachments\n\n";
    for (const Attachment& a : report.attachments) {
      if (isPicture(a.role))
        md += "### " + a.label + "\n\n![" + a.label + "](" + a.file + ")\n\n";
      else
        md += "- `" + a.file + "` (" + roleName(a.role) + ") " + a.label + "\n";
    }
    if (!md.ends_with("\n\n")) md += '\n';
  }

  const Reproduction& repro = report.reproduction;
  if (!repro.summary.empty() || !repro.steps.empty() || !repro.command.empty()) {
    md += "## Reproduction\n\n";
    if (!repro.summary.empty()) md += repro.summary + "\n\n";
    for (size_t i = 0; i < repro.steps.size(); ++i) md += std::to_string(i + 1) + ". " + repro.steps[i] + "\n";
    if (!repro.steps.empty()) md += '\n';
    if (!repro.command.empty()) {
      // The fence must not occur inside the block it closes.
      std::string fence = "```";
      while (repro.command.find(fence) != std::string::npos) fence += '`';
      md += fence + "\n" + repro.command;
      if (!repro.command.ends_with('\n')) md += '\n';
      md += fence + "\n\n";
    }
  }

  if (!report.facts.empty()) {
    md += "## Facts\n\n| name | value |\n|---|---|\n";
    for (const Fact& fact : report.facts) md += "| " + tableCell(fact.name) + " | " + tableCell(fact.value) + " |\n";
  }
  return md;
}

std::string slugOf(std::string_view summary) {
  std::string slug;
  bool gap = false;
  for (char c : summary) {
    const auto byte = static_cast<unsigned char>(c);
    if (!isAsciiAlnum(byte)) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
    if (slug.size() > 47) break;
  }
  return slug;
}

}  // namespace bug_report
