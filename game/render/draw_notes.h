#pragma once
// Overrides of the game's draw routines that note what is about to be drawn and then run the
// game's own routine, and overrides of its allocation and initialisation routines that run the
// game's routine and then begin a new generation of each component it created.

class Core;

namespace jostleton::render {

void modelDraw(Core* core);
void rootTransform(Core* core);
void textComponentDraw(Core* core);
void panelComponentDraw(Core* core);
void quadComponentDraw(Core* core);
void deriveView(Core* core);
void textureScroll(Core* core);

void entityComponentAlloc(Core* core);
void listComponentAlloc(Core* core);
void bufferComponentInit(Core* core);
void placedComponentAlloc(Core* core);
void placedComponentInit(Core* core);
void animationNodeType0(Core* core);
void animationNodeType3(Core* core);
void animationNodeType5(Core* core);
void bootStaticComponentInit(Core* core);

}  // namespace jostleton::render
