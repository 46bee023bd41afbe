/* The references at the addresses of the routines they stand for. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
  . = 0x80010000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) *(.sdata .sdata.*) *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) }
  _gp = 0;
  .at_800110A8 0x800110A8 : { KEEP(*(.at_800110A8)) }
  .at_80011B74 0x80011B74 : { KEEP(*(.at_80011B74)) }
  .at_80011BC0 0x80011BC0 : { KEEP(*(.at_80011BC0)) }
  .at_8002EDD0 0x8002EDD0 : { KEEP(*(.at_8002EDD0)) }
  .at_80030220 0x80030220 : { KEEP(*(.at_80030220)) }
  .at_8003165C 0x8003165C : { KEEP(*(.at_8003165C)) }
  .at_8003194C 0x8003194C : { KEEP(*(.at_8003194C)) }
  .at_80040000 0x80040000 : { KEEP(*(.at_80040000)) }
  .at_80050000 0x80050000 : { KEEP(*(.at_80050000)) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
