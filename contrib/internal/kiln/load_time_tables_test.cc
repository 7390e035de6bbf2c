// The tables that later code only reads are built while libvocari_embedder.so loads,
// before a host can call any of its functions: the test loads the library, calls
// nothing, and looks at each table through the library's own symbol table (every
// symbol the library takes from the tree's archives is local, so dlsym cannot see
// them). Each table must be defined exactly once; a table built on first use must have
// been built already; a table the compiler lays out itself must sit in memory the
// loader made read-only.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The local and global symbols of the library file with their link-time addresses,
// by demangled name; a name defined twice keeps every address.
using SymbolTable = std::map<std::string, std::vector<uintptr_t>>;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// GCC and clang place the C++11 string ABI tag differently (clang also on a local
// static and on a function with internal linkage): names are compared without it.
std::string WithoutAbiTags(std::string name) {
  static const std::string kTag = "[abi:cxx11]";
  for (size_t at = name.find(kTag); at != std::string::npos; at = name.find(kTag, at)) {
    name.erase(at, kTag.size());
  }
  return name;
}

bool ReadAt(std::ifstream& file, uint64_t offset, uint64_t size, uint64_t file_size,
            std::string* out) {
  if (offset > file_size || size > file_size - offset) return false;
  out->resize(size);
  file.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(file.read(&(*out)[0], static_cast<std::streamsize>(size)));
}

// Only names that can be one of the tables are demangled: the scan covers hundreds of
// thousands of symbols.
bool MayBeTable(const char* name) {
  static const char* const kParts[] = {"_ZGVZ", "kTables", "kDays", "_default_instance_",
                                       "AtLoad", "AtStart", "9factories"};
  for (const char* part : kParts) {
    if (std::strstr(name, part)) return true;
  }
  return false;
}

// Reads the ELF symbol table of |path|. Empty, with a failure recorded, when the file
// is not an ELF file of this process's class or has no symbol table.
SymbolTable ReadSymbols(const std::string& path) {
  SymbolTable symbols;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path;
    return symbols;
  }
  const uint64_t file_size = static_cast<uint64_t>(file.tellg());
  std::string header;
  if (!ReadAt(file, 0, sizeof(ElfW(Ehdr)), file_size, &header)) {
    ADD_FAILURE() << "short ELF header";
    return symbols;
  }
  ElfW(Ehdr) ehdr;
  std::memcpy(&ehdr, header.data(), sizeof(ehdr));
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_shentsize != sizeof(ElfW(Shdr))) {
    ADD_FAILURE() << "not an ELF file of this class";
    return symbols;
  }
  std::string table;
  if (!ReadAt(file, ehdr.e_shoff, uint64_t{ehdr.e_shnum} * sizeof(ElfW(Shdr)), file_size,
              &table)) {
    ADD_FAILURE() << "section headers out of the file";
    return symbols;
  }
  std::vector<ElfW(Shdr)> sections(ehdr.e_shnum);
  std::memcpy(sections.data(), table.data(), table.size());
  for (const ElfW(Shdr)& section : sections) {
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
    std::string syms;
    std::string names;
    if (!ReadAt(file, section.sh_offset, section.sh_size, file_size, &syms) ||
        !ReadAt(file, sections[section.sh_link].sh_offset,
                sections[section.sh_link].sh_size, file_size, &names)) {
      ADD_FAILURE() << "symbol table out of the file";
      return symbols;
    }
    for (size_t at = 0; at + sizeof(ElfW(Sym)) <= syms.size(); at += sizeof(ElfW(Sym))) {
      ElfW(Sym) sym;
      std::memcpy(&sym, syms.data() + at, sizeof(sym));
      if (sym.st_shndx == SHN_UNDEF || ELF32_ST_TYPE(sym.st_info) != STT_OBJECT ||
          sym.st_name >= names.size())
        continue;
      const char* name = names.c_str() + sym.st_name;
      if (!MayBeTable(name)) continue;
      symbols[WithoutAbiTags(Demangle(name))].push_back(static_cast<uintptr_t>(sym.st_value));
    }
    return symbols;
  }
  ADD_FAILURE() << "no symbol table in " << path;
  return symbols;
}

// True when [address, address + size) lies in a mapping of this process that cannot
// be written.
bool IsReadOnly(uintptr_t address, size_t size) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> begin >> dash >> end >> perms;
    if (address >= begin && address + size <= end) return perms.size() > 1 && perms[1] == '-';
  }
  return false;
}

