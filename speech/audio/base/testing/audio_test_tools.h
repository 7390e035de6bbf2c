// Helpers for tests and benchmarks of audio components checked against real tools and
// real decoders: a bounded run of a command-line tool (sox, soxi, flac), a temporary
// directory, and an in-process FLAC decoder over libFLAC that reports the stream
// header and samples. Free of any test framework, so benchmarks can use them too.
#ifndef SPEECH_AUDIO_BASE_TESTING_AUDIO_TEST_TOOLS_H_
#define SPEECH_AUDIO_BASE_TESTING_AUDIO_TEST_TOOLS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace speech {
namespace audio {
namespace test {

struct ToolResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when the tool did not exit normally.
  std::string output;  // stdout.
  std::string errors;  // stderr.
};

// Runs |argv| (argv[0] looked up in PATH) with stdin from /dev/null, waits at most
// |timeout_seconds| and kills the child by its pid when the time is up.
ToolResult RunTool(const std::vector<std::string>& argv, int timeout_seconds = 60);

// True when |tool| is found in PATH.
bool HaveTool(const std::string& tool);

// The tools of |tools| not found in PATH, joined by ", "; empty when all are there.
std::string MissingTools(const std::vector<std::string>& tools);

// True when the environment has CI=true: there a missing tool means a broken setup,
// and a test that needs it must fail rather than skip (a skip counts as a pass).
bool ToolsRequired();

// A fresh directory under the system temp dir, removed with its files on
// destruction. path() is empty when it could not be made.
class ScopedTestDir {
 public:
  ScopedTestDir();
  ScopedTestDir(const ScopedTestDir&) = delete;
  ScopedTestDir& operator=(const ScopedTestDir&) = delete;
  ~ScopedTestDir();

  const std::string& path() const { return path_; }
  std::string Append(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes);
bool WriteFileBytes(const std::string& path, const void* data, size_t size);

// |text| spoken by espeak-ng and converted by sox to |channels| interleaved signed
// 16-bit channels at |rate| (each tool bounded to 30 s); empty, with the reason in
// |*error|, when a tool fails.
std::vector<int16_t> SpokenPcm16(const std::string& text, int rate, int channels,
                                 std::string* error);

// Makes every channel after the first of |channels| interleaved samples differ from
// it (x / 3 + 7), so that a lost or swapped channel cannot pass a comparison.
void MakeChannelsDiffer(int channels, std::vector<int16_t>* samples);

// A FLAC stream decoded by libFLAC.
struct DecodedFlac {
  bool ok = false;        // The whole stream decoded without error.
  std::string error;      // Why not, when !ok.
  int channels = 0;
  int sample_rate = 0;
  int bits_per_sample = 0;
  uint64_t total_samples = 0;  // As the header says.
  uint64_t frames = 0;           // Decoded, per channel.
  std::vector<int32_t> samples;  // Interleaved, as decoded.
};

DecodedFlac DecodeFlac(const std::vector<uint8_t>& stream);
// As DecodeFlac over the |size| bytes at |data|, but keeps no samples (|samples| stays
// empty): for a caller that only needs how many frames the stream holds, without a
// buffer the size of the stream or a copy of it.
DecodedFlac CountFlacFrames(const void* data, size_t size);

}  // namespace test
}  // namespace audio
}  // namespace speech

#endif  // SPEECH_AUDIO_BASE_TESTING_AUDIO_TEST_TOOLS_H_
