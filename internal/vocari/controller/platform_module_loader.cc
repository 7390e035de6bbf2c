/*
 * Turns the override search path and a provider name into a live provider. Each Create*Provider
 * method goes through Create, which has LocateModule walk the directories and TryLoad open one
 * candidate file, then asks the resulting entry for the provider. CreatePlatformFromModules drives
 * a loader through the six kinds in a fixed order and stores the results in a LoadedPlatformApi,
 * whose pointer is given to each provider as it is made. That order matters, because a provider
 * can look up those already stored while it is being created.
 */
#include "internal/vocari/controller/platform_module_loader.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/native_library.h"
#include "base/strings/string_split.h"
#include "contrib/internal/kiln/platform_cstructs.h"
#include "internal/vocari/config/config_string.h"

namespace vocari_client {
namespace {

constexpr char kPlatformLibrary[] = "libvocari_platform.so";
constexpr char kEntryFunction[] = "NewLibvocariPlatformEntrypoint";

// The search directories choose which code is loaded, so a process running with
// raised privileges ignores them, as the dynamic loader ignores its own variables.
std::string ReadOverridePath() {
  // Null stands both for an unset variable and for a process with raised privileges, so both end
  // as an empty path and leave just the default search.
  const char* value = secure_getenv("VOCARI_OVERRIDE_LD_PATH");
  return value ? value : "";
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop goes on
// from where it stopped; end of file (0) before the last byte counts as failure, as does an error.
bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The dynamic loader maps a file's loadable segments as its headers describe them;
// a file cut short after intact headers then faults while it is mapped, which
// would end the host process. Such a file is refused here. Anything that is not an
// ELF object of this machine's class is left to the dynamic loader, which rejects it
// with its own text.
bool SegmentsWithinFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that can't be opened passes the check, so that the load attempt that follows fails and
  // supplies the error text.
  if (fd < 0) return true;
  struct stat info;
  ElfW(Ehdr) header;
  bool ok = true;
  // The tests run left to right: the header is looked at after it was read in full. A file shorter
  // than the header leaves ok true and goes on to the dynamic loader.
  if (fstat(fd, &info) == 0 && ReadAt(fd, 0, &header, sizeof(header)) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      header.e_phentsize == sizeof(ElfW(Phdr))) {
    const uint64_t file_size = static_cast<uint64_t>(info.st_size);
    // Summed in 64 bits, so 32-bit header fields can't wrap. With a table at 64 and 10 entries of
    // 56 bytes the end is 64 + 560 = 624.
    const uint64_t table_end =
        static_cast<uint64_t>(header.e_phoff) +
        static_cast<uint64_t>(header.e_phnum) * sizeof(ElfW(Phdr));
    // The offset is tested by itself first, since a huge 64-bit e_phoff could wrap table_end to a
    // small number that would pass the second test.
    if (header.e_phoff > file_size || table_end > file_size) {
      ok = false;
    } else {
      for (uint64_t i = 0; ok && i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!ReadAt(fd, header.e_phoff + i * sizeof(ElfW(Phdr)), &segment, sizeof(segment))) {
          ok = false;
          break;
        }
        // Segments of other types usually describe parts of the loadable ones, so these are the
        // ranges that matter for mapping.
        if (segment.p_type != PT_LOAD) continue;
        const uint64_t offset = segment.p_offset;
        // The size in the file, not p_memsz: memory past p_filesz is zero-filled and needs no
        // bytes in the file.
        const uint64_t size = segment.p_filesz;
        // Written as a subtraction because offset + size could overflow; the first test keeps the
        // subtraction from going below zero. In a 4096-byte file, offset 4000 with size 96 passes
        // and size 97 is refused.
        if (offset > file_size || size > file_size - offset) ok = false;
      }
    }
  }
  close(fd);
  if (!ok) *error = "the file ends before the segments its header describes";
  return ok;
}

}  // namespace

PlatformModuleLoader::PlatformModuleLoader(void* context)
    : ld_path_(ReadOverridePath()), context_(context) {}

PlatformModuleLoader::~PlatformModuleLoader() = default;

