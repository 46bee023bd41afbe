// The setup screen's built-in document and theme: the screen needs no asset directory, since the
// game's own UI assets may not be installed yet when the first run asks for its files. A flat,
// high-contrast dark look, every size in dp; nothing in it names a title.
#include "setup_document.h"

namespace setup_ui::assets {

using psx::ui::Align;
using psx::ui::rgb;
using psx::ui::Style;

const char* const kDocument = R"(<document>
<div id="screen">
  <h1 id="title">Setup</h1>
  <p id="message">Choose your files to continue.</p>
  <div id="panel">
    <p id="notice"></p>
    <div id="rows"></div>
    <div id="chooser">
      <button id="browse">Choose files</button>
      <p id="hint">or one archive</p>
    </div>
    <div id="typed">
      <p id="path-hint">Type or paste the full path of the file, then press Return.</p>
      <p id="path"></p>
      <p id="path-refusal"></p>
    </div>
    <div id="progress"><div id="progress-fill"></div></div>
    <p id="status" class="status"></p>
    <div id="actions">
      <button id="start" class="primary">Start</button>
      <button id="again">Choose different files</button>
    </div>
  </div>
  <p id="footer"></p>
</div>
</document>
)";

psx::ui::Theme theme() {
  psx::ui::Theme t;
  auto row = [](std::string selector, Style style) { return psx::ui::ThemeRow{std::move(selector), std::move(style)}; };
  Style s;

  s = {};
  s.background = rgb(0x0b0e14);
  s.text = rgb(0xe8ecf4);
  s.font = "setup";
  s.size = 19;
  s.align = Align::centre;
  t.rows.push_back(row("document", s));

  s = {};
  s.max_width = 640;
  s.padding_x = 26;
  s.padding_y = 16;
  t.rows.push_back(row("#screen", s));

  s = {};
  s.size = 32;
  s.text = rgb(0xffffff);
  t.rows.push_back(row("#title", s));

  s = {};
  s.text = rgb(0x8b93a7);
  s.margin_top = 6;
  t.rows.push_back(row("#message", s));

  s = {};
  s.background = rgb(0x141926);
  s.border = 1;
  s.border_colour = rgb(0x232b3e);
  s.padding_x = 26;
  s.padding_y = 16;
  s.margin_top = 18;
  s.align = Align::start;
  t.rows.push_back(row("#panel", s));

  s = {};
  s.row = true;
  s.min_height = 44;
  s.padding_y = 6;
  t.rows.push_back(row(".row", s));

  s = {};
  s.width = 30;
  s.min_height = 30;
  s.margin_right = 16;
  s.background = rgb(0x1b2233);
  s.border = 2;
  s.border_colour = rgb(0x3a4560);
  t.rows.push_back(row(".mark", s));
  s = {};
  s.background = rgb(0x4fc98a);
  s.border_colour = rgb(0x4fc98a);
  t.rows.push_back(row(".mark-provided", s));

  s = {};
  s.size = 20;
  s.text = rgb(0x8b93a7);
  s.padding_y = 4;
  t.rows.push_back(row(".label", s));
  s = {};
  s.text = rgb(0xe8ecf4);
  t.rows.push_back(row(".label-provided", s));

  s = {};
  s.margin_top = 20;
  s.align = Align::centre;
  t.rows.push_back(row("#chooser", s));

  s = {};
  s.size = 20;
  s.text = rgb(0xe8ecf4);
  s.background = rgb(0x1d2740);
  s.hover_background = rgb(0x253252);
  s.border = 1;
  s.border_colour = rgb(0x2f3d5c);
  s.padding_x = 16;
  s.padding_y = 16;
  t.rows.push_back(row("#browse", s));

  s = {};
  s.size = 16;
  s.text = rgb(0x8b93a7);
  s.margin_top = 10;
  t.rows.push_back(row("#hint", s));

  // The notice's colour comes from its class (an id's row would win over a class's): the screen's
  // text colour, or red for a warning.
  s = {};
  s.size = 18;
  s.padding_y = 6;
  t.rows.push_back(row("#notice", s));
  s = {};
  s.text = rgb(0xff6b6b);
  t.rows.push_back(row(".warning", s));

  s = {};
  s.margin_top = 16;
  s.align = Align::start;
  t.rows.push_back(row("#typed", s));
  s = {};
  s.size = 16;
  s.text = rgb(0x8b93a7);
  t.rows.push_back(row("#path-hint", s));
  s = {};
  s.size = 18;
  s.text = rgb(0xe8ecf4);
  s.background = rgb(0x0b0e14);
  s.border = 1;
  s.border_colour = rgb(0x5aa2ff);
  s.padding_x = 10;
  s.padding_y = 8;
  s.min_height = 40;
  s.margin_top = 8;
  s.align = Align::start;
  t.rows.push_back(row("#path", s));
  s = {};
  s.size = 16;
  s.text = rgb(0xff6b6b);
  s.margin_top = 6;
  t.rows.push_back(row("#path-refusal", s));

  s = {};
  s.min_height = 10;
  s.background = rgb(0x232b3e);
  s.margin_top = 18;
  t.rows.push_back(row("#progress", s));
  s = {};
  s.min_height = 10;
  s.width = 0;
  s.background = rgb(0x5aa2ff);
  t.rows.push_back(row("#progress-fill", s));

  s = {};
  s.size = 18;
  s.min_height = 26;
  s.margin_top = 16;
  t.rows.push_back(row("#status", s));
  s = {};
  s.text = rgb(0x8b93a7);
  t.rows.push_back(row(".status", s));
  s = {};
  s.text = rgb(0xff6b6b);
  t.rows.push_back(row(".rejected", s));
  s = {};
  s.text = rgb(0x4fc98a);
  t.rows.push_back(row(".accepted", s));

  s = {};
  s.margin_top = 4;
  t.rows.push_back(row("#actions", s));

  s = {};
  s.size = 20;
  s.padding_x = 16;
  s.padding_y = 16;
  s.border = 1;
  t.rows.push_back(row("#start", s));
  s = {};
  s.text = rgb(0x0b0e14);
  s.background = rgb(0x5aa2ff);
  s.hover_background = rgb(0x6fb0ff);
  s.border_colour = rgb(0x5aa2ff);
  t.rows.push_back(row(".primary", s));
  s = {};
  s.text = rgb(0x66708a);
  s.background = rgb(0x2a3348);
  s.hover_background = rgb(0x2a3348);
  s.border_colour = rgb(0x2a3348);
  t.rows.push_back(row(".disabled", s));

  s = {};
  s.size = 18;
  s.text = rgb(0x8b93a7);
  s.background = rgb(0x141926);
  s.hover_background = rgb(0x1b2233);
  s.border = 1;
  s.border_colour = rgb(0x2f3d5c);
  s.padding_x = 13;
  s.padding_y = 13;
  s.margin_top = 12;
  t.rows.push_back(row("#again", s));

  s = {};
  s.size = 16;
  s.text = rgb(0x66708a);
  s.margin_top = 18;
  t.rows.push_back(row("#footer", s));

  // Small windows: tighter spacing and a smaller type scale.
  t.compact_width = 640;
  t.compact_height = 560;
  s = {};
  s.size = 22;
  t.compact_rows.push_back(row("#title", s));
  s = {};
  s.width = 22;
  s.min_height = 22;
  s.margin_right = 12;
  t.compact_rows.push_back(row(".mark", s));
  s = {};
  s.size = 16;
  s.padding_y = 10;
  t.compact_rows.push_back(row("#browse", s));
  t.compact_rows.push_back(row("#start", s));
  s = {};
  s.size = 16;
  s.padding_y = 8;
  s.margin_top = 8;
  t.compact_rows.push_back(row("#again", s));
  s = {};
  s.padding_x = 16;
  s.padding_y = 10;
  s.margin_top = 10;
  t.compact_rows.push_back(row("#panel", s));
  s = {};
  s.min_height = 32;
  s.padding_y = 3;
  t.compact_rows.push_back(row(".row", s));
  s = {};
  s.margin_top = 10;
  t.compact_rows.push_back(row("#chooser", s));
  t.compact_rows.push_back(row("#status", s));
  t.compact_rows.push_back(row("#footer", s));
  return t;
}

}  // namespace setup_ui::assets
