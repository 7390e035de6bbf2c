// Captures what a call writes to the standard error stream, where the hotword library
// reports bad input (the base layer's ScopedLogCapture sees only log lines). File
// descriptor 2 is pointed at a temporary file for the capture's lifetime. Not
// thread-safe: nothing else may write to stderr meanwhile. Free of any test framework.
#ifndef SPEECH_MICRO_DATA_TESTING_STDERR_CAPTURE_H_
#define SPEECH_MICRO_DATA_TESTING_STDERR_CAPTURE_H_

#include <string>
#include <utility>

namespace speech {
namespace micro {
namespace test {

class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Restores stderr if Finish() was not called.
  ~StderrCapture();

  // Restores stderr and returns what was written since construction.
  std::string Finish();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

// Runs |f| and returns what it wrote to stderr.
template <typename F>
std::string CaptureStderr(F&& f) {
  StderrCapture capture;
  std::forward<F>(f)();
  return capture.Finish();
}

}  // namespace test
}  // namespace micro
}  // namespace speech

#endif  // SPEECH_MICRO_DATA_TESTING_STDERR_CAPTURE_H_