template <typename T>
T ReadWord(uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

// The element count of a std::vector of |element_size| elements at |address| (the
// standard library here lays a vector out as its begin, end and capacity pointers).
size_t VectorSize(uintptr_t address, size_t element_size) {
  const uintptr_t begin = ReadWord<uintptr_t>(address);
  const uintptr_t end = ReadWord<uintptr_t>(address + sizeof(uintptr_t));
  return (end - begin) / element_size;
}

class LoadTimeTablesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    symbols_ = new SymbolTable(ReadSymbols(EMBEDDER_LIBRARY));
    // Loaded and never called; it stays loaded for the rest of the process.
    handle_ = dlopen(EMBEDDER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(handle_, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    base_ = map->l_addr;
  }

  // The run-time address of |name|, which must be defined exactly once.
  static uintptr_t AddressOf(const std::string& name) {
    auto it = symbols_->find(WithoutAbiTags(name));
    if (it == symbols_->end()) {
      ADD_FAILURE() << "not in the library: " << name;
      return 0;
    }
    EXPECT_EQ(it->second.size(), 1u) << "defined more than once: " << name;
    return base_ + it->second.front();
  }

  static SymbolTable* symbols_;
  static void* handle_;
  static uintptr_t base_;
};

SymbolTable* LoadTimeTablesTest::symbols_ = nullptr;
void* LoadTimeTablesTest::handle_ = nullptr;
uintptr_t LoadTimeTablesTest::base_ = 0;

// Tables built on first use: loading the library has used each of them already.
TEST_F(LoadTimeTablesTest, TablesBuiltOnFirstUseAreBuiltByTheLoad) {
  const char* const kTables[] = {
      "vocari::GetRequestReasonTable[abi:cxx11]()::table",
      "vocari_client::GetCarriedOverParamKeys[abi:cxx11]()::keys",
      "vocari_client::GetConversationParamTypes[abi:cxx11]()::types",
      "vocari_client::(anonymous namespace)::TtsAllowedNames()::names",
      "vocari_client::(anonymous namespace)::RingInfoNames()::names",
      "lumo_audio_conch::(anonymous namespace)::ThresholdPolynomials()::kPolynomials",
  };
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    const uintptr_t guard = AddressOf(std::string("guard variable for ") + table);
    if (guard == 0) continue;
    // Bit 0 of the guard's first byte is its "done" flag on every ABI built here.
    EXPECT_EQ(ReadWord<uint8_t>(guard) & 1, 1);
  }
}

// Every layer kind's factory list exists once and holds its float and its 8-bit
// factory before anything has asked for a network.
TEST_F(LoadTimeTablesTest, EveryLayerKindHasItsTwoFactoriesAtLoad) {
  const char* const kKinds[] = {
      "LstmLayerConfig",      "ConvolutionLayerConfig",     "DnnLayerConfig",
      "DnnWithAuxInputLayerConfig", "EmbeddingLayerConfig", "SparseOutputDnnLayerConfig",
      "SvdfLayerConfig",      "RecurrentLayerConfig",
  };
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    const std::string list = std::string("tessel::NeuralNetworkLayerFactoryManager<tessel::") +
                             kind + ">::factories()::factories";
    const uintptr_t guard = AddressOf("guard variable for " + list);
    const uintptr_t factories = AddressOf(list);
    if (guard == 0 || factories == 0) continue;
    EXPECT_EQ(ReadWord<uint8_t>(guard) & 1, 1);
    EXPECT_EQ(VectorSize(factories, sizeof(void*)), 2u);
  }
}

// The six threshold polynomials of the echo canceller, with two to five coefficients.
TEST_F(LoadTimeTablesTest, EchoCancellerPolynomialsHaveTheirRows) {
  const uintptr_t at_start =
      AddressOf("lumo_audio_conch::(anonymous namespace)::kThresholdPolynomialsAtStart");
  if (at_start == 0) return;
  // A reference at namespace scope is stored as the address it refers to.
  const uintptr_t rows = ReadWord<uintptr_t>(at_start);
  ASSERT_NE(rows, 0u);
  ASSERT_EQ(VectorSize(rows, sizeof(std::vector<float>)), 6u);
  const uintptr_t first = ReadWord<uintptr_t>(rows);
  const size_t kCounts[] = {2, 3, 4, 4, 5, 5};
  for (size_t row = 0; row < 6; ++row)
    EXPECT_EQ(VectorSize(first + row * sizeof(std::vector<float>), sizeof(float)),
              kCounts[row])
        << "row " << row;
}

// Tables the compiler lays out: the loader relocates them and then write-protects
// them, so nothing can change them afterwards; their strings read as expected.
TEST_F(LoadTimeTablesTest, ConstantTablesAreReadOnlyAfterLoad) {
  const uintptr_t days = AddressOf(
      "vocari_client::operator<<(std::ostream&, vocari_client::TimeEvent const&)::kDays");
  if (days != 0) {
    EXPECT_TRUE(IsReadOnly(days, 7 * sizeof(char*)));
    const char* const kNames[] = {"Su", "M", "T", "W", "Th", "F", "Sa"};
    for (int day = 0; day < 7; ++day)
      EXPECT_STREQ(ReadWord<const char*>(days + day * sizeof(char*)), kNames[day]);
  }

  const uintptr_t packs = AddressOf(
      "vocari_client::(anonymous namespace)::TableFor(vocari_client::ResourceManager::"
      "ResourceKind)::kTables");
  if (packs != 0) {
    // Each row: metadata path, data path, pack kind number.
    struct Row {
      const char* metadata;
      const char* data;
      int kind_number;
    };
    const Row kRows[] = {
        {"vocari/resources/resource_pack_metadata", "vocari/resources/resource_data.pak", 0},
        {"vocari/resources/resource_hotword_metadata", "vocari/resources/resource_hotword.pak",
         8},
        {"vocari/resources/resource_tts_metadata", "vocari/resources/resource_tts.pak", 7},
    };
    EXPECT_TRUE(IsReadOnly(packs, sizeof(kRows)));
    for (size_t i = 0; i < 3; ++i) {
      const Row row = ReadWord<Row>(packs + i * sizeof(Row));
      EXPECT_STREQ(row.metadata, kRows[i].metadata);
      EXPECT_STREQ(row.data, kRows[i].data);
      EXPECT_EQ(row.kind_number, kRows[i].kind_number);
    }
  }
}

// The show-text message's default instance is laid out by the compiler and carries
// its virtual table once the loader has relocated it.
TEST_F(LoadTimeTablesTest, ShowTextDefaultInstanceExistsAtLoad) {
  const uintptr_t instance = AddressOf("vocari::api::client_op::_ShowTextArgs_default_instance_");
  if (instance == 0) return;
  EXPECT_NE(ReadWord<uintptr_t>(instance), 0u);
}

}  // namespace
