#pragma once
// Menu components: each stands for one element of a loaded document, owns its sub-components and
// the listeners it registered, and keeps its selected and disabled states in the element's
// pseudo-classes, which the themes style. A ScopedEventListener ties one callback to one event on
// one element for exactly as long as it lives; the element may go first.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_tree/ui_node.h"

namespace psx::ui {

// A node that other code may replace (a text or markup write into one of its ancestors frees it):
// the pointer, given only while the node lives.
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(Node* node) : node_(node), alive_(node != nullptr ? node->lifetime() : std::weak_ptr<char>()) {}
  Node* get() const { return alive_.expired() ? nullptr : node_; }

 private:
  Node* node_ = nullptr;
  std::weak_ptr<char> alive_;
};

class ScopedEventListener {
 public:
  ScopedEventListener(Node* element, std::string type, Listener callback, bool capture);
  ~ScopedEventListener();
  ScopedEventListener(const ScopedEventListener&) = delete;
  ScopedEventListener& operator=(const ScopedEventListener&) = delete;

  // The element listened on; null once it is gone.
  Node* element() const { return alive_.expired() ? nullptr : element_; }

 private:
  Node* element_;
  std::weak_ptr<char> alive_;
  std::uint64_t id_ = 0;
};

class Component {
 public:
  explicit Component(Node* root) : root_(root) {}
  // Listeners go first, the last registered first; then the children, the last adopted first.
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  virtual void update();
  // Moves keyboard focus here (or to the first child that takes it); a disabled component refuses.
  virtual bool focus();
  virtual bool selected() const;
  virtual void set_selected(bool selected);
  virtual bool disabled() const;
  virtual void set_disabled(bool disabled);

  template <class T, class... Args>
  T& adopt(Node* element, Args&&... args) {
    auto child = std::make_unique<T>(element, std::forward<Args>(args)...);
    T& out = *child;
    children_.push_back(std::move(child));
    return out;
  }
  // A null element listens on the root; with neither, nothing is registered.
  void listen(Node* element, std::string type, Listener callback, bool capture = false);
  bool contains(const Node* element) const;
  Node* root() const { return alive() ? root_ : nullptr; }

 protected:
  bool alive() const { return root_ != nullptr && !rootAlive_.expired(); }

  Node* root_;
  std::weak_ptr<char> rootAlive_ = root_ != nullptr ? root_->lifetime() : std::weak_ptr<char>();
  std::vector<std::unique_ptr<Component>> children_;
  std::vector<std::unique_ptr<ScopedEventListener>> listeners_;
};

// Shows text literally in the element; unchanged text leaves the element untouched.
void set_text(Node* element, std::string_view text);
// The element when it holds text only, so that writing text into it frees no other element; an
// element with elements inside is logged, naming its role, and not taken.
Node* text_slot(Node* element, std::string_view role);
// Replaces the element's inner markup unless it already reads so byte for byte; markup that does
// not parse is logged and leaves the element as it was.
void set_markup(Node* element, const std::string& markup);

}  // namespace psx::ui
