/*
 * Points file descriptor 2 at a temporary file and, in Finish(), points it back and reads that
 * file, so output that bypasses stdio is caught too.
 */
#include "speech/micro/data/testing/stderr_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace speech {
namespace micro {
namespace test {

StderrCapture::StderrCapture() {
  fflush(stderr);
  char path[] = "/tmp/stderr_capture_XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) return;
  // The open descriptor keeps the nameless file alive until Finish() closes it.
  unlink(path);
  saved_fd_ = dup(STDERR_FILENO);
  if (saved_fd_ < 0 || dup2(file_fd_, STDERR_FILENO) < 0) {
    if (saved_fd_ >= 0) close(saved_fd_);
    saved_fd_ = -1;
  }
}

StderrCapture::~StderrCapture() { Finish(); }

// A second call finds both descriptors at -1 and returns an empty string.
std::string StderrCapture::Finish() {
  std::string text;
  if (saved_fd_ >= 0) {
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
  }
  if (file_fd_ >= 0) {
    if (lseek(file_fd_, 0, SEEK_SET) == 0) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(file_fd_, chunk, sizeof(chunk))) > 0) text.append(chunk, n);
    }
    close(file_fd_);
    file_fd_ = -1;
  }
  return text;
}

}  // namespace test
}  // namespace micro
}  // namespace speech
