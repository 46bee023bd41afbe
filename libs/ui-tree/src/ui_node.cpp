#include "ui_tree/ui_node.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace psx::ui {

namespace {

constexpr std::array<std::string_view, 17> kTags{
    "document", "key", "value", "tab-bar", "tab", "pane", "select-button", "glyph", "input",
    "textarea", "img", "button", "div", "p", "h1", "span", "br"};
constexpr std::array<std::string_view, 9> kAttributes{"id",  "class", "action", "toggle", "adjust",
                                                      "button", "src", "type", "maxlength"};
// Elements that never hold children and are written as <tag/>.
bool isVoid(std::string_view tag) { return tag == "img" || tag == "input" || tag == "br"; }

int lineOf(std::string_view text, std::ptrdiff_t offset) {
  if (offset < 0) offset = 0;
  offset = std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(text.size()));
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Only five entity forms are markup; pugixml would take more, so they are checked first.
std::optional<std::ptrdiff_t> badEntity(std::string_view text) {
  for (size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i + 1)) {
    std::string_view rest = text.substr(i);
    bool ok = rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&amp;") ||
              rest.starts_with("&quot;");
    if (!ok && rest.starts_with("&#")) {
      size_t j = 2;
      while (j < rest.size() && j < 10 && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
      ok = j > 2 && j < rest.size() && rest[j] == ';';
    }
    if (!ok) return static_cast<std::ptrdiff_t>(i);
  }
  return std::nullopt;
}

void escapeInto(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void serialise(const Node& node, std::string& out) {
  if (node.is_text()) {
    escapeInto(out, node.content(), false);
    return;
  }
  out += '<';
  out += node.tag();
  for (const auto& [name, value] : node.attributes()) {
    out += ' ';
    out += name;
    out += "=\"";
    escapeInto(out, value, true);
    out += '"';
  }
  if (node.children().empty() && isVoid(node.tag())) {
    out += "/>";
    return;
  }
  out += '>';
  for (const auto& child : node.children()) serialise(*child, out);
  out += "</";
  out += node.tag();
  out += '>';
}

}  // namespace

// Turns a pugixml tree into nodes, refusing what the subset does not hold.
class MarkupReader {
 public:
  MarkupReader(std::string_view text, std::string_view source) : text_(text), source_(source) {}

  bool parse(pugi::xml_document& doc, std::string& error) {
    if (auto at = badEntity(text_)) return fail(error, lineOf(text_, *at), "unknown entity");
    const unsigned options = pugi::parse_ws_pcdata | pugi::parse_escapes | pugi::parse_comments |
                             pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                             pugi::parse_cdata | pugi::parse_fragment;
    pugi::xml_parse_result result = doc.load_buffer(text_.data(), text_.size(), options, pugi::encoding_utf8);
    if (!result) return fail(error, lineOf(text_, result.offset), result.description());
    return true;
  }

  bool convert(const pugi::xml_node& from, Node& into, std::string& error) {
    for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) {
      // Counting lines is paid only by a refusal.
      auto line = [&] { return lineOf(text_, child.offset_debug()); };
      if (child.type() == pugi::node_pcdata) {
        into.append(Node::text(child.value()));
        continue;
      }
      if (child.type() != pugi::node_element)
        return fail(error, line(), "only elements and text are allowed");
      std::string_view tag = child.name();
      if (std::find(kTags.begin(), kTags.end(), tag) == kTags.end())
        return fail(error, line(), fmt::format("unknown tag <{}>", tag));
      auto element = Node::element(std::string(tag));
      for (pugi::xml_attribute attr = child.first_attribute(); attr; attr = attr.next_attribute()) {
        std::string_view name = attr.name();
        if (std::find(kAttributes.begin(), kAttributes.end(), name) == kAttributes.end())
          return fail(error, line(), fmt::format("unknown attribute {} on <{}>", name, tag));
        element->attributes_.emplace_back(std::string(name), attr.value());
      }
      if (isVoid(tag) && child.first_child())
        return fail(error, line(), fmt::format("<{}> holds no content", tag));
      if (!convert(child, *element, error)) return false;
      into.append(std::move(element));
    }
    return true;
  }

