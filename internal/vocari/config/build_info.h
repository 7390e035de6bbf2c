// The library's build information: fixed release constants, and the build time and
// source revision that the build stamps into one small generated source (so a new
// revision recompiles only that file). Any thread.
#ifndef INTERNAL_VOCARI_CONFIG_BUILD_INFO_H_
#define INTERNAL_VOCARI_CONFIG_BUILD_INFO_H_

#include <string>

namespace vocari_client {

// "190283", the number the C interface also reports as the library version.
const char* GetBuildNumber();
// "release".
const char* GetBuildVariant();
// "1.37".
const char* GetBranchVersion();
bool IsDeveloperBuild();

// "YYYY-MM-DD HH:MM" (UTC), from SOURCE_DATE_EPOCH when the build sets it.
const char* GetBuildTime();
// Ten lower-case hex digits of the source revision; zeros outside a git tree.
const char* GetSourceRevision();

// The banner the manager logs when it is created.
std::string GetBuildInfoBanner();

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_BUILD_INFO_H_
