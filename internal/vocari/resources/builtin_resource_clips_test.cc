/*
 * Checks the header fields of each compiled-in clip byte by byte, then has the external opusdec
 * program decode it. The tool must be on the path for the test to pass.
 */
#include "internal/vocari/resources/builtin_resource_clips.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vocari_client {
namespace {

namespace fs = std::filesystem;

uint32_t ReadLe32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down: 80 BB 00 00 gives 0xBB80, which is 48000. The cast keeps
  // bytes above 0x7F from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Each clip is an Ogg stream whose first packet is an Opus identification header with
// the clip's channel count and input sample rate, and opusdec decodes it.
TEST(BuiltinResourceClipsTest, EachClipIsOpusInOggOfItsFormAndDecodes) {
  // Indexed by clip id, so the order must match kBuiltinResourceClips.
  const struct {
    int channels;
    uint32_t input_rate;
  } forms[kBuiltinResourceClipCount] = {
      {2, 48000}, {2, 48000}, {2, 48000}, {1, 44100},
      {1, 16000}, {1, 16000}, {1, 48000}, {2, 48000},
  };
  std::string tmpl = fs::temp_directory_path() / "resource_clips_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  for (int i = 0; i < kBuiltinResourceClipCount; ++i) {
    SCOPED_TRACE(i);
    const std::string clip(reinterpret_cast<const char*>(kBuiltinResourceClips[i].data),
                           kBuiltinResourceClips[i].size);
    ASSERT_GE(clip.size(), 27u);
    EXPECT_EQ(clip.substr(0, 4), "OggS");
    EXPECT_EQ(clip[4], 0);
    EXPECT_EQ(clip[5] & 0x02, 0x02);  // Beginning of stream.
    // Byte 26 counts the segment table entries that follow the 27 fixed bytes; with one entry the
    // packet starts at 28.
    const size_t packet = 27 + static_cast<unsigned char>(clip[26]);
    ASSERT_GE(clip.size(), packet + 19);
    EXPECT_EQ(clip.substr(packet, 8), "OpusHead");
    EXPECT_EQ(clip[packet + 9], forms[i].channels);
    EXPECT_EQ(ReadLe32(clip, packet + 12), forms[i].input_rate);

    const std::string in = tmpl + "/clip.opus";
    const std::string out = tmpl + "/clip.wav";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // opusdec opens it.
    std::ofstream(in, std::ios::binary) << clip;
    const std::string command = "opusdec --quiet '" + in + "' '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_GT(fs::file_size(out), 44u);
    // Removed so that the next clip cannot pass on this one's output.
    fs::remove(out);
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vocari_client