 private:
  bool fail(std::string& error, int line, std::string_view what) {
    error = fmt::format("{}:{}: {}", source_, line, what);
    return false;
  }

  std::string_view text_;
  std::string_view source_;
};

std::unique_ptr<Node> Node::element(std::string tag) { return std::unique_ptr<Node>(new Node(std::move(tag))); }

std::unique_ptr<Node> Node::text(std::string content) {
  auto node = std::unique_ptr<Node>(new Node(std::string()));
  node->content_ = std::move(content);
  return node;
}

Node::~Node() = default;

std::string Node::text_content() const {
  if (is_text()) return content_;
  std::string out;
  for (const auto& child : children_) out += child->text_content();
  return out;
}

std::optional<std::string_view> Node::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

void Node::set_attribute(std::string_view name, std::string_view value) {
  for (auto& [key, old] : attributes_) {
    if (key == name) {
      old = value;
      return;
    }
  }
  attributes_.emplace_back(std::string(name), std::string(value));
}

void Node::remove_attribute(std::string_view name) {
  std::erase_if(attributes_, [&](const auto& attr) { return attr.first == name; });
}

bool Node::has_class(std::string_view name) const {
  std::string_view classes = attribute("class").value_or("");
  while (!classes.empty()) {
    size_t space = classes.find(' ');
    if (classes.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    classes.remove_prefix(space + 1);
  }
  return false;
}

void Node::set_class(std::string_view name, bool on) {
  if (has_class(name) == on || name.empty()) return;
  std::string classes(attribute("class").value_or(""));
  if (on) {
    if (!classes.empty()) classes += ' ';
    classes += name;
  } else {
    std::string kept;
    std::string_view rest = classes;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      std::string_view one = rest.substr(0, space);
      if (!one.empty() && one != name) {
        if (!kept.empty()) kept += ' ';
        kept += one;
      }
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    classes = std::move(kept);
  }
  if (classes.empty())
    remove_attribute("class");
  else
    set_attribute("class", classes);
}

void Node::set(PseudoClass pseudo, bool on) {
  const auto bit = static_cast<std::uint8_t>(pseudo);
  pseudo_ = on ? (pseudo_ | bit) : (pseudo_ & ~bit);
}

void Node::set_value(std::string value) {
  if (auto cap = attribute("maxlength")) {
    size_t limit = 0;
    for (char c : *cap) {
      if (c < '0' || c > '9') break;
      limit = limit * 10 + static_cast<size_t>(c - '0');
      if (limit > (1u << 20)) break;
    }
    if (value.size() > limit) {
      // Never cut a UTF-8 sequence in half.
      while (limit > 0 && (static_cast<unsigned char>(value[limit]) & 0xC0) == 0x80) --limit;
      value.resize(limit);
    }
  }
  value_ = std::move(value);
}

Node& Node::append(std::unique_ptr<Node> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Node> Node::remove(Node& child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == &child) {
      std::unique_ptr<Node> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

void Node::clear_children() { children_.clear(); }

Node* Node::find_by_id(std::string_view wanted) {
  if (!is_text() && id() == wanted && !wanted.empty()) return this;
  for (const auto& child : children_)
    if (Node* found = child->find_by_id(wanted)) return found;
  return nullptr;
}

Node* Node::find_focused() {
  if (is_text()) return nullptr;
  if (focused()) return this;
  for (const auto& child : children_)
    if (Node* found = child->find_focused()) return found;
  return nullptr;
}

void Node::clear_focus_all() {
  if (is_text()) return;
  set_focus(false);
  for (const auto& child : children_) child->clear_focus_all();
}

std::vector<Node*> Node::find_by_tag(std::string_view wanted) {
  std::vector<Node*> out;
  std::function<void(Node&)> walk = [&](Node& node) {
    if (node.tag_ == wanted) out.push_back(&node);
    for (const auto& child : node.children_) walk(*child);
  };
  for (const auto& child : children_) walk(*child);
  return out;
}

bool Node::contains(const Node* node) const {
  for (; node != nullptr; node = node->parent_)
    if (node == this) return true;
  return false;
}

std::string Node::inner_markup() const {
  std::string out;
  for (const auto& child : children_) serialise(*child, out);
  return out;
}

bool Node::set_inner_markup(std::string_view markup, std::string& error) {
  error.clear();
  pugi::xml_document doc;
  MarkupReader reader(markup, tag_);
  auto holder = Node::element(tag_);
  if (!reader.parse(doc, error) || !reader.convert(doc, *holder, error)) return false;
  children_ = std::move(holder->children_);
  for (auto& child : children_) child->parent_ = this;
  return true;
}

std::uint64_t Node::listen(std::string type, Listener listener, bool capture) {
  static std::uint64_t next = 0;
  const std::uint64_t id = ++next;
  listeners_.push_back({id, std::move(type), capture, std::make_shared<Listener>(std::move(listener))});
  return id;
}

void Node::unlisten(std::uint64_t id) {
  std::erase_if(listeners_, [id](const Registered& r) { return r.id == id; });
}

void dispatch(Node& target, Event& event) {
  std::vector<std::pair<Node*, std::weak_ptr<char>>> path;  // root first
  for (Node* node = &target; node != nullptr; node = node->parent_) path.emplace_back(node, node->life_);
  std::reverse(path.begin(), path.end());
  event.target = &target;
  event.stopped = false;

  auto run = [&](Node& node, Phase phase) {
    event.current = &node;
    event.phase = phase;
    // A snapshot, so that listeners added now wait for the next event; each is checked before
    // it runs, so that one removed now is not called.
    std::vector<std::uint64_t> ids;
    for (const auto& r : node.listeners_) {
      if (r.type != event.type) continue;
      if (phase == Phase::capture && !r.capture) continue;
      if (phase == Phase::bubble && r.capture) continue;
      ids.push_back(r.id);
    }
    std::weak_ptr<char> alive = node.life_;
    for (std::uint64_t id : ids) {
      if (alive.expired()) return;
      auto it = std::find_if(node.listeners_.begin(), node.listeners_.end(),
                             [id](const Node::Registered& r) { return r.id == id; });
      if (it == node.listeners_.end()) continue;
      std::shared_ptr<Listener> keep = it->listener;
      if (*keep) (*keep)(event);
    }
  };

  for (size_t i = 0; i + 1 < path.size() && !event.stopped; ++i)
    if (!path[i].second.expired()) run(*path[i].first, Phase::capture);
  if (!event.stopped && !path.back().second.expired()) run(target, Phase::target);
  for (size_t i = path.size() - 1; i-- > 0 && !event.stopped;)
    if (!path[i].second.expired()) run(*path[i].first, Phase::bubble);
}

std::unique_ptr<Node> parse_document(std::string_view markup, std::string_view source, std::string& error) {
  error.clear();
  pugi::xml_document doc;
  MarkupReader reader(markup, source);
  auto holder = Node::element("#fragment");
  if (!reader.parse(doc, error) || !reader.convert(doc, *holder, error)) return nullptr;
  std::unique_ptr<Node> root;
  for (auto& child : holder->children_) {
    if (child->is_text()) {
      if (child->content().find_first_not_of(" \t\r\n") == std::string::npos) continue;
    } else if (!root && child->tag() == "document") {
      root = std::move(child);
      continue;
    }
    error = fmt::format("{}:1: a document is one <document> element", source);
    return nullptr;
  }
  if (!root) {
    error = fmt::format("{}:1: a document is one <document> element", source);
    return nullptr;
  }
  root->parent_ = nullptr;
  return root;
}

std::string markupText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text, true);
  return out;
}

std::string attributeText(const Node& element, std::string_view name, std::string_view fallback) {
  return std::string(element.attribute(name).value_or(fallback));
}

}  // namespace psx::ui
