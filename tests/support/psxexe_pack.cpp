// Packs a linked little-endian MIPS ELF into a PS-X EXE: a 2,048-byte header followed by the
// loadable image padded to whole 2,048-byte sectors. Test toolchain only.
//
//   psxexe_pack <in.elf> <out.exe> [--stack <addr>] [--stack-size <bytes>]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds the EXE in memory from an ELF read whole into a byte vector, and opens the output only
// after the checks on the input have passed. One pass over the program headers finds the address
// range of the loaded bytes, which sizes the image, and a second copies the segments to their
// places in it. The symbol table then supplies the gp value and the bss range for the header. The
// ELF structs are filled by copying raw file bytes, so their fields must keep the file's order and
// widths, and the host must be little-endian.
struct Elf32Header {
  unsigned char ident[16];
  uint16_t type, machine;
  uint32_t version, entry, phoff, shoff, flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf32Phdr {
  uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Elf32Shdr {
  uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Elf32Sym {
  uint32_t name, value, size;
  unsigned char info, other;
  uint16_t shndx;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "psxexe_pack: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T at(const std::vector<unsigned char>& file, size_t offset) {
  if (offset + sizeof(T) > file.size()) fail("the ELF file is truncated");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Scans the symbol tables and stops at the first entry whose name matches. When none does, value
// stays as the caller set it, which is why a missing _gp goes into the header as 0.
bool findSymbol(const std::vector<unsigned char>& file, const Elf32Header& eh, const char* want,
                uint32_t& value) {
  for (unsigned i = 0; i < eh.shnum; ++i) {
    auto sh = at<Elf32Shdr>(file, eh.shoff + size_t(i) * eh.shentsize);
    if (sh.type != 2) continue;  // SHT_SYMTAB
    auto strtab = at<Elf32Shdr>(file, eh.shoff + size_t(sh.link) * eh.shentsize);
    for (uint32_t off = 0; off + sizeof(Elf32Sym) <= sh.size; off += sizeof(Elf32Sym)) {
      auto sym = at<Elf32Sym>(file, sh.offset + off);
      size_t name = strtab.offset + sym.name;
      if (name >= file.size()) continue;
      const char* s = reinterpret_cast<const char*>(file.data() + name);
      // Names carry no length of their own, so the bytes left in the file bound the compare.
      if (std::strncmp(s, want, file.size() - name) == 0) {
        value = sym.value;
        return true;
      }
    }
  }
  return false;
}

// Lowest byte first: 0x801FFF00 is stored as 00 FF 1F 80.
void put32(std::vector<unsigned char>& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: psxexe_pack <in.elf> <out.exe> [--stack <addr>] [--stack-size <n>]");
  uint32_t stack = 0x801FFF00, stackSize = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    uint32_t v = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    if (opt == "--stack") stack = v;
    else if (opt == "--stack-size") stackSize = v;
    else fail("unknown option " + opt);
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) fail(std::string("cannot open ") + argv[1]);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
  auto eh = at<Elf32Header>(file, 0);
  if (std::memcmp(eh.ident, "\x7f" "ELF\x01\x01", 6) != 0 || eh.machine != 8)
    fail("not a little-endian 32-bit MIPS ELF file");

  uint32_t lo = UINT32_MAX, hi = 0;
  for (unsigned i = 0; i < eh.phnum; ++i) {
    auto ph = at<Elf32Phdr>(file, eh.phoff + size_t(i) * eh.phentsize);
    if (ph.type != 1 || ph.filesz == 0) continue;  // PT_LOAD with file contents
    lo = std::min(lo, ph.vaddr);
    // The file size is used rather than the memory size, so a zero-filled tail does not lengthen
    // the image.
    hi = std::max(hi, ph.vaddr + ph.filesz);
  }
  if (lo == UINT32_MAX) fail("the ELF file has nothing to load");
  // Rounds up to a whole sector: 2,049 bytes become 4,096, while 2,048 stay as they are.
  uint32_t textSize = (hi - lo + 2047) & ~2047u;
  // Starting from zeros covers both the gaps between segments and the padding after the last one.
  std::vector<unsigned char> out(2048 + textSize, 0);
  for (unsigned i = 0; i < eh.phnum; ++i) {
    auto ph = at<Elf32Phdr>(file, eh.phoff + size_t(i) * eh.phentsize);
    if (ph.type != 1 || ph.filesz == 0) continue;
    if (size_t(ph.offset) + ph.filesz > file.size()) fail("a segment lies past the end of the file");
    std::memcpy(out.data() + 2048 + (ph.vaddr - lo), file.data() + ph.offset, ph.filesz);
  }
  uint32_t gp = 0, bssStart = 0, bssEnd = 0;
  findSymbol(file, eh, "_gp", gp);
  bool hasBss = findSymbol(file, eh, "__bss_start", bssStart) && findSymbol(file, eh, "_end", bssEnd);

  std::memcpy(out.data(), "PS-X EXE", 8);
  put32(out, 0x10, eh.entry);
  put32(out, 0x14, gp);
  put32(out, 0x18, lo);
  put32(out, 0x1C, textSize);
  // The comparison also keeps the unsigned subtraction below from wrapping.
  if (hasBss && bssEnd > bssStart) {
    put32(out, 0x28, bssStart);
    put32(out, 0x2C, bssEnd - bssStart);
  }
  put32(out, 0x30, stack);
  put32(out, 0x34, stackSize);

  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!o) fail(std::string("cannot write ") + argv[2]);
  return 0;
}
