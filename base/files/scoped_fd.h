// Owns a POSIX file descriptor and closes it when destroyed or reset. Move-only; use
// on one thread at a time.
#ifndef BASE_FILES_SCOPED_FD_H_
#define BASE_FILES_SCOPED_FD_H_

namespace base {

class ScopedFD {
 public:
  ScopedFD() = default;
  explicit ScopedFD(int fd) : fd_(fd) {}
  ScopedFD(ScopedFD&& other) noexcept : fd_(other.release()) {}
  ScopedFD& operator=(ScopedFD&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  ~ScopedFD() { reset(); }

  int get() const { return fd_; }
  bool is_valid() const { return fd_ >= 0; }
  explicit operator bool() const { return is_valid(); }

  // Closes the held descriptor (if any) and takes |fd|. Resetting to the descriptor
  // already held is a programming error: it would be closed and then used.
  void reset(int fd = -1);
  // Gives up ownership without closing; returns the descriptor.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // BASE_FILES_SCOPED_FD_H_
