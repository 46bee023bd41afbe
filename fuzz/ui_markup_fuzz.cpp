// UI markup from arbitrary bytes, as the overlay reads its menu document: a refusal names its
// source and line; a document that parses gives its own markup back unchanged when parsed again,
// and the menu built over it (rows, tabs, panes, the title's rows) answers keys and pad buttons.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_machine.h"
#include "runtime/psx/game/menu/menu_document.h"
#include "ui_tree/ui_node.h"

using kestrun::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  Game& game = kestrun::fuzz::bareGame();
  const std::string_view markup(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<psx::ui::Node> document = psx::ui::parse_document(markup, "menu.xml", error);
  if (!document) {
    if (error.rfind("menu.xml:", 0) != 0) fail("ui_markup_fuzz", "a refusal that names no source: " + error);
    return 0;
  }
  const std::string inner = document->inner_markup();
  std::unique_ptr<psx::ui::Node> again = psx::ui::parse_document("<document>" + inner + "</document>", "again", error);
  if (!again) fail("ui_markup_fuzz", "its own markup was refused: " + error);
  if (again->inner_markup() != inner) fail("ui_markup_fuzz", "its own markup reads back different");

  std::unique_ptr<psx::ui::OverlayMenu> menu = psx::ui::makeMenuDocument(*document, &game);
  menu->show();
  menu->update();
  for (const std::uint8_t byte : markup.substr(0, 8)) {
    const std::uint16_t buttons[] = {0x0010, 0x0040, 0x0080, 0x0020, 0x4000, 0x2000};
    menu->handle_button(buttons[byte % 6]);
    menu->update();
  }
  menu->dump();
  if (menu->row_count() < 0 || menu->tab_count() < 0) fail("ui_markup_fuzz", "a negative count");
  return 0;
}
