/*
 * Builds protobuf wire bytes by hand, converts them to and from hex text, parses and serializes
 * messages, and runs protoc as a child process for an independent reading. The protoc entry points
 * differ in their arguments and share RunProtoc, which gives the child its input as a temporary
 * file and collects standard output and standard error through two pipes. A failed system call or
 * a failing protoc is reported in DecodeRawResult, whereas bad hex text or a field number below 1
 * ends the process through CHECK.
 */
#include "shared/proto/testing/schema_test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

#ifndef VOCARI_PROTOC_PATH
#error "VOCARI_PROTOC_PATH must name the protoc found at configure time"
#endif

namespace vocari {
namespace schema_testing {

namespace {

constexpr int kProtocTimeoutMs = 10000;

// Writes all of |data| to |fd|; false on a write error.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // write() may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Holds a file descriptor and closes it on destruction.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor held so far before taking |fd|; -1 stands for holding none, so a later
  // Reset or the destructor does not close twice.
  void Reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string HexToBytes(std::string_view hex) {
  std::string digits;
  digits.reserve(hex.size());
  for (char c : hex) {
    if (c != ' ' && c != '\n')
      digits.push_back(c);
  }
  std::string bytes;
  CHECK(base::HexStringToString(digits, &bytes)) << "bad hex text: " << hex;
  return bytes;
}

std::string BytesToHex(std::string_view bytes) {
  std::string hex = base::HexEncode(bytes);
  std::string spaced;
  // Room for two digits and one space per byte: three bytes give six digits, so nine characters
  // are reserved and eight used.
  spaced.reserve(hex.size() + hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0)
      spaced.push_back(' ');
    spaced.append(hex, i, 2);
  }
  return spaced;
}

std::string Varint(uint64_t value) {
  std::string out;
  // Each round emits the low seven bits with the high bit set to say that more follow. For 300
  // that is 0xAC, then the remaining 2 goes out below as 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string VarintField(int field_number, int64_t value) {
  CHECK_GT(field_number, 0);
  // The tag is itself a varint, so field 1 takes one byte (08) and field 16 takes two (80 01).
  return Varint(static_cast<uint64_t>(field_number) << 3) + Varint(static_cast<uint64_t>(value));
}

std::string LengthDelimitedField(int field_number, std::string_view payload) {
  CHECK_GT(field_number, 0);
  return Varint((static_cast<uint64_t>(field_number) << 3) | 2) + Varint(payload.size()) +
         std::string(payload);
}

std::unique_ptr<google::protobuf::MessageLite> ParseAs(
    const google::protobuf::MessageLite& prototype,
    std::string_view bytes) {
  std::unique_ptr<google::protobuf::MessageLite> message(prototype.New());
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return nullptr;
  return message;
}

std::string SerializeDeterministic(const google::protobuf::MessageLite& message) {
  // The inner scope destroys both streams before |out| is returned; the coded stream hands back
  // its unused buffer space on destruction, and until then |out| may be longer than the message.
  std::string out;
  {
    google::protobuf::io::StringOutputStream string_stream(&out);
    google::protobuf::io::CodedOutputStream coded(&string_stream);
    coded.SetSerializationDeterministic(true);
    CHECK(message.SerializeToCodedStream(&coded));
  }
  return out;
}

namespace {

// Runs the configure-time protoc with |args|, |input| on its standard input, and
// collects its output. Bounded in time: a protoc that does not answer is killed.
DecodeRawResult RunProtoc(const std::vector<std::string>& args, std::string_view input_bytes) {
  DecodeRawResult result;
  const std::string what = "protoc " + args.front();

  // The input goes through an unlinked temporary file so that protoc can read it
  // whole while the parent only has to drain the output pipes.
  char input_path[] = "/tmp/vocari_protoc_input_XXXXXX";
  ScopedFd input(mkstemp(input_path));
  if (input.get() < 0) {
    result.error = std::string("mkstemp: ") + strerror(errno);
    return result;
  }
  // The open descriptor keeps the file alive without its name, so no return path below has to
  // delete it.
  unlink(input_path);
  // The child's descriptor shares this file offset, so without the rewind protoc would start at
  // the end and read nothing.
  if (!WriteAll(input.get(), input_bytes) || lseek(input.get(), 0, SEEK_SET) != 0) {
    result.error = std::string("temporary input: ") + strerror(errno);
    return result;
  }

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the original pipe descriptors when protoc starts; the copies dup2 makes
  // onto the standard streams do not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + strerror(errno);
    return result;
  }
  ScopedFd out_read(out_pipe[0]);
  ScopedFd out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + strerror(errno);
    return result;
  }
  ScopedFd err_read(err_pipe[0]);
  ScopedFd err_write(err_pipe[1]);

  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(VOCARI_PROTOC_PATH));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + strerror(errno);
    return result;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (dup2(input.get(), STDIN_FILENO) < 0 || dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        dup2(err_write.get(), STDERR_FILENO) < 0) {
      // _exit skips the exit handlers and stdio flushing that the child inherited from the parent.
      _exit(127);
    }
    execv(VOCARI_PROTOC_PATH, argv.data());
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would never see end of file and the
  // loop would run to the deadline.
  out_write.Reset();
  err_write.Reset();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kProtocTimeoutMs);
  bool timed_out = false;
  bool out_open = true;
  bool err_open = true;
  // Both pipes are drained together: reading one to its end first could leave protoc blocked on
  // the other once that is full.
  while (out_open || err_open) {
    // Recomputed each round, so output trickling in or an interrupted poll does not extend the
    // deadline.
    int remaining_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
    if (remaining_ms <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores a negative descriptor and reports no events for it, which takes a finished pipe
    // out of the wait.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    int ready = poll(fds, 2, remaining_ms);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      result.error = std::string("poll: ") + strerror(errno);
      timed_out = true;  // Treat as a failure that needs the child stopped.
      break;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach read(), whose 0 marks
      // the pipe as closed.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.text : result.error).append(buffer, static_cast<size_t>(n));
    }
  }

  // The kill has to precede waitpid, which would otherwise wait for a child that may never exit.
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    // Text already present, from poll or from protoc's standard error, is kept in preference to
    // the general message.
    if (result.error.empty())
      result.error = what + " did not finish in time";
    return result;
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // |status| is the raw wait status, so a child that left through _exit(127) without a message
  // shows as 32512 (127 * 256).
  if (!result.ok && result.error.empty())
    result.error = what + " failed with status " + std::to_string(status);
  return result;
}

}  // namespace

DecodeRawResult DecodeRaw(std::string_view bytes) {
  return RunProtoc({"--decode_raw"}, bytes);
}

DecodeRawResult EncodeWithProtoc(const std::string& proto_file, const std::string& type_name,
                                 std::string_view text) {
  return RunProtoc({"--encode=" + type_name, proto_file}, text);
}

DecodeRawResult DecodeWithProtoc(const std::string& proto_file, const std::string& type_name,
                                 std::string_view bytes) {
  return RunProtoc({"--decode=" + type_name, proto_file}, bytes);
}

}  // namespace schema_testing
}  // namespace vocari
