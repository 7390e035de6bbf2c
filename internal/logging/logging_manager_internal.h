// Process-wide state shared by the two source files of the logging manager. Not for
// use outside internal/logging.
#ifndef INTERNAL_LOGGING_LOGGING_MANAGER_INTERNAL_H_
#define INTERNAL_LOGGING_LOGGING_MANAGER_INTERNAL_H_

namespace vocari_client {
namespace logging_internal {

// Set the first time a vmodule setting is installed; never cleared. Only the
// construction thread touches it.
extern bool g_vmodule_installed;

}  // namespace logging_internal
}  // namespace vocari_client

#endif  // INTERNAL_LOGGING_LOGGING_MANAGER_INTERNAL_H_
