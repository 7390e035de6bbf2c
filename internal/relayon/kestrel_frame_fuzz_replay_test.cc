// Replays the frame-decoder fuzz entry over its seed corpus, then runs a bounded,
// seeded mutation of those seeds. The entry itself CHECKs that a run ends in
// deliveries and exactly one error, with nothing after it.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "internal/relayon/testing/kestrel_frame_fuzz_entry.h"

namespace vocari_client {
namespace relayon {
namespace {

using test::FrameDecoderOutcome;
using test::RunKestrelFrameDecoder;

// Maps each seed's file name to its bytes. An unopenable directory gives an empty map, which both
// tests reject. The map sorts by name, so the order of readdir does not change which seed a random
// index picks.
std::map<std::string, std::string> ReadCorpus() {
  std::map<std::string, std::string> corpus;
  const std::string directory = KESTREL_FRAME_CORPUS_DIR;
  DIR* dir = opendir(directory.c_str());
  if (!dir)
    return corpus;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // Binary mode keeps the bytes as stored, with no newline translation.
    std::ifstream file(directory + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    corpus[name] = bytes.str();
  }
  closedir(dir);
  return corpus;
}

FrameDecoderOutcome Decode(const std::string& input, size_t chunk = 0) {
  return RunKestrelFrameDecoder(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                chunk);
}

// Thousands of runs: their log lines are kept, not printed.
class LogQuiet {
 public:
  LogQuiet() : capture_(false) {}

 private:
  base::test::ScopedLogCapture capture_;
};

TEST(KestrelFrameFuzzReplayTest, SeedCorpusEndsAsExpectedWhateverTheChunking) {
  // A closed connection is the normal ending here: well-formed seeds deliver their messages and
  // then report CONNECTION_CLOSED_ERROR when the input runs out. "session" gives 5 deliveries and
  // still one error.
  const struct {
    const char* name;
    int deliveries;
    const char* code;
  } expected[] = {
      {"login_response", 1, "CONNECTION_CLOSED_ERROR"},
      {"data_message", 1, "CONNECTION_CLOSED_ERROR"},
      {"empty_bodies", 3, "CONNECTION_CLOSED_ERROR"},
      {"iq_stanza", 1, "CONNECTION_CLOSED_ERROR"},
      {"data_300", 1, "CONNECTION_CLOSED_ERROR"},
      {"session", 5, "CONNECTION_CLOSED_ERROR"},
      {"oversize", 0, "LENGTH_CORRUPTED_DATA_ERROR"},
      {"unknown_tag", 0, "TAG_CORRUPTED_DATA_ERROR"},
      {"truncated", 0, "CONNECTION_CLOSED_ERROR"},
      {"nested-length-past-frame", 0, "MESSAGE_CORRUPTED_DATA_ERROR"},
  };
  const std::map<std::string, std::string> corpus = ReadCorpus();
  // Equal sizes, together with the lookup of each name below, make the table and the directory
  // match exactly: a new seed file needs a row here.
  ASSERT_EQ(corpus.size(), sizeof(expected) / sizeof(expected[0]));
  LogQuiet quiet;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(corpus.count(e.name), 1u);
    // The same bytes must give the same outcome for each chunk size, so the decoder may not depend
    // on where its reads end.
    for (size_t chunk : {0, 1, 3, 7}) {
      const FrameDecoderOutcome outcome = Decode(corpus.at(e.name), chunk);
      EXPECT_EQ(outcome.deliveries, e.deliveries) << "chunk " << chunk;
      EXPECT_EQ(outcome.errors, 1);
      EXPECT_EQ(outcome.error_code, e.code) << "chunk " << chunk;
    }
  }
}

TEST(KestrelFrameFuzzReplayTest, SeededMutationsEndInDeliveriesAndOneError) {
  const std::map<std::string, std::string> corpus = ReadCorpus();
  // Must hold before the loop, where rng() % seeds.size() would divide by zero.
  ASSERT_FALSE(corpus.empty());
  std::vector<std::string> seeds;
  for (const auto& entry : corpus)
    seeds.push_back(entry.second);
  std::mt19937 rng(55);
  LogQuiet quiet;
  // Whichever comes first ends the loop: 3000 runs or 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int runs = 0;
  std::map<std::string, int> codes;
  for (; runs < 3000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasures can empty the input, and the modulo by its size needs at least one byte, so the
    // edits stop there.
    for (int i = 0; i < edits && !input.empty(); ++i) {
      const size_t at = rng() % input.size();
      switch (rng() % 5) {
        case 0:
          input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
          break;
        case 1:
          input.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:
          // Removes 1 to 4 bytes; erase stops at the end of the string when fewer remain.
          input.erase(at, 1 + rng() % 4);
          break;
        case 3:
          // Repeats 1 to 16 bytes in place: "abcd" with at = 1 and length 2 becomes "abcbcd".
          input.insert(at, input.substr(at, 1 + rng() % 16));
          break;
        default:
          // Both values have the top bit set, which marks a varint as continuing, so a length or
          // tag runs on into the bytes after it.
          input[at] = static_cast<char>(rng() % 2 ? 0xff : 0x80);
          break;
      }
    }
    const FrameDecoderOutcome outcome = Decode(input, rng() % 2 ? 0 : 1 + rng() % 8);
    ASSERT_EQ(outcome.errors, 1) << "run " << runs;
    ++codes[outcome.error_code];
  }
  // Keeps a slow machine from passing after the deadline with hardly any inputs tried.
  EXPECT_GE(runs, 200);
  // The mutations reach every kind of ending.
  for (const char* code : {"CONNECTION_CLOSED_ERROR", "TAG_CORRUPTED_DATA_ERROR",
                           "LENGTH_CORRUPTED_DATA_ERROR", "MESSAGE_CORRUPTED_DATA_ERROR"}) {
    // Indexing adds a zero for a code that did not occur, so an unreached ending fails here.
    EXPECT_GT(codes[code], 0) << code;
  }
}

}  // namespace
}  // namespace relayon
}  // namespace vocari_client