// For "auth" with the path "/a:/b" the order is /a/libvocari_auth.so, /a/libvocari_platform.so,
// the same two in /b, then both bare names. The directory outranks the name: a shared module in /a
// wins over an auth module in /b. |path| is written on success alone.
std::unique_ptr<vocari::PlatformEntrypoint> PlatformModuleLoader::LocateModule(
    const std::string& provider_name, std::string* path) {
  const std::string lib_name = "libvocari_" + provider_name + ".so";
  std::vector<std::string> directories =
      base::SplitString(ld_path_, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  // Empty pieces were dropped by the split, so the empty string occurs once, at the end, and can
  // serve TryLoad as the mark for the default search.
  directories.emplace_back();  // The dynamic loader's own search.
  for (const std::string& directory : directories) {
    std::unique_ptr<vocari::PlatformEntrypoint> entry = TryLoad(directory, lib_name, path);
    if (!entry) entry = TryLoad(directory, kPlatformLibrary, path);
    if (entry) return entry;
  }
  LOG(INFO) << "Unable to load platform entrypoint for '" << provider_name << "' in '"
            << ld_path_ << "' or default search path.";
  return nullptr;
}

std::unique_ptr<vocari::PlatformEntrypoint> PlatformModuleLoader::TryLoad(
    const std::string& directory, const std::string& lib_name, std::string* path) {
  CHECK(!lib_name.empty());
  std::string lib_path_text = lib_name;
  if (!directory.empty()) {
    const base::FilePath lib_path = base::FilePath(directory).Append(lib_name);
    lib_path_text = lib_path.value();
    // Tested before existence, so a relative directory is reported for each file name tried in it,
    // even if no such directory exists.
    if (!lib_path.IsAbsolute()) {
      LOG(ERROR) << "Check failed: lib_path.IsAbsolute(). Dynamic loading paths must be "
                    "absolute: '"
                 << lib_path_text << "'";
      return nullptr;
    }
    // A missing file is the normal case while searching, hence no log line.
    if (!base::PathExists(lib_path)) return nullptr;
  }
  std::string error;
  base::NativeLibrary lib_handle = nullptr;
  // The default search has no known file path to inspect, so the segment check is skipped there.
  // When the check refuses a file, the handle stays null and its text reaches the same log line as
  // a failed load.
  if (directory.empty() || SegmentsWithinFile(lib_path_text, &error))
    lib_handle = base::LoadNativeLibrary(base::FilePath(lib_path_text), &error);
  if (!lib_handle) {
    if (!directory.empty()) {
      LOG(ERROR) << "Check failed: lib_handle. Error loading '" << lib_name << "': " << error;
    }
    return nullptr;
  }
  auto entry_function = reinterpret_cast<NewLibvocariPlatformEntrypointFunction>(
      base::GetFunctionPointerFromNativeLibrary(lib_handle, kEntryFunction));
  if (!entry_function) {
    LOG(ERROR) << kEntryFunction << " is not provided by '" << lib_path_text << "'";
    // Nothing from the module is in use yet on this path or on the null-entry path below, so the
    // handle can be closed.
    base::UnloadNativeLibrary(lib_handle);
    return nullptr;
  }
  PlatformEntrypointCStruct* entry = entry_function(context_);
  if (!entry) {
    LOG(ERROR) << kEntryFunction << " returned null in '" << lib_path_text << "'";
    base::UnloadNativeLibrary(lib_handle);
    return nullptr;
  }
  // The handle stays open: the providers' code lives in the module.
  *path = lib_path_text;
  return std::make_unique<vocari::PlatformEntrypointWrapper>(entry);
}

// The entry lives just for this call and is destroyed on return, so a provider has to work without
// it. A null provider is returned as it is, with no further search.
template <typename Provider>
std::unique_ptr<Provider> PlatformModuleLoader::Create(
    const char* provider_name, const char* kind,
    std::unique_ptr<Provider> (vocari::PlatformEntrypoint::*create)(const std::string&,
                                                                    vocari::PlatformApi*),
    const std::string& config, vocari::PlatformApi* platform) {
  std::string path;
  std::unique_ptr<vocari::PlatformEntrypoint> entry = LocateModule(provider_name, &path);
  if (!entry) return nullptr;
  // The member pointer is virtual and is applied to the located entry, so it runs the module's
  // version; applied to this loader it would call back into Create without end.
  std::unique_ptr<Provider> provider = (entry.get()->*create)(config, platform);
  if (provider) LOG(INFO) << "Loaded " << kind << " from '" << path << "'";
  return provider;
}

// Here and in the methods below, the first string becomes part of the library's file name, while
// the second appears just in the log.
std::unique_ptr<vocari::AuthProvider> PlatformModuleLoader::CreateAuthProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("auth", "AuthProvider", &vocari::PlatformEntrypoint::CreateAuthProvider, config,
                platform);
}

