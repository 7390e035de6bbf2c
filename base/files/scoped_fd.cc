#include "base/files/scoped_fd.h"

#include <errno.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/posix/eintr_wrapper.h"

namespace base {

void ScopedFD::reset(int fd) {
  CHECK(fd < 0 || fd != fd_) << "Resetting a ScopedFD to the descriptor it holds";
  const int old = fd_;
  fd_ = fd;
  if (old >= 0) {
    // EBADF means the descriptor was closed behind our back, which breaks ownership
    // and may close someone else's file later; say so loudly in debug builds.
    if (IGNORE_EINTR(close(old)) != 0 && errno == EBADF) {
      DLOG(FATAL) << "ScopedFD closed a descriptor that was not open: " << old;
    }
  }
}

}  // namespace base
