// Only the exported interface is visible: the probe library carries the
// whole bounds-checked library, and its dynamic symbol table must list
// exactly the exported functions. The ELF file is read directly, so the
// check runs on every target, emulated ones included.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> defined_dynamic_symbols(const std::vector<char> &file) {
    std::set<std::string> names;
    if (file.size() < sizeof(Ehdr)) return names;
    Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (eh.e_shoff == 0 || eh.e_shoff + size_t{eh.e_shnum} * sizeof(Shdr) > file.size()) return names;
    std::vector<Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Shdr));
    for (const Shdr &sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
        const Shdr &strtab = sections[sh.sh_link];
        for (size_t off = 0; off + sizeof(Sym) <= sh.sh_size; off += sizeof(Sym)) {
            Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
            const unsigned bind = sym.st_info >> 4;
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (sym.st_name >= strtab.sh_size) continue;
            names.insert(std::string(file.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

TEST(BoundscheckExports, OnlyTheInterfaceIsVisible) {
    std::ifstream in(BOUNDSCHECK_PROBE_PATH, std::ios::binary);
    ASSERT_TRUE(in) << BOUNDSCHECK_PROBE_PATH;
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), size_t{EI_NIDENT});
    std::set<std::string> names = file[EI_CLASS] == ELFCLASS64
                                      ? defined_dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
                                      : defined_dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
    // Linker and toolchain symbols (_init, __bss_start ...) and the probe's own
    // anchor are not ours to judge.
    std::erase_if(names, [](const std::string &n) { return n.empty() || n[0] == '_'; });
    names.erase("boundscheck_exports_probe_anchor");

    const std::set<std::string> expected = {
        "memcpy_s",      "memcpy_sOptAsm", "memcpy_sOptTc", "memset_s",  "memset_sOptAsm",
        "memset_sOptTc", "memmove_s",      "strcpy_s",      "strncpy_s", "strcpy_error",
        "strncpy_error", "sprintf_s",      "vsprintf_s",    "sscanf_s",  "vsscanf_s",
    };
    EXPECT_EQ(names, expected);
}

}  // namespace
