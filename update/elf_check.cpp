/*
 * Decides from a file's bytes alone whether it is a shared object for the running machine with the
 * required entry function. The checks run from the outside in: file type, ELF header, program
 * headers, section headers, then the dynamic symbols, each step using offsets from headers read
 * earlier. All reads go through one bounds-checked helper, and the first failed check ends the run
 * with its reason.
 */
#include "update/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

#if __SIZEOF_POINTER__ == 8
using Ehdr = Elf64_Ehdr;
using Shdr = Elf64_Shdr;
using Phdr = Elf64_Phdr;
using Sym = Elf64_Sym;
// Class, byte order and machine number are fixed at build time from the compiler's target, so a
// 32-bit build refuses 64-bit libraries and the reverse.
constexpr unsigned char kClass = ELFCLASS64;
inline unsigned char sym_type(unsigned char info) { return ELF64_ST_TYPE(info); }
inline unsigned char sym_bind(unsigned char info) { return ELF64_ST_BIND(info); }
inline unsigned char sym_vis(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
#else
using Ehdr = Elf32_Ehdr;
using Shdr = Elf32_Shdr;
using Phdr = Elf32_Phdr;
using Sym = Elf32_Sym;
constexpr unsigned char kClass = ELFCLASS32;
inline unsigned char sym_type(unsigned char info) { return ELF32_ST_TYPE(info); }
inline unsigned char sym_bind(unsigned char info) { return ELF32_ST_BIND(info); }
inline unsigned char sym_vis(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
#endif

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
#error "unknown machine: add its ELF machine number"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

constexpr const char* kEntry = "call_iotmain";

int refuse(char* why, int cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Returns 0 in every case, so a failed check can write its reason and leave with one return
// statement. A reason longer than the buffer is cut but still terminated.
int refuse(char* why, int cap, const char* fmt, ...) {
  if (why && cap > 0) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, static_cast<size_t>(cap), fmt, ap);
    va_end(ap);
  }
  return 0;
}

// Reads N bytes at OFF; false when they are not all inside the file.
bool read_at(int fd, uint64_t size, uint64_t off, void* out, uint64_t n) {
  // Written as a subtraction because OFF + N could wrap around with offsets taken from the file.
  // With SIZE 100 and OFF 90, an N of 20 exceeds the remaining 10 and is refused.
  if (off > size || n > size - off) return false;
  uint8_t* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    // pread may return fewer bytes than asked, hence the loop. A result of 0 means the file has
    // become shorter since its size was taken.
    if (r <= 0) return false;
    p += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

}  // namespace

int elf_library_check(const char* host_file, char* why, int cap) {
  if (why && cap > 0) why[0] = '\0';
  if (!host_file) return refuse(why, cap, "no file");
  int fd = ::open(host_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(why, cap, "cannot be opened");
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(why, cap, "not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);

  Ehdr eh;
  if (!read_at(fd, size, 0, &eh, sizeof eh)) return refuse(why, cap, "too short for an ELF header");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return refuse(why, cap, "not an ELF file");
  if (eh.e_ident[EI_CLASS] != kClass || eh.e_ident[EI_DATA] != kData ||
      eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_machine != kMachine)
    return refuse(why, cap, "ELF file for another machine (class %d, machine %d)",
                  eh.e_ident[EI_CLASS], eh.e_machine);
  if (eh.e_type != ET_DYN) return refuse(why, cap, "not a shared object (type %d)", eh.e_type);

  // Loadable segments inside the file.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0)
    return refuse(why, cap, "no program headers");
  bool loadable = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    if (!read_at(fd, size, eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph))
      return refuse(why, cap, "program headers outside the file");
    if (ph.p_type == PT_LOAD) {
      // Catches a partly copied library: its headers at the front may be intact while a segment's
      // data runs past the end of the file.
      if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)
        return refuse(why, cap, "segment %u outside the file (truncated?)", i);
      loadable = true;
    }
  }
  if (!loadable) return refuse(why, cap, "nothing to load");

  // The dynamic symbol table must define the entry as an exported function.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0)
    return refuse(why, cap, "no section headers");
  // e_shnum is a 16-bit field, so the file can't request more than 65535 headers here.
  std::vector<Shdr> sh(eh.e_shnum);
  if (!read_at(fd, size, eh.e_shoff, sh.data(), uint64_t(eh.e_shnum) * sizeof(Shdr)))
    return refuse(why, cap, "section headers outside the file");
  for (const Shdr& s : sh) {
    if (s.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of the section holding its names. It has to
    // be checked before it indexes the header array.
    if (s.sh_entsize != sizeof(Sym) || s.sh_link >= sh.size())
      return refuse(why, cap, "malformed dynamic symbol table");
    const Shdr& strs = sh[s.sh_link];
    if (strs.sh_offset > size || strs.sh_size > size - strs.sh_offset)
      return refuse(why, cap, "symbol names outside the file");
    uint64_t count = s.sh_size / sizeof(Sym);
    for (uint64_t k = 0; k < count; ++k) {
      Sym sym;
      if (!read_at(fd, size, s.sh_offset + k * sizeof sym, &sym, sizeof sym))
        return refuse(why, cap, "symbols outside the file");
      if (sym.st_name >= strs.sh_size) continue;
      // Holds 14 bytes, of which at most 13 are read: the 12 letters of the entry name and the
      // byte after them. A longer name such as call_iotmain2 therefore compares unequal, and the
      // last byte stays zero as terminator.
      char name[sizeof "call_iotmain" + 1] = {0};
      uint64_t left = strs.sh_size - sym.st_name;
      uint64_t take = left < sizeof name - 1 ? left : sizeof name - 1;
      if (!read_at(fd, size, strs.sh_offset + sym.st_name, name, take)) continue;
      if (std::strcmp(name, kEntry) != 0) continue;
      // An undefined symbol is one the library imports rather than provides. Local binding or
      // non-default visibility would hide the function from a lookup by name. The first symbol
      // with the entry's name settles the result either way.
      if (sym.st_shndx == SHN_UNDEF || sym_type(sym.st_info) != STT_FUNC ||
          (sym_bind(sym.st_info) != STB_GLOBAL && sym_bind(sym.st_info) != STB_WEAK) ||
          sym_vis(sym.st_other) != STV_DEFAULT)
        return refuse(why, cap, "%s is not an exported function", kEntry);
      return 1;
    }
    // Only the first dynamic symbol table is searched; the loop never goes on to another one.
    return refuse(why, cap, "does not export %s", kEntry);
  }
  return refuse(why, cap, "no dynamic symbol table");
}
