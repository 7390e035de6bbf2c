/*
 * Builds a temporary home directory once per process, steers ALSA and the configuration lookup
 * into it through the environment, and offers probes of the process through /proc. The object
 * holds only the path, and its other file locations are derived from that. The first Get must come
 * before ALSA reads its configuration. After it, each run empties the stores with ResetStores and
 * may then swap the capture file for a pipe with OpenCapturePipe. The reverse order would delete
 * the pipe.
 */
#include "internal/vocari/controller/testing/whole_run_home.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/bind.h"
#include "base/logging.h"
#include "base/test/thread_names.h"
#include "internal/net/http/http_connection.h"
#include "internal/net/status/connection_status_checker_impl.h"
#include "internal/vocari/controller/manager_collaborators.h"

namespace vocari_client {
namespace test {
namespace {

// Entries of |dir| other than "." and "..", -1 when it cannot be read.
int CountEntries(const char* dir) {
  DIR* handle = opendir(dir);
  if (!handle) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(handle)) {
    // Skips every name with a leading dot, which is enough for the numeric names under /proc/self.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(handle);
  return count;
}

}  // namespace

// static
const WholeRunHome& WholeRunHome::Get() {
  // The static's initializer runs once even when threads race to it. The object is never deleted,
  // so the path is still valid when the exit handler asks for it.
  static const WholeRunHome* home = [] {
    // A writable array, because mkdtemp replaces the X's in place and returns a pointer to this
    // same buffer.
    char pattern[] = "/tmp/vocari_whole_run_XXXXXX";
    const char* dir = mkdtemp(pattern);
    CHECK(dir);
    const std::string path(dir);
    std::ofstream rc(path + "/.asoundrc");
    rc << "pcm.!default {\n"
       << "  type asym\n"
       << "  capture.pcm \"vocari_run_capture\"\n"
       << "  playback.pcm \"vocari_run_playback\"\n"
       << "}\n"
       << "pcm.vocari_run_capture {\n"
       << "  type file\n"
       << "  slave.pcm null\n"
       << "  file \"/dev/null\"\n"
       << "  infile \"" << path << "/capture.raw\"\n"
       << "  format \"raw\"\n"
       << "}\n"
       << "pcm.vocari_run_playback {\n"
       << "  type file\n"
       << "  slave.pcm null\n"
       << "  file \"" << path << "/playback.raw\"\n"
       << "  format \"raw\"\n"
       // A stream never overwrites what an earlier one played.
       << "  truncate false\n"
       << "}\n";
    // Flushes the text to disk before HOME leads a reader to it.
    rc.close();
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
    atexit([] { std::filesystem::remove_all(Get().path()); });
    return new WholeRunHome(path);
  }();
  return *home;
}

std::string WholeRunHome::ConfigDir() const { return path_ + "/.config/orvane-vocari-library"; }

std::vector<std::string> WholeRunHome::PlaybackFiles() const {
  std::vector<std::string> files;
  const std::string first = playback_path();
  std::error_code error;
  if (std::filesystem::exists(first, error)) files.push_back(first);
  // ".0001" to ".9999": the names sort in the order they were taken.
  std::vector<std::string> numbered;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    const std::string name = entry.path().string();
    // Five more characters are the dot and four digits, as in "playback.raw.0002". The fixed width
    // makes plain string order numeric, so ".0002" sorts before ".0010".
    if (name.size() == first.size() + 5 && name.compare(0, first.size() + 1, first + ".") == 0)
      numbered.push_back(name);
  }
  std::sort(numbered.begin(), numbered.end());
  files.insert(files.end(), numbered.begin(), numbered.end());
  return files;
}

void WholeRunHome::ResetStores() const {
  std::filesystem::remove_all(root());
  std::filesystem::remove_all(ConfigDir());
  std::filesystem::create_directories(root());
  WriteFile(ConfigDir() + "/vocari/network_state", "CONNECTED\n");
  for (const std::string& file : PlaybackFiles()) std::filesystem::remove(file);
  // Must precede the write below: an earlier run may have left a named pipe here, and opening one
  // for writing blocks while it has no reader.
  std::filesystem::remove(capture_path());
  // A second of silence (32-bit stereo).
  WriteFile(capture_path(), std::string(16000 * 8, '\0'));
}

int WholeRunHome::OpenCapturePipe(std::string* error) const {
  // mkfifo fails on a path that exists, and ResetStores leaves a regular file here.
  std::filesystem::remove(capture_path());
  if (mkfifo(capture_path().c_str(), 0600) != 0) {
    *error = std::string("mkfifo: ") + strerror(errno);
    return -1;
  }
  // With O_NONBLOCK, a write to a full pipe fails at once, which the fixture's feeder takes as a
  // sign that the capture is not reading.
  const int fd = open(capture_path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) *error = std::string("open the capture pipe: ") + strerror(errno);
  return fd;
}

// static
void WholeRunHome::WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// static
bool WholeRunHome::WaitFor(const std::function<bool()>& condition, base::TimeDelta bound) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bound.InMilliseconds());
  // The condition is tested before the deadline, so even a zero bound gets one look. The wait can
  // overrun the bound by one sleep plus the condition's own time.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// static
std::multiset<std::string> WholeRunHome::ThreadNames() { return base::test::ThreadNames(); }

// static
bool WholeRunHome::IsGrpcProcessThread(const std::string& name) {
  // As the kernel keeps them, cut to 15 bytes.
  static const char* const kNames[] = {"event_engine", "nexting_thread", "default-executo",
                                       "resolver-execut", "grpc_global_tim"};
  for (const char* grpc_name : kNames) {
    // Compares the whole name, so a longer name must be listed already cut to 15 bytes or it never
    // matches.
    if (name == grpc_name) return true;
  }
  return false;
}

// static
int WholeRunHome::OpenDescriptorCount() {
  // The directory's own descriptor is open while it is read.
  const int count = CountEntries("/proc/self/fd");
  // Ten entries give 9, while a failed read stays -1 instead of becoming -2.
  return count < 0 ? -1 : count - 1;
}

// static
int WholeRunHome::ThreadCount() { return CountEntries("/proc/self/task"); }

// static
int64_t WholeRunHome::ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    long long kib = 0;
    // The space in the format matches any run of blanks or tabs, and other lines fail on the
    // literal prefix. A value of 5120 kB returns 5242880.
    if (sscanf(line.c_str(), "VmRSS: %lld kB", &kib) == 1) return static_cast<int64_t>(kib) * 1024;
  }
  return -1;
}

// Replaces the factory outright, whereas the fixture wraps the zero-state and speech ones and
// still calls them.
void UseLocalConnectionStatus(ManagerCollaborators* collaborators) {
  // The state file answers; a poll would only reach a closed loopback port.
  collaborators->create_connection_status_checker = base::BindRepeating(
      [](net::AddressTracker* tracker, vocari::NetworkProvider* network,
         net::HttpConnectionFactory* factory) -> std::unique_ptr<net::ConnectionStatusChecker> {
        return std::make_unique<net::ConnectionStatusCheckerImpl>(tracker, network, factory,
                                                                  "127.0.0.1:1");
      });
}

}  // namespace test
}  // namespace vocari_client
