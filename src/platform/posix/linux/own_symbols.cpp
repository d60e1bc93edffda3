#include "platform/posix/linux/only.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/posix/own_symbols.h"

namespace fdi::platform::posix {
namespace {

struct Function {
  std::uintptr_t start;  // as linked, before the load offset
  std::uintptr_t size;
  std::size_t name;  // offset in OwnSymbols::names
};

struct OwnSymbols {
  std::uintptr_t load_offset = 0;
  // The executable's loaded segments, as linked: a library's address never
  // falls inside them.
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  std::vector<Function> functions;  // by start
  std::string names;                // each name followed by a NUL
};

// The first object the loader lists is the program itself, in a static
// program as in a dynamic one.
int note_program(dl_phdr_info* info, size_t, void* data) {
  auto* symbols = static_cast<OwnSymbols*>(data);
  symbols->load_offset = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    symbols->low = std::min<std::uintptr_t>(symbols->low, segment.p_vaddr);
    symbols->high = std::max<std::uintptr_t>(symbols->high, segment.p_vaddr + segment.p_memsz);
  }
  return 1;
}

// Whether [offset, offset + count * size) lies inside a file of `length` bytes.
bool fits(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t length) {
  return offset <= length && count <= (length - offset) / size;
}

// The functions of the symbol table in `file`, an ELF image of the native
// class; every offset it holds is checked against its length.
void read_functions(std::string_view file, OwnSymbols& symbols) {
  ElfW(Ehdr) header;
  if (file.size() < sizeof header) return;
  std::memcpy(&header, file.data(), sizeof header);
  constexpr unsigned char native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != native_class ||
      header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !fits(header.e_shoff, header.e_shnum, sizeof(ElfW(Shdr)), file.size())) {
    return;
  }
  const auto section = [&](std::size_t i) {
    ElfW(Shdr) s;
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const ElfW(Shdr) table = section(i);
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) ||
        table.sh_link >= header.e_shnum) {
      continue;
    }
    const ElfW(Shdr) strings = section(table.sh_link);
    const std::size_t count = table.sh_size / sizeof(ElfW(Sym));
    if (!fits(table.sh_offset, count, sizeof(ElfW(Sym)), file.size()) ||
        !fits(strings.sh_offset, strings.sh_size, 1, file.size())) {
      continue;
    }
    const std::string_view names = file.substr(strings.sh_offset, strings.sh_size);
    for (std::size_t k = 0; k < count; ++k) {
      ElfW(Sym) symbol;
      std::memcpy(&symbol, file.data() + table.sh_offset + k * sizeof symbol, sizeof symbol);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
          symbol.st_shndx == SHN_UNDEF || symbol.st_name >= names.size()) {
        continue;
      }
      const std::string_view rest = names.substr(symbol.st_name);
      const std::size_t end = rest.find('\0');
      if (end == std::string_view::npos || end == 0) continue;
      symbols.functions.push_back({symbol.st_value, symbol.st_size, symbols.names.size()});
      symbols.names.append(rest.substr(0, end + 1));
    }
  }
  std::sort(symbols.functions.begin(), symbols.functions.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
}

// The program's functions, from the file the kernel started it from.
OwnSymbols* load() {
  auto* symbols = new OwnSymbols;
  dl_iterate_phdr(note_program, symbols);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return symbols;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return symbols;
  read_functions(std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)),
                 *symbols);
  munmap(map, static_cast<std::size_t>(st.st_size));
  return symbols;
}

}  // namespace

std::optional<std::string> own_function_name(const void* address) {
  // Kept to the end: a thread may name its frames while the program exits.
  static const OwnSymbols* const symbols = load();
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address) - symbols->load_offset;
  if (at < symbols->low || at >= symbols->high) return std::nullopt;
  const auto after = std::upper_bound(
      symbols->functions.begin(), symbols->functions.end(), at,
      [](std::uintptr_t a, const Function& f) { return a < f.start; });
  if (after == symbols->functions.begin()) return std::nullopt;
  const Function& function = *std::prev(after);
  if (at - function.start >= function.size) return std::nullopt;
  return std::string(symbols->names.c_str() + function.name);
}

}  // namespace fdi::platform::posix
