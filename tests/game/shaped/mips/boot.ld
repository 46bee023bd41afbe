/* The retail-shaped title's boot module: one text section from 0x80078C90, laid out by the
 * source's own address directives. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS { text PT_LOAD; }
SECTIONS
{
  . = 0x80078C90;
  .text : { KEEP(*(.text.start)) } :text
  _gp = 0;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.text) *(.data) *(.bss) }
}
