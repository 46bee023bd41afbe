#pragma once
// The retained element tree every screen is built from. Dear ImGui draws immediately; the tree is
// what stays: documents are parsed into it, components find their elements in it by id, keep
// their state in its pseudo-classes, classes and attributes, and listen on it for clicks and
// keys, which travel capture → target → bubble as in a browser. The painter walks it each frame.
//
// Markup is a strict XML subset: the tags below, the attributes below and the entities &lt; &gt;
// &amp; &quot; &#N;. Anything else is refused with the line it stands on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::ui {

enum class PseudoClass : std::uint8_t { selected = 1, disabled = 2, shown = 4 };

class Node;

enum class Phase : std::uint8_t { capture = 0, target = 1, bubble = 2 };

struct Event {
  std::string type;  // "click" or "keydown"
  Node* target = nullptr;
  Node* current = nullptr;
  Phase phase = Phase::capture;
  std::int32_t key = 0;  // SDL key code of a keydown
  std::uint16_t mod = 0;  // SDL key modifiers held at a keydown
  bool repeat = false;   // a keydown from auto-repeat
  bool stopped = false;

  void stop_propagation() { stopped = true; }
};

using Listener = std::function<void(Event&)>;

class Node {
 public:
  static std::unique_ptr<Node> element(std::string tag);
  static std::unique_ptr<Node> text(std::string content);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  bool is_text() const { return tag_.empty(); }
  const std::string& tag() const { return tag_; }
  // The characters of a text node.
  const std::string& content() const { return content_; }
  void set_content(std::string content) { content_ = std::move(content); }
  // The characters of every text node below, in document order.
  std::string text_content() const;

  std::optional<std::string_view> attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const { return attribute(name).has_value(); }
  void set_attribute(std::string_view name, std::string_view value);
  void remove_attribute(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }
  std::string_view id() const { return attribute("id").value_or(std::string_view{}); }

  bool has_class(std::string_view name) const;
  void set_class(std::string_view name, bool on);

  bool is(PseudoClass pseudo) const { return (pseudo_ & static_cast<std::uint8_t>(pseudo)) != 0; }
  void set(PseudoClass pseudo, bool on);

  // Hidden elements are not painted.
  bool visible() const { return visible_; }
  void set_visible(bool visible) { visible_ = visible; }

  // Keyboard focus and the wish to be scrolled into view; the painter acts on both once.
  bool focused() const { return focused_; }
  void set_focus(bool focus) { focused_ = focus; }
  // Focus that a form field (input, textarea) is to take from the toolkit: the field counts as
  // focused at once, and the painter hands it the keyboard when it next paints it.
  void request_focus() {
    focused_ = true;
    wants_focus_ = true;
  }
  bool wants_focus() const { return wants_focus_; }
  void clear_focus_wish() { wants_focus_ = false; }
  bool wants_scroll() const { return scroll_into_view_; }
  void scroll_into_view(bool wanted = true) { scroll_into_view_ = wanted; }

  // The value of a form field (input, textarea); its "maxlength" attribute caps its bytes.
  const std::string& value() const { return value_; }
  void set_value(std::string value);

  Node* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Node>>& children() const { return children_; }
  Node& append(std::unique_ptr<Node> child);
  std::unique_ptr<Node> remove(Node& child);
  void clear_children();

  Node* find_by_id(std::string_view id);
  std::vector<Node*> find_by_tag(std::string_view tag);
  // The focused node of this subtree (this one included), and taking focus from every node of it.
  Node* find_focused();
  void clear_focus_all();
  // Whether node is this one or lies inside it.
  bool contains(const Node* node) const;

  // The markup of the children, and its replacement. Parsing what inner_markup returns gives the
  // same bytes back. A refused fragment changes nothing and names its line in error.
  std::string inner_markup() const;
  bool set_inner_markup(std::string_view markup, std::string& error);

  // Listeners live until removed or until the node goes; removing one during a dispatch stops it
  // from being called later in that dispatch.
  std::uint64_t listen(std::string type, Listener listener, bool capture = false);
  void unlisten(std::uint64_t id);

  // Expires when the node is destroyed: holders of a node pointer check it before using it.
  std::weak_ptr<char> lifetime() const { return life_; }

  // Painter bookkeeping: the rectangle the node took in the last painted frame, in pixels.
  float last_x = 0, last_y = 0, last_width = 0, last_height = 0;

 private:
  friend void dispatch(Node& target, Event& event);
  friend class MarkupReader;
  friend std::unique_ptr<Node> parse_document(std::string_view, std::string_view, std::string&);
  explicit Node(std::string tag) : tag_(std::move(tag)) {}

  struct Registered {
    std::uint64_t id;
    std::string type;
    bool capture;
    std::shared_ptr<Listener> listener;
  };

  std::string tag_;
  std::string content_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<std::unique_ptr<Node>> children_;
  Node* parent_ = nullptr;
  std::vector<Registered> listeners_;
  std::string value_;
  std::uint8_t pseudo_ = 0;
  bool visible_ = true;
  bool focused_ = false;
  bool wants_focus_ = false;
  bool scroll_into_view_ = false;
  std::shared_ptr<char> life_ = std::make_shared<char>();
};

// Sends the event to target: capture listeners from the root down to the target's parent, the
// target's own listeners, then bubble listeners from the parent up to the root. A listener that
// stops propagation lets the rest of the current node's listeners run, then the event ends. Nodes
// destroyed by a listener are skipped.
void dispatch(Node& target, Event& event);

// A document parsed from markup whose root element is <document>; null with error "{source}:{line}:
// {what}" when it is refused.
std::unique_ptr<Node> parse_document(std::string_view markup, std::string_view source, std::string& error);

// Text escaped so that it shows literally inside markup.
std::string markupText(std::string_view text);
// The attribute's value, or the fallback when the element has no such attribute.
std::string attributeText(const Node& element, std::string_view name, std::string_view fallback);

}  // namespace psx::ui
