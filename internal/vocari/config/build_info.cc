/*
 * Supplies the library's build identity as fixed strings, and a printable banner that joins the
 * build number and variant with the build time and source revision.
 */
#include "internal/vocari/config/build_info.h"

namespace vocari_client {

const char* GetBuildNumber() {
  return "190283";
}

const char* GetBuildVariant() {
  return "release";
}

const char* GetBranchVersion() {
  return "1.37";
}

bool IsDeveloperBuild() {
  return false;
}

std::string GetBuildInfoBanner() {
  const std::string revision = GetSourceRevision();
  std::string banner = "\n=== LIBVOCARI.SO BUILD INFO ===\n";
  banner += "This library is an official build.\n";
  banner += std::string("  build time: ") + GetBuildTime() + "\n";
  // The first literal is made a std::string because two character pointers can't be joined with +.
  banner += std::string("  bsid: ") + GetBuildNumber() + "\n";
  banner += std::string("  build variant: ") + GetBuildVariant() + "\n";
  // One source tree holds every part of the library, so the four revisions agree.
  for (const char* part : {"shared", "internal", "third_party", "contrib"})
    banner += std::string("  ") + part + " rev: " + revision + "\n";
  banner += std::string(34, '=') + "\n";
  return banner;
}

}  // namespace vocari_client
