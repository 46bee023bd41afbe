/*
 * Gives menu components and listeners access to document nodes they do not own. Each holds a raw
 * node pointer beside the node's lifetime token, and asks the token before it touches the node, so
 * a freed element turns calls into no-ops. Selected and disabled are read back from the node
 * itself, so there is no second copy to fall out of step. Text written through set_text ends in
 * set_markup, which does the comparing, replacing and logging.
 */
#include "runtime/psx/ui/ui_component.h"

#include "brisel/log.h"

namespace psx::ui {

namespace {

const brisel::Channel kComponentChannel{"ui"};

bool focusable(const Node& node) {
  const std::string& tag = node.tag();
  return tag == "button" || tag == "input" || tag == "textarea" || tag == "select-button" || tag == "tab";
}

std::string label(const Node& node) {
  return node.id().empty() ? node.tag() : "#" + std::string(node.id());
}

}  // namespace

ScopedEventListener::ScopedEventListener(Node* element, std::string type, Listener callback, bool capture)
    : element_(element) {
  if (element_ == nullptr) return;
  alive_ = element_->lifetime();
  id_ = element_->listen(std::move(type), std::move(callback), capture);
}

ScopedEventListener::~ScopedEventListener() {
  // element() is null once the node is gone, so a listener that outlives its node never calls into
  // freed memory.
  if (Node* node = element()) node->unlisten(id_);
}

// Popped one by one because a vector does not promise the order in which it destroys its elements.
Component::~Component() {
  while (!listeners_.empty()) listeners_.pop_back();
  while (!children_.empty()) children_.pop_back();
}

void Component::update() {
  for (auto& child : children_) child->update();
}

// Depth first: a disabled component returns before its children are asked, so it shuts off its
// whole subtree.
bool Component::focus() {
  if (disabled()) return false;
  if (alive() && focusable(*root_)) {
    root_->set_focus(true);
    root_->scroll_into_view();
    return true;
  }
  for (auto& child : children_)
    if (child->focus()) return true;
  return false;
}

bool Component::selected() const { return alive() && root_->is(PseudoClass::selected); }

void Component::set_selected(bool selected) {
  if (alive() && root_->is(PseudoClass::selected) != selected) root_->set(PseudoClass::selected, selected);
}

bool Component::disabled() const { return alive() && root_->is(PseudoClass::disabled); }

void Component::set_disabled(bool disabled) {
  if (!alive() || this->disabled() == disabled) return;
  root_->set(PseudoClass::disabled, disabled);
  // An element disabled while focused gives the focus up, in line with focus() refusing it.
  if (disabled) root_->set_focus(false);
}

void Component::listen(Node* element, std::string type, Listener callback, bool capture) {
  if (element == nullptr) element = root();
  if (element == nullptr) return;
  listeners_.push_back(std::make_unique<ScopedEventListener>(element, std::move(type), std::move(callback), capture));
}

bool Component::contains(const Node* element) const { return alive() && root_->contains(element); }

void set_text(Node* element, std::string_view text) { set_markup(element, markupText(text)); }

Node* text_slot(Node* element, std::string_view role) {
  if (element == nullptr) return nullptr;
  for (const auto& child : element->children()) {
    // Text children are skipped, so an empty element or one with only text passes; the first
    // element child refuses it.
    if (child->is_text()) continue;
    brisel::error(kComponentChannel.name(), "{} {} holds elements; its text would replace them, so it is left alone", role,
                  label(*element));
    return nullptr;
  }
  return element;
}

void set_markup(Node* element, const std::string& markup) {
  // Skipping an equal write also keeps the existing child nodes, and so any NodeRef to them,
  // alive.
  if (element == nullptr || element->inner_markup() == markup) return;
  std::string error;
  if (!element->set_inner_markup(markup, error)) {
    brisel::error(kComponentChannel.name(), "markup for {} refused: {}", label(*element), error);
    return;
  }
  brisel::debug(kComponentChannel, "text {} = \"{}\"", label(*element), element->text_content());
}

}  // namespace psx::ui
