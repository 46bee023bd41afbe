#pragma once
// Where the recompiler's informational lines go (one line each, without its line feed); without a
// sink they are printed to standard output. Set once, before the first machine is made.

using dynarec_message_sink = void (*)(const char* line);
void dynarec_set_info_sink(dynarec_message_sink sink);
