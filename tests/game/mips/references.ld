/* The C references load high in RAM, each at its own fixed address, away from the game routines
 * they stand in for: the test jumps to them from those routines' addresses. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
  .text 0x80180000 : { KEEP(*(.text.start)) }
  .ref_memcard 0x80180100 : { KEEP(*(.text.ref_memcard)) }
  .ref_object 0x80181000 : { KEEP(*(.text.ref_object)) }
  .ref_channels 0x80183000 : { KEEP(*(.text.ref_channels)) }
  .ref_contact 0x80185000 : { KEEP(*(.text.ref_contact)) }
  .rest 0x80188000 : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) *(.sdata .sdata.*) *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
