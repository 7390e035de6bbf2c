/*
 * Supports audio tests by running external tools, producing speech samples, reading and writing
 * files, and decoding FLAC. SpokenPcm16 chains two RunTool calls through files in a ScopedTestDir
 * and loads the result with ReadFileBytes. The FLAC part feeds a byte range in memory to libFLAC,
 * whose callbacks share one DecodeState and fill the DecodedFlac that Decode returns.
 */
#include "speech/audio/base/testing/audio_test_tools.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program; RunTool passes it on so that the tool inherits the
// environment.
extern char** environ;

namespace speech {
namespace audio {
namespace test {

// Spawns the tool, drains both its output streams until they close or the deadline passes, then
// reaps it. |started| stays unset when the pipes or the spawn fail. |exit_code| is written only
// after a normal exit within the time limit, so a tool ended by a signal leaves it at its default.
ToolResult RunTool(const std::vector<std::string>& argv, int timeout_seconds) {
  ToolResult result;
  if (argv.empty()) return result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the raw pipe descriptors out of the tool. The copies made by dup2 as 1 and
  // 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads standard input sees end of file at once instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  // The pointers refer to strings owned by |argv|, which outlives the spawn call. The list must
  // end with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_error =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends; otherwise read would never report end of file and every
  // run would last until the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  result.started = true;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // Both pipes are watched together, because a tool that fills one while only the other is being
  // read would block.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open_fds = 2;
  char chunk[4096];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // Interrupted or timed out: the loop head decides.
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read below runs, returns 0 and closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // The tool closed this stream.
        close(fds[i].fd);
        // poll ignores negative descriptors, so the slot can stay in the array while the other
        // stream goes on.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      sinks[i]->append(chunk, static_cast<size_t>(n));
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // The kill must precede waitpid, which would otherwise block for as long as the tool keeps
  // running.
  if (result.timed_out) kill(pid, SIGKILL);
  int status = 0;
  // Waiting also removes the zombie; a signal that interrupts the wait only causes another try.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

bool HaveTool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs(path);
  size_t start = 0;
  // With "/bin:/usr/bin" (13 characters) the entries start at 0 and 5. The last one ends at 13,
  // which moves |start| to 14 and ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Keeps the order of |tools| and returns an empty string when all are found.
std::string MissingTools(const std::vector<std::string>& tools) {
  std::string missing;
  for (const std::string& tool : tools) {
    if (HaveTool(tool)) continue;
    if (!missing.empty()) missing += ", ";
    missing += tool;
  }
  return missing;
}

bool ToolsRequired() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" does not.
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

ScopedTestDir::ScopedTestDir() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  const std::string pattern = (error ? std::string("/tmp") : base.string()) +
                              "/audio_test_XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern. If it fails, |path_| stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

ScopedTestDir::~ScopedTestDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<int16_t> SpokenPcm16(const std::string& text, int rate, int channels,
                                 std::string* error) {
  // Both files live in this directory and vanish on every return path; the samples are copied into
  // memory before that.
  ScopedTestDir dir;
  const std::string wav = dir.Append("speech.wav");
  const std::string raw = dir.Append("speech.raw");
  const ToolResult spoken = RunTool({"espeak-ng", "-w", wav, text}, 30);
  if (spoken.exit_code != 0) {
    *error = "espeak-ng: " + spoken.errors;
    return {};
  }
  const ToolResult converted =
      RunTool({"sox", wav, "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
               "16", "-e", "signed-integer", "-t", "raw", raw},
              30);
  if (converted.exit_code != 0) {
    *error = "sox: " + converted.errors;
    return {};
  }
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(raw, &bytes)) {
    *error = "cannot read " + raw;
    return {};
  }
  // Rounds down, so 5 bytes would give 2 samples and the odd byte is dropped. The copy takes the
  // bytes in host order.
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Treats the samples as interleaved, so i % channels is the channel and |channels| must not be 0.
// Channel 0 is unchanged; elsewhere 300 becomes 107 and -300 becomes -93. The result always fits
// 16 bits, since 32767 gives 10929.
void MakeChannelsDiffer(int channels, std::vector<int16_t>* samples) {
  for (size_t i = 0; i < samples->size(); ++i) {
    if (i % channels != 0) (*samples)[i] = static_cast<int16_t>((*samples)[i] / 3 + 7);
  }
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  // Opening at the end makes tellg return the file size. An empty file succeeds with an empty
  // vector.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  bytes->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes->data()), size));
}

bool WriteFileBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

namespace {

// Passed to each callback as client data. It borrows the input bytes and the result, so both must
// outlive the decoder. Decode initializes it by position, so the field order matters.
struct DecodeState {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  DecodedFlac* out;
  bool keep_samples = true;
  bool had_error = false;
};

FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           size_t* bytes, void* client_data) {
  auto* state = static_cast<DecodeState*>(client_data);
  // |bytes| carries the buffer capacity in and the filled count out. With a capacity of 8192, a
  // stream of 10000 bytes is served as 8192, then 1808, then end of stream.
  const size_t left = state->size - state->position;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const size_t n = std::min(left, *bytes);
  std::memcpy(buffer, state->data + state->position, n);
  state->position += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*,
                                             const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[],
                                             void* client_data) {
  auto* state = static_cast<DecodeState*>(client_data);
  // blocksize counts samples per channel, so |frames| is independent of the channel count.
  state->out->frames += frame->header.blocksize;
  if (!state->keep_samples) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  // libFLAC delivers one array per channel; the loops interleave them, so stereo is stored as left
  // 0, right 0, left 1, right 1. Values keep the stream's own bit depth.
  for (uint32_t i = 0; i < frame->header.blocksize; ++i) {
    for (uint32_t c = 0; c < frame->header.channels; ++c) {
      state->out->samples.push_back(buffer[c][i]);
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                      void* client_data) {
  auto* state = static_cast<DecodeState*>(client_data);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  state->out->channels = static_cast<int>(metadata->data.stream_info.channels);
  state->out->sample_rate = static_cast<int>(metadata->data.stream_info.sample_rate);
  state->out->bits_per_sample =
      static_cast<int>(metadata->data.stream_info.bits_per_sample);
  // This is the header's claim, where 0 means unknown, whereas |frames| counts what was really
  // decoded.
  state->out->total_samples = metadata->data.stream_info.total_samples;
}

void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                   void* client_data) {
  auto* state = static_cast<DecodeState*>(client_data);
  // libFLAC can resynchronize after an error and still reach the end, so the flag records what the
  // final state would hide. Messages accumulate because several errors may occur.
  state->had_error = true;
  state->out->error += std::string(FLAC__StreamDecoderErrorStatusString[status]) + "; ";
}

// The stream decoded; its samples kept only when |keep_samples|.
DecodedFlac Decode(const uint8_t* data, size_t size, bool keep_samples) {
  DecodedFlac out;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder) {
    out.error = "no decoder";
    return out;
  }
  DecodeState state{data, size, 0, &out, keep_samples};
  // The four null arguments are the seek, tell, length and end-of-file callbacks, which sequential
  // decoding can do without.
  if (FLAC__stream_decoder_init_stream(decoder, ReadCallback, nullptr, nullptr, nullptr,
                                       nullptr, WriteCallback, MetadataCallback,
                                       ErrorCallback,
                                       &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    out.error = "decoder init failed";
    FLAC__stream_decoder_delete(decoder);
    return out;
  }
  const bool processed = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  // The state must be read before finish, which resets the decoder.
  const FLAC__StreamDecoderState final_state = FLAC__stream_decoder_get_state(decoder);
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  out.ok = processed && !state.had_error &&
           final_state == FLAC__STREAM_DECODER_END_OF_STREAM;
  if (!out.ok) {
    out.error += std::string("final state ") + FLAC__StreamDecoderStateString[final_state];
  }
  return out;
}

}  // namespace

DecodedFlac DecodeFlac(const std::vector<uint8_t>& stream) {
  return Decode(stream.data(), stream.size(), true);
}

// Runs the same full decode and error checks as DecodeFlac but stores no samples, so memory does
// not grow with the length of the audio.
DecodedFlac CountFlacFrames(const void* data, size_t size) {
  return Decode(static_cast<const uint8_t*>(data), size, false);
}

}  // namespace test
}  // namespace audio
}  // namespace speech
