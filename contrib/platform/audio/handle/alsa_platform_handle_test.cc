/*
 * Tests the ALSA handle in two ways: against the real library, with devices that need no hardware,
 * and against a fake function table. The fake records the name of each call in order, so a test
 * can prove both what reached ALSA and what did not. Its result fields and its readi and writei
 * hooks script errors and short counts. Two helpers are shared: one expects every operation of an
 * unloaded handle to fail, the other brings a fake device to the ready state.
 */
#include "contrib/platform/audio/handle/alsa_platform_handle.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = AlsaPlatformHandle::Type;

// The ALSA test home is set up before each test body, so it is in place before a handle opens a
// device.
class AlsaPlatformHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { test::UseAlsaTestHome(); }
};

// Encodings -1 and 3 lie just outside the known range of 0 to 2 and must give the unknown format
// and a size of 0.
TEST_F(AlsaPlatformHandleTest, EncodingTable) {
  struct Case {
    int32_t encoding;
    int alsa_format;
    int bytes_per_sample;
  } const cases[] = {
      {0, 2, 2}, {1, 10, 4}, {2, 14, 4}, {3, -1, 0}, {4, -1, 0}, {-1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(AlsaPlatformHandle::AlsaFormatOf(c.encoding), c.alsa_format);
    EXPECT_EQ(AlsaPlatformHandle::BytesPerSampleOf(c.encoding), c.bytes_per_sample);
  }
}

// Walks the full order of calls on a real device and checks that the handle is ready only between
// Prepare and Close.
TEST_F(AlsaPlatformHandleTest, NullCaptureOpensAndReadsABlock) {
  AlsaPlatformHandle handle(Type::CAPTURE);
  ASSERT_TRUE(handle.is_loaded());
  EXPECT_FALSE(handle.IsReady());
  ASSERT_TRUE(handle.Open("null"));
  ASSERT_TRUE(handle.SetParams(1, 16000, 2));
  EXPECT_EQ(handle.frame_size(), 8);
  ASSERT_TRUE(handle.Prepare());
  EXPECT_TRUE(handle.IsReady());
  // 160 frames of 8 bytes, which is 10 ms at 16 kHz.
  std::vector<uint8_t> block(160 * 8);
  bool overrun = false;
  EXPECT_TRUE(handle.Read(block.data(), 160, &overrun));
  handle.Close();
  EXPECT_FALSE(handle.IsReady());
}

TEST_F(AlsaPlatformHandleTest, UnknownEncodingFailsSetParamsAndCloses) {
  // ALSA itself would assert on the unknown format: it is never asked.
  test::FakeAlsa fake;
  AlsaPlatformHandle faked(Type::PLAYBACK, fake.Functions());
  ASSERT_TRUE(faked.Open("x"));
  EXPECT_FALSE(faked.SetParams(3, 48000, 2));
  EXPECT_FALSE(faked.IsReady());
  // The list has no "set_params", which proves the encoding was refused before ALSA was asked. The
  // drop and close come from SetParams itself, as the test never calls Close.
  EXPECT_THAT(fake.calls(), ElementsAre("open", "drop", "close"));

  // The same refusal with the real library, where passing the unknown format on would end the test
  // process.
  for (int32_t encoding : {3, 4, 100, -1}) {
    SCOPED_TRACE(encoding);
    AlsaPlatformHandle handle(Type::PLAYBACK);
    ASSERT_TRUE(handle.Open("null"));
    EXPECT_FALSE(handle.SetParams(encoding, 48000, 2));
    // Closed: nothing left to prepare.
    EXPECT_FALSE(handle.Prepare());
    EXPECT_FALSE(handle.IsReady());
  }
}

// Holds only where the "default" device cannot be opened, as on a machine without sound hardware.
TEST_F(AlsaPlatformHandleTest, DefaultDeviceDoesNotOpenWithoutHardware) {
  AlsaPlatformHandle handle(Type::CAPTURE);
  ::testing::internal::CaptureStderr();  // ALSA's own complaint.
  EXPECT_FALSE(handle.Open("default"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(handle.IsReady());
}

TEST_F(AlsaPlatformHandleTest, PlaybackWritesEveryFrameToAFilePcm) {
  const std::string path = test::UseAlsaTestHome() + "/handle_out.raw";
  AlsaPlatformHandle handle(Type::PLAYBACK);
  ASSERT_TRUE(handle.Open(test::FilePlaybackDevice(path)));
  ASSERT_TRUE(handle.SetParams(0, 48000, 2));
  ASSERT_TRUE(handle.Prepare());
  // 480 stereo frames are 960 samples, so the file must hold 1920 bytes.
  std::vector<int16_t> samples(480 * 2);
  // The largest value is 959 * 7 = 6713, which fits 16 bits, so every sample differs and a lost or
  // shifted frame shows up in the comparison.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7);
  bool underrun = false;
  ASSERT_TRUE(handle.Write(reinterpret_cast<const uint8_t*>(samples.data()), 480, &underrun));
  // The device is closed before the file is read back, so nothing is still being written to it.
  handle.Close();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> written((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(written.size(), samples.size() * 2);
  EXPECT_EQ(0, std::memcmp(written.data(), samples.data(), written.size()));
}

// Every operation of a handle without its library fails without calling anything.
void ExpectAllOperationsFail(AlsaPlatformHandle* handle) {
  EXPECT_FALSE(handle->is_loaded());
  EXPECT_FALSE(handle->Open("null"));
  EXPECT_FALSE(handle->SetParams(1, 16000, 2));
  EXPECT_FALSE(handle->Prepare());
  EXPECT_FALSE(handle->IsReady());
  uint8_t bytes[64] = {};
  bool flag = false;
  // The branch is needed because Read and Write each check the handle's type and would fail that
  // check on the other kind.
  if (handle->type() == Type::CAPTURE) {
    EXPECT_FALSE(handle->Read(bytes, 4, &flag));
  } else {
    EXPECT_FALSE(handle->Write(bytes, 4, &flag));
  }
  // Must return without a call, since the function pointers of such a handle are null.
  handle->Close();
}

TEST_F(AlsaPlatformHandleTest, MissingLibraryOrSymbolLogsAndDisablesTheHandle) {
  // The stub library exports the first five names in load order, so the sixth, snd_pcm_recover, is
  // the first one found missing.
  struct Case {
    const char* library;
    const char* line;
  } const cases[] = {
      {"libvocari_no_such_alsa.so.2", "Unable to open libvocari_no_such_alsa.so.2"},
      {PARTIAL_ALSA_STUB_PATH, "Unable to load snd_pcm_recover"},
  };
  for (const Case& c : cases) {
    for (Type type : {Type::CAPTURE, Type::PLAYBACK}) {
      SCOPED_TRACE(c.library);
      ::testing::internal::CaptureStderr();
      // Loading happens in the constructor, so only the construction needs its error output
      // captured.
      AlsaPlatformHandle handle(type, c.library);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_THAT(log, HasSubstr(std::string("[ERROR:alsa_platform_handle.cc(")));
      EXPECT_THAT(log, HasSubstr(std::string(c.line) + "\n"));
      // Only the first missing name is reported.
      EXPECT_THAT(log, ::testing::Not(HasSubstr("snd_pcm_set_params")));
      ExpectAllOperationsFail(&handle);
    }
  }
}

TEST_F(AlsaPlatformHandleTest, IncompleteFunctionTableCountsAsMissingLibrary) {
  test::FakeAlsa fake;
  AlsaFunctions functions = fake.Functions();
  // The handle never calls snd_strerror, yet its absence alone must disable every operation.
  functions.snd_strerror = nullptr;
  AlsaPlatformHandle handle(Type::CAPTURE, functions);
  ExpectAllOperationsFail(&handle);
  EXPECT_TRUE(fake.calls().empty());
}

// Neither handle is opened and the buffers are null, so success here shows that a zero count
// returns before the device or the buffer is touched.
TEST_F(AlsaPlatformHandleTest, ZeroFramesTransferNothing) {
  test::FakeAlsa fake;
  AlsaPlatformHandle capture(Type::CAPTURE, fake.Functions());
  AlsaPlatformHandle playback(Type::PLAYBACK, fake.Functions());
  bool flag = false;
  EXPECT_TRUE(capture.Read(nullptr, 0, &flag));
  EXPECT_TRUE(playback.Write(nullptr, 0, &flag));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(flag);
}

TEST_F(AlsaPlatformHandleTest, PrepareStartsOnlyACaptureDevice) {
  test::FakeAlsa fake;
  for (Type type : {Type::CAPTURE, Type::PLAYBACK}) {
    AlsaPlatformHandle handle(type, fake.Functions());
    ASSERT_TRUE(handle.Open("x"));
    ASSERT_TRUE(handle.Prepare());
    EXPECT_TRUE(handle.IsReady());
  }
  // Both handles share one fake, so the capture calls come first and the playback calls follow. No
  // "close" appears because the handle's destructor does not close the device.
  EXPECT_THAT(fake.calls(), ElementsAre("open", "prepare", "start", "open", "prepare"));
}

TEST_F(AlsaPlatformHandleTest, FailedStartClosesTheCaptureDevice) {
  test::FakeAlsa fake;
  fake.start_result = -5;
  AlsaPlatformHandle handle(Type::CAPTURE, fake.Functions());
  ASSERT_TRUE(handle.Open("x"));
  EXPECT_FALSE(handle.Prepare());
  EXPECT_FALSE(handle.IsReady());
  // The failed start is followed by the drop and close that Prepare issues itself.
  EXPECT_THAT(fake.calls(), ElementsAre("open", "prepare", "start", "drop", "close"));
}

// Opens a fake S32 stereo device (8-byte frames).
void OpenFake(AlsaPlatformHandle* handle) {
  ASSERT_TRUE(handle->Open("x"));
  ASSERT_TRUE(handle->SetParams(1, 16000, 2));
  ASSERT_TRUE(handle->Prepare());
}

// The first call delivers 60 frames, the second reports an overrun, and the third is asked for the
// remaining 100 and fills frames 60 to 159.
TEST_F(AlsaPlatformHandleTest, OverrunRestartsCaptureAndTheSameReadFillsTheRest) {
  test::FakeAlsa fake;
  int call = 0;
  fake.readi = [&call](void* buffer, unsigned long frames) -> long {
    ++call;
    if (call == 2) return AlsaPlatformHandle::kBrokenPipe;
    // Each frame's first byte tells which call wrote it.
    for (unsigned long i = 0; i < frames; ++i) static_cast<uint8_t*>(buffer)[i * 8] = call;
    return call == 1 ? 60 : static_cast<long>(frames);
  };
  AlsaPlatformHandle handle(Type::CAPTURE, fake.Functions());
  OpenFake(&handle);
  std::vector<uint8_t> block(160 * 8);
  bool overrun = false;
  EXPECT_TRUE(handle.Read(block.data(), 160, &overrun));
  EXPECT_TRUE(overrun);
  // The first "start" comes from Prepare, the second from the restart after recovery.
  EXPECT_THAT(fake.calls(), ElementsAre("open", "set_params", "prepare", "start", "readi",
                                        "readi", "recover", "start", "readi"));
  // Frame 59 is the last from call 1 and frame 60 the first from call 3, so the data read before
  // the overrun is kept and joined without a gap.
  EXPECT_EQ(block[59 * 8], 1);
  EXPECT_EQ(block[60 * 8], 3);
  EXPECT_EQ(block[159 * 8], 3);
}

TEST_F(AlsaPlatformHandleTest, FailedRecoveryOrRestartEndsTheTransfer) {
  // An error of -5 is not a broken pipe, so it ends at the failed recovery. The restart case lets
  // recovery succeed with 0 and fails the following start with -77.
  struct Case {
    const char* name;
    long error;
    int recover_result;
    int start_result;
    Type type;
  } const cases[] = {
      {"read, recover fails", -5, -5, 0, Type::CAPTURE},
      {"read overrun, recover fails", AlsaPlatformHandle::kBrokenPipe, -32, 0, Type::CAPTURE},
      {"read overrun, restart fails", AlsaPlatformHandle::kBrokenPipe, 0, -77, Type::CAPTURE},
      {"write, recover fails", -5, -5, 0, Type::PLAYBACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAlsa fake;
    const long error = c.error;
    fake.readi = [error](void*, unsigned long) { return error; };
    fake.writei = [error](const void*, unsigned long) { return error; };
    AlsaPlatformHandle handle(c.type, fake.Functions());
    OpenFake(&handle);
    // Set only after OpenFake, because Prepare also starts a capture device and would fail with
    // these results.
    fake.start_result = c.start_result;
    fake.recover_result = c.recover_result;
    std::vector<uint8_t> block(16 * 8);
    bool flag = false;
    EXPECT_FALSE(c.type == Type::CAPTURE ? handle.Read(block.data(), 16, &flag)
                                         : handle.Write(block.data(), 16, &flag));
  }
}

TEST_F(AlsaPlatformHandleTest, UnderrunRecoversWithoutRestart) {
  test::FakeAlsa fake;
  int call = 0;
  fake.writei = [&call](const void*, unsigned long frames) -> long {
    return ++call == 1 ? AlsaPlatformHandle::kBrokenPipe : static_cast<long>(frames);
  };
  AlsaPlatformHandle handle(Type::PLAYBACK, fake.Functions());
  OpenFake(&handle);
  std::vector<uint8_t> block(160 * 8);
  bool underrun = false;
  EXPECT_TRUE(handle.Write(block.data(), 160, &underrun));
  EXPECT_TRUE(underrun);
  // No "start" follows "recover", unlike in the capture case.
  EXPECT_THAT(fake.calls(), ElementsAre("open", "set_params", "prepare", "writei", "recover",
                                        "writei"));
}

TEST_F(AlsaPlatformHandleTest, CountAboveTheRequestIsRefused) {
  test::FakeAlsa fake;
  // Claims 17 frames for a request of 16, more than the block can hold.
  fake.readi = [](void*, unsigned long frames) { return static_cast<long>(frames + 1); };
  AlsaPlatformHandle handle(Type::CAPTURE, fake.Functions());
  OpenFake(&handle);
  std::vector<uint8_t> block(16 * 8);
  bool overrun = false;
  EXPECT_FALSE(handle.Read(block.data(), 16, &overrun));
}

}  // namespace
}  // namespace vocari