std::unique_ptr<vocari::AudioInputProvider> PlatformModuleLoader::CreateAudioInputProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("audio_input", "AudioInputProvider",
                &vocari::PlatformEntrypoint::CreateAudioInputProvider, config, platform);
}

std::unique_ptr<vocari::AudioOutputProvider> PlatformModuleLoader::CreateAudioOutputProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("audio_output", "AudioOutputProvider",
                &vocari::PlatformEntrypoint::CreateAudioOutputProvider, config, platform);
}

std::unique_ptr<vocari::FileProvider> PlatformModuleLoader::CreateFileProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("file", "FileProvider", &vocari::PlatformEntrypoint::CreateFileProvider, config,
                platform);
}

std::unique_ptr<vocari::NetworkProvider> PlatformModuleLoader::CreateNetworkProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("network", "NetworkProvider", &vocari::PlatformEntrypoint::CreateNetworkProvider,
                config, platform);
}

std::unique_ptr<vocari::SystemProvider> PlatformModuleLoader::CreateSystemProvider(
    const std::string& config, vocari::PlatformApi* platform) {
  return Create("system", "SystemProvider", &vocari::PlatformEntrypoint::CreateSystemProvider,
                config, platform);
}

// ---- LoadedPlatformApi ------------------------------------------------------------

LoadedPlatformApi::LoadedPlatformApi() = default;

// The order equals the reverse of the members' declaration, spelled out so that it holds if they
// are rearranged. During the resets the getters still work and return null for what is already
// gone: the auth provider, deleted last, no longer finds the file provider. Resetting a provider
// that was never made does nothing.
LoadedPlatformApi::~LoadedPlatformApi() {
  system_provider_.reset();
  network_provider_.reset();
  file_provider_.reset();
  audio_output_provider_.reset();
  audio_input_provider_.reset();
  auth_provider_.reset();
}

// The getters lend pointers that the platform keeps owning; they are null while the platform is
// still being built up to that provider.
vocari::AudioInputProvider* LoadedPlatformApi::GetAudioInputProvider() {
  return audio_input_provider_.get();
}
vocari::AudioOutputProvider* LoadedPlatformApi::GetAudioOutputProvider() {
  return audio_output_provider_.get();
}
vocari::AuthProvider* LoadedPlatformApi::GetAuthProvider() { return auth_provider_.get(); }
vocari::FileProvider* LoadedPlatformApi::GetFileProvider() { return file_provider_.get(); }
vocari::NetworkProvider* LoadedPlatformApi::GetNetworkProvider() {
  return network_provider_.get();
}
vocari::SystemProvider* LoadedPlatformApi::GetSystemProvider() { return system_provider_.get(); }

std::unique_ptr<vocari::PlatformApi> CreatePlatformFromModules(const UserConfig& user_config,
                                                               vocari::PlatformEntrypoint* loader) {
  auto platform = std::make_unique<LoadedPlatformApi>();
  // Providers receive this pointer during creation. Returning the unique_ptr moves ownership but
  // not the object, so the pointer holds until the platform is deleted.
  LoadedPlatformApi* const p = platform.get();
  // Each provider may reach the ones made before it (the auth provider keeps its keys
  // through the file provider).
  const auto missing = [](const char* condition) {
    LOG(ERROR) << "Check failed: " << condition;
    return nullptr;
  };
  // Each result is stored before the next create call, which is what makes it visible through the
  // getters to later providers.
  p->file_provider_ = loader->CreateFileProvider(user_config.GetPlatformConfig("file"), p);
  if (!p->file_provider_) return missing("platform->file_provider_");
  p->auth_provider_ = loader->CreateAuthProvider(user_config.GetPlatformConfig("auth"), p);
  if (!p->auth_provider_) return missing("platform->auth_provider_");
  p->audio_input_provider_ =
      loader->CreateAudioInputProvider(user_config.GetPlatformConfig("audio_input"), p);
  if (!p->audio_input_provider_) return missing("platform->audio_input_provider_");
  p->audio_output_provider_ =
      loader->CreateAudioOutputProvider(user_config.GetPlatformConfig("audio_output"), p);
  if (!p->audio_output_provider_) return missing("platform->audio_output_provider_");
  p->network_provider_ =
      loader->CreateNetworkProvider(user_config.GetPlatformConfig("network"), p);
  if (!p->network_provider_) return missing("platform->network_provider_");
  p->system_provider_ = loader->CreateSystemProvider(user_config.GetPlatformConfig("system"), p);
  if (!p->system_provider_) return missing("platform->system_provider_");
  return platform;
}

}  // namespace vocari_client
