#pragma once
// The MDEC core: the console's macroblock decoder. The guest writes a command word and its
// run-length codes to the data port (or DMA channel 0) and reads packed pixels back from the same
// port (or DMA channel 1). Every Game owns one state record; the entry points below work on the
// one state bound with MDEC_BindState, so only one machine's decoder runs at a time.
//
// Ports: 0x1F801820 data (write: command and parameters; read: output FIFO), 0x1F801824 control
// (write: bit 31 reset, bit 30 DMA-in enable, bit 29 DMA-out enable; read: status word).

#include <cstdint>

struct StateBuffer;

extern "C" {

struct MDEC_State;

// A new zeroed state (C allocator) and its release.
MDEC_State* MDEC_NewState(void);
void MDEC_FreeState(MDEC_State* state);
// Makes a state current (null binds the built-in fallback state); returns the state now bound.
MDEC_State* MDEC_BindState(MDEC_State* state);
// Clears the current state except the words held in its two FIFOs.
void MDEC_Power(void);

void MDEC_Write(uint32_t timestamp, uint32_t address, uint32_t value);
uint32_t MDEC_Read(uint32_t timestamp, uint32_t address);

// DMA channel 0: the input request and one word in.
bool MDEC_DMACanWrite(void);
void MDEC_DMAWrite(uint32_t value);
// DMA channel 1: the output request and one word out; *offset is the word's placement offset.
bool MDEC_DMACanRead(void);
// DMA channel 1's request for a block of `words`: output requests are on and the output FIFO holds
// the block (a full FIFO for a block larger than it). MDEC_DMACanRead is the request for 32.
bool MDEC_DMACanReadWords(uint32_t words);
uint32_t MDEC_DMARead(uint32_t* offset);

// Advances the command state machine by a number of clocks.
void MDEC_Run(int32_t clocks);

// Saves or loads the "MDEC" section; 1 on success. A refused load leaves the core untouched.
int MDEC_StateAction(StateBuffer* sm, int load, int data_only);

}  // extern "C"
