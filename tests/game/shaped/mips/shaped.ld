/* The retail-shaped title's resident executable: one text section from 0x80010000, laid out by
 * the source's own address directives. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS { text PT_LOAD; }
SECTIONS
{
  . = 0x80010000;
  .text : { KEEP(*(.text.start)) } :text
  _gp = 0x80067FF0;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.text) *(.data) *(.bss) }
}
