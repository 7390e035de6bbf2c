/*
 * Gives the audio tests an ALSA without hardware, in two independent ways. UseAlsaTestHome writes
 * a private configuration and redirects the environment to it, so that the real library opens
 * file-backed devices. FakeAlsa instead supplies a table of free functions that record each call
 * in the live fake and return its scripted results. The rest builds device names and configuration
 * text, and a platform bundle with only a file provider.
 */
#include "contrib/platform/audio/testing/alsa_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/test/thread_names.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari {
namespace test {

const char kTestCaptureDevice[] = "vocari_test_capture";

namespace {

// Created on first use and held by pointer, so no static destructor removes the directory;
// RemoveHomeAtExit does that, and only in the owning process.
speech::audio::test::ScopedTestDir& HomeDir() {
  static speech::audio::test::ScopedTestDir* dir = new speech::audio::test::ScopedTestDir();
  return *dir;
}

// The process that made the home; a forked child that exits must not remove it.
pid_t g_home_owner = 0;

// ALSA reads the home whenever a PCM opens, on any thread, so it lasts for the whole
// process and goes with its exit handlers.
void RemoveHomeAtExit() {
  if (getpid() == g_home_owner) delete &HomeDir();
}

// Escapes only quotes and backslashes, so a\b becomes a\\b. Control characters pass through
// unchanged, so the text must not contain them.
std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Set by the constructor and cleared by the destructor of FakeAlsa. The functions below use it
// without a null test, so a handle must make its last call, including close, before the fake goes
// away.
FakeAlsa* g_fake = nullptr;
// Any non-null address stands for the open PCM.
int g_fake_pcm_storage = 0;

int FakeOpen(AlsaPcm** pcm, const char*, int, int) {
  // Recorded before the result is looked at, so failed opens count too.
  g_fake->Record("open");
  const int result = g_fake->open_result.load();
  // On a negative result the caller's pointer is left untouched, so a scripted failure hands out
  // no PCM.
  if (result >= 0) *pcm = reinterpret_cast<AlsaPcm*>(&g_fake_pcm_storage);
  return result;
}
int FakeClose(AlsaPcm*) {
  g_fake->Record("close");
  return 0;
}
int FakeStart(AlsaPcm*) {
  g_fake->Record("start");
  return g_fake->start_result.load();
}
int FakeDrop(AlsaPcm*) {
  g_fake->Record("drop");
  return 0;
}
int FakePrepare(AlsaPcm*) {
  g_fake->Record("prepare");
  return g_fake->prepare_result.load();
}
int FakeRecover(AlsaPcm*, int, int) {
  g_fake->Record("recover");
  return g_fake->recover_result.load();
}
int FakeSetParams(AlsaPcm*, int, int, unsigned int, unsigned int, int, unsigned int) {
  g_fake->Record("set_params");
  return g_fake->set_params_result.load();
}
long FakeReadi(AlsaPcm*, void* buffer, unsigned long frames) {
  g_fake->Record("readi");
  // Without a script, every requested frame is reported as read; a script may return a short count
  // or a negative error instead.
  return g_fake->readi ? g_fake->readi(buffer, frames) : static_cast<long>(frames);
}
long FakeWritei(AlsaPcm*, const void* buffer, unsigned long frames) {
  g_fake->Record("writei");
  return g_fake->writei ? g_fake->writei(buffer, frames) : static_cast<long>(frames);
}
const char* FakeStrError(int) { return "fake error"; }

}  // namespace

const std::string& UseAlsaTestHome() {
  // The initializer of a static local runs once even when several threads arrive together, so the
  // file, the environment and the exit handler are set up a single time.
  static const std::string* home = [] {
    const std::string& dir = HomeDir().path();
    std::ofstream rc(dir + "/.asoundrc");
    rc << "pcm." << kTestCaptureDevice << " {\n"
       << "  type file\n"
       << "  slave.pcm null\n"
       << "  file \"/dev/null\"\n"
       << "  infile \"" << dir << "/capture.raw\"\n"
       << "  format \"raw\"\n"
       << "}\n";
    // Closing flushes the text, so the configuration is complete before HOME leads ALSA to it.
    rc.close();
    setenv("HOME", dir.c_str(), 1);
    // ALSA also reads $XDG_CONFIG_HOME/alsa/asoundrc; keep it inside the test home.
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    // Stored before the handler is registered, because the handler compares against it.
    g_home_owner = getpid();
    atexit(RemoveHomeAtExit);
    // A separate copy that is never deleted, so returned references stay valid after the exit
    // handler has deleted HomeDir().
    return new std::string(dir);
  }();
  return *home;
}

std::string TestCaptureInfile() { return UseAlsaTestHome() + "/capture.raw"; }

bool WriteTestCaptureInfile(const std::vector<uint8_t>& bytes) {
  return speech::audio::test::WriteFileBytes(TestCaptureInfile(), bytes.data(), bytes.size());
}

std::string FilePlaybackDevice(const std::string& path, const std::string& format) {
  // With path /tmp/a.raw and format raw this gives file:FILE=/tmp/a.raw,FORMAT=raw. Commas
  // separate the arguments, so the path must not contain one.
  return "file:FILE=" + path + ",FORMAT=" + format;
}

bool HasThread(const std::string& name) { return base::test::ThreadNames().count(name) > 0; }

FakeAlsa::FakeAlsa() { g_fake = this; }

FakeAlsa::~FakeAlsa() { g_fake = nullptr; }

// The functions in the table have no link to this object and find it through g_fake, so a table
// outlives its fake but must not be called after it.
AlsaFunctions FakeAlsa::Functions() const {
  AlsaFunctions f;
  f.snd_pcm_open = &FakeOpen;
  f.snd_pcm_close = &FakeClose;
  f.snd_pcm_start = &FakeStart;
  f.snd_pcm_drop = &FakeDrop;
  f.snd_pcm_prepare = &FakePrepare;
  f.snd_pcm_recover = &FakeRecover;
  f.snd_pcm_set_params = &FakeSetParams;
  f.snd_pcm_readi = &FakeReadi;
  f.snd_pcm_writei = &FakeWritei;
  f.snd_strerror = &FakeStrError;
  return f;
}

std::unique_ptr<AlsaPlatformHandle> FakeAlsa::NewHandle(AlsaPlatformHandle::Type type) const {
  return std::make_unique<AlsaPlatformHandle>(type, Functions());
}

std::vector<std::string> FakeAlsa::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, so a test can walk the list while an audio thread goes on recording.
  return calls_;
}

int FakeAlsa::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}

void FakeAlsa::Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(name);
}

TestPlatformApi::TestPlatformApi(const std::string& root)
    : file_provider_(std::make_unique<FileProviderImpl>(
          "{\"platform_config\":{\"root_path\":\"" + JsonEscape(root) + "\"}}")) {}

// Defined here because the header only forward-declares FileProviderImpl, and destroying the
// unique_ptr needs the complete type.
TestPlatformApi::~TestPlatformApi() = default;

FileProvider* TestPlatformApi::GetFileProvider() { return file_provider_.get(); }

std::string DeviceNameConfig(const std::string& device_name) {
  return "{\"platform_config\":{\"device_name\":\"" + JsonEscape(device_name) + "\"}}";
}

}  // namespace test
}  // namespace vocari
