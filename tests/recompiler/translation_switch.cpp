// Linked into the test programs registered a second time: every machine they create runs in the
// interpreter.
#include "recompiler/translate.h"

namespace {

const bool kInterpretOnly = [] {
  dynarec_translation_enabled = false;
  return true;
}();

}  // namespace
