/*
 * Exercises the data pack reader with packs that a small writer builds in memory and that the
 * tests then damage field by field or at random. A PackLayout lists resources and aliases,
 * WritePack turns it into bytes, and EntryAt and AliasAt locate the fields that SetU16 and SetU32
 * overwrite. The tests copy the result into an ExactBuffer before loading, and that buffer has to
 * outlive the pack, which reads from it in place. Captured ERROR lines are compared with expected
 * text, so new wording in the reader can fail these tests.
 */
#include "internal/vocari/resources/data_pack/data_pack.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"

namespace vocari_client {
namespace {

// A small writer for tests only, independent of the reader: it lays out packs the way
// the format describes them, and lets a test break any field afterwards.
void PutU16(std::string* out, uint32_t v) {
  // Low byte first: 0x1234 is stored as 34 12, and bits above the low 16 are dropped.
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
void PutU32(std::string* out, uint32_t v) {
  // Low half first completes the little-endian order: 5 becomes 05 00 00 00.
  PutU16(out, v & 0xffff);
  PutU16(out, v >> 16);
}
// Overwrites four bytes in place and leaves the length alone; the caller keeps |at| + 4 within the
// string.
void SetU32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void SetU16(std::string* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<char>(v & 0xff);
  (*out)[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

// Both lists are written in the order given, without sorting or checks, so a test has to list its
// ids in ascending order.
struct PackLayout {
  uint32_t version = 5;
  std::vector<std::pair<uint16_t, std::string>> resources;  // Sorted by id.
  std::vector<std::pair<uint16_t, uint16_t>> aliases;       // Sorted by id.
};

size_t HeaderSize(uint32_t version) { return version == 4 ? 9 : 12; }

// Where entry |i| of a pack written by WritePack starts.
size_t EntryAt(const PackLayout& layout, size_t i) { return HeaderSize(layout.version) + 6 * i; }
// Skips the N entries and the sentinel: with three resources in version 5 the aliases start at 12
// + 6 * 4 = 36. Passing the alias count as |j| gives the start of the data.
size_t AliasAt(const PackLayout& layout, size_t j) {
  return HeaderSize(layout.version) + 6 * (layout.resources.size() + 1) + 4 * j;
}

std::string WritePack(const PackLayout& layout) {
  std::string out;
  PutU32(&out, layout.version);
  if (layout.version == 4) {
    PutU32(&out, static_cast<uint32_t>(layout.resources.size()));
    out.push_back(1);  // Text encoding.
  } else {
    out.push_back(1);
    out.append(3, '\0');
    PutU16(&out, static_cast<uint32_t>(layout.resources.size()));
    PutU16(&out, static_cast<uint32_t>(layout.aliases.size()));
  }
  // |out| holds just the header here, so this sum is where the data will start. For
  // ThreeResources(5) it is 12 + 24 + 8 = 44, and the entries get offsets 44, 47 and 53.
  uint32_t offset = static_cast<uint32_t>(out.size() + 6 * (layout.resources.size() + 1) +
                                          4 * layout.aliases.size());
  for (const auto& resource : layout.resources) {
    PutU16(&out, resource.first);
    PutU32(&out, offset);
    offset += static_cast<uint32_t>(resource.second.size());
  }
  // The sentinel's offset is the total size, 60 in that example, which gives the last resource its
  // end.
  PutU16(&out, 0);
  PutU32(&out, offset);
  // A version 4 header has no alias count, so layouts of that version keep this list empty.
  for (const auto& alias : layout.aliases) {
    PutU16(&out, alias.first);
    PutU16(&out, alias.second);
  }
  for (const auto& resource : layout.resources) out += resource.second;
  return out;
}

// The gaps between ids leave room for misses such as 11 and for aliases: 15 leads to entry 0 and
// 25 to entry 2.
PackLayout ThreeResources(uint32_t version) {
  PackLayout layout;
  layout.version = version;
  layout.resources = {{10, "ten"}, {20, "twenty"}, {30, "thirty!"}};
  if (version == 5) layout.aliases = {{15, 0}, {25, 2}};
  return layout;
}

// The bytes in a heap block of exactly their size, so that any read past the end is
// caught by the address sanitizer.
class ExactBuffer {
 public:
  // An empty string still gets a one-byte block, while size() reports 0.
  explicit ExactBuffer(const std::string& bytes)
      : size_(bytes.size()), data_(new uint8_t[std::max<size_t>(bytes.size(), 1)]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

std::vector<std::string> Errors(const base::test::ScopedLogCapture& capture) {
  return capture.MessagesAt(base::LOG_ERROR);
}

TEST(DataPackTest, MalformedPacks) {
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
    std::string error;  // Empty: nothing logged.
  };
  const std::string valid4 = WritePack(ThreeResources(4));
  const std::string valid5 = WritePack(ThreeResources(5));
  // These are refused without a log line: too few bytes for a header, or a version of 0. The
  // refusals added below must log exactly one line each.
  std::vector<Case> cases = {
      {"empty", "", false, ""},
      {"one byte", std::string(1, '\x05'), false, ""},
      {"four bytes", valid5.substr(0, 4), false, ""},
      {"version 0", std::string(16, '\0'), false, ""},
      {"version 4 under 9 bytes", valid4.substr(0, 8), false, ""},
      {"version 5 under 12 bytes", valid5.substr(0, 11), false, ""},
  };
  {
    std::string v3 = valid5;
    SetU32(&v3, 0, 3);
    cases.push_back({"version 3", v3, false, "Bad data pack version: got 3, expected 4 or 5"});
  }
  const std::string too_short = "Data pack file corruption: too short for number of entries.";
  {
    std::string nine;
    PutU32(&nine, 4);
    PutU32(&nine, 0);
    nine.push_back(1);
    // Even a pack without entries needs its sentinel, so the smallest version 4 pack takes 9 + 6 =
    // 15 bytes.
    cases.push_back({"version 4 of exactly 9 bytes", nine, false, too_short});
  }
  // Both counts would slip through 32-bit arithmetic: 0xFFFFFFFF + 1 wraps to 0, and 6 *
  // (0x2AAAAAAA + 1) is 2^32 + 2, which wraps to 2 and would seem to fit.
  for (uint32_t count : {0xFFFFFFFFu, 0x2AAAAAAAu}) {
    std::string huge = valid4;
    SetU32(&huge, 4, count);
    cases.push_back({"huge version 4 count", huge, false, too_short});
  }
  {
    std::string aliases = valid5;
    // Bytes 10 and 11 hold the alias count; 65535 aliases would take 262,140 bytes in a pack of
    // 60.
    SetU16(&aliases, 10, 0xFFFF);
    cases.push_back({"alias count beyond the bytes", aliases, false, too_short});
  }
  const PackLayout layout5 = ThreeResources(5);
  {
    std::string past = valid5;
    // The offset follows the entry's 2-byte id, hence the + 2. It becomes 61 in a pack of 60
    // bytes.
    SetU32(&past, EntryAt(layout5, 1) + 2, static_cast<uint32_t>(past.size() + 1));
    cases.push_back({"offset of length + 1", past, false,
                     "Data pack file corruption: Entry #1 past end."});
    std::string at_end = valid5;
    // An offset of 60 points just behind the last byte and is still accepted, since an empty
    // resource at the end has exactly that offset.
    SetU32(&at_end, EntryAt(layout5, 1) + 2, static_cast<uint32_t>(at_end.size()));
    cases.push_back({"offset equal to the length", at_end, true, ""});
  }
  {
    std::string alias = valid5;
    // Valid indexes are 0 to 2. Entry 3 is the sentinel, which has no following entry to mark an
    // end.
    SetU16(&alias, AliasAt(layout5, 1) + 2, 3);  // N = 3.
    cases.push_back({"alias index of N", alias, false,
                     "Data pack file corruption: Alias #1 past end."});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::ScopedLogCapture capture(false);
    ExactBuffer buffer(c.bytes);
    DataPack pack;
    EXPECT_EQ(pack.LoadFromBuffer(buffer.data(), buffer.size()), c.loads);
    if (c.error.empty()) {
      EXPECT_TRUE(Errors(capture).empty());
    } else {
      // Comparing whole vectors also catches a second, unexpected ERROR line.
      EXPECT_EQ(Errors(capture), std::vector<std::string>{c.error});
    }
    std::string out = "untouched";
    if (!c.loads) {
      EXPECT_FALSE(pack.GetStringPiece(10, &out));
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(DataPackTest, LookupsDirectAndThroughAliases) {
  for (uint32_t version : {4u, 5u}) {
    SCOPED_TRACE(version);
    const std::string bytes = WritePack(ThreeResources(version));
    ExactBuffer buffer(bytes);
    DataPack pack;
    ASSERT_TRUE(pack.LoadFromBuffer(buffer.data(), buffer.size()));
    struct Lookup {
      uint16_t id;
      bool found;
      std::string data;
    };
    std::vector<Lookup> lookups = {
        {10, true, "ten"}, {20, true, "twenty"}, {30, true, "thirty!"},
        {0, false, ""},    {11, false, ""},      {31, false, ""}, {65535, false, ""},
    };
    if (version == 5) {
      lookups.push_back({15, true, "ten"});
      lookups.push_back({25, true, "thirty!"});
    } else {
      // Without an alias table, 15 has to miss.
      lookups.push_back({15, false, ""});
    }
    for (const Lookup& l : lookups) {
      std::string out;
      EXPECT_EQ(pack.GetStringPiece(l.id, &out), l.found) << l.id;
      EXPECT_EQ(out, l.data) << l.id;
    }
  }
}

TEST(DataPackTest, EmptyVersion5PackFindsNothing) {
  const std::string bytes = WritePack(PackLayout{});
  ASSERT_EQ(bytes.size(), 18u);  // Header and the sentinel.
  ExactBuffer buffer(bytes);
  DataPack pack;
  ASSERT_TRUE(pack.LoadFromBuffer(buffer.data(), buffer.size()));
  // 0 is the sentinel's id, so its lookup would succeed if the search ran one entry too far.
  for (int id : {0, 1, 33708, 65535}) {
    std::string out;
    EXPECT_FALSE(pack.GetStringPiece(static_cast<uint16_t>(id), &out)) << id;
  }
}

TEST(DataPackTest, EmptyResourceAndOffsetAtTheEnd) {
  PackLayout layout;
  // The data starts at 36, so the offsets are 36, 36 and 39, the last equal to the buffer's
  // length. Two equal neighbouring offsets mean an empty resource.
  layout.resources = {{1, ""}, {2, "two"}, {3, ""}};
  ExactBuffer buffer(WritePack(layout));
  DataPack pack;
  ASSERT_TRUE(pack.LoadFromBuffer(buffer.data(), buffer.size()));
  // Starts non-empty to show that finding an empty resource overwrites it.
  std::string out = "x";
  EXPECT_TRUE(pack.GetStringPiece(1, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(pack.GetStringPiece(3, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(pack.GetStringPiece(2, &out));
  EXPECT_EQ(out, "two");
}

TEST(DataPackTest, DescendingOffsetsFailTheLookupWithAnError) {
  const PackLayout layout = ThreeResources(5);
  std::string bytes = WritePack(layout);
  // Entry 1 ("twenty") now starts after entry 2's start.
  const size_t entry2_offset = bytes.size() - std::string("thirty!").size();
  // Entry 1 moves from 47 to 56 while entry 2 stays at 53, so its length would be negative. Each
  // offset alone lies within the buffer, so loading accepts the pack and the lookup has to notice.
  SetU32(&bytes, EntryAt(layout, 1) + 2, static_cast<uint32_t>(entry2_offset + 3));
  ExactBuffer buffer(bytes);
  DataPack pack;
  base::test::ScopedLogCapture capture(false);
  ASSERT_TRUE(pack.LoadFromBuffer(buffer.data(), buffer.size()));
  std::string out;
  EXPECT_FALSE(pack.GetStringPiece(20, &out));
  ASSERT_EQ(Errors(capture).size(), 1u);
  // rfind at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(Errors(capture)[0].rfind("Entry #1 in data pack ", 0), 0u) << Errors(capture)[0];
  // Entry 0 now ends where entry 1 starts: longer, but still inside the buffer.
  EXPECT_TRUE(pack.GetStringPiece(10, &out));
  // 16 is the length of the three strings together, so the data starts at 44 and the result has 56
  // - 44 = 12 bytes.
  EXPECT_EQ(out.size(), entry2_offset + 3 - (bytes.size() - 16));
}

TEST(DataPackTest, TablesAtOddAddresses) {
  const std::string bytes = WritePack(ThreeResources(5));
  // The heap block itself is aligned, so these shifts put the entries 13 and 15 bytes in and the
  // aliases 37 and 39 bytes in. Reading the fields through a cast pointer would be a misaligned
  // access.
  for (size_t shift : {1u, 3u}) {
    ExactBuffer buffer(std::string(shift, '\xAA') + bytes);
    DataPack pack;
    ASSERT_TRUE(pack.LoadFromBuffer(buffer.data() + shift, buffer.size() - shift));
    std::string out;
    EXPECT_TRUE(pack.GetStringPiece(25, &out));
    EXPECT_EQ(out, "thirty!");
  }
}

// Random damage to valid packs: loading never reads out of bounds (the buffers are
// exact heap blocks under the address sanitizer), and every lookup of a pack that
// loaded returns bytes found inside the buffer.
TEST(DataPackTest, SeededMutationsStayInBounds) {
  // The fixed seed repeats the same rounds on each run, so a failure can be reproduced from its
  // round number.
  std::mt19937 random(20261216);
  base::test::ScopedLogCapture capture(false);  // Keeps the expected ERROR lines quiet.
  int loaded = 0;
  for (int round = 0; round < 4000; ++round) {
    PackLayout layout;
    layout.version = random() % 2 ? 5 : 4;
    const int count = random() % 6;
    uint16_t id = static_cast<uint16_t>(random() % 50);
    for (int i = 0; i < count; ++i) {
      // Adding at least 1 keeps the ids strictly ascending. They reach at most 49 + 5 * 20 = 149,
      // below the alias ids, which start at 200.
      id = static_cast<uint16_t>(id + 1 + random() % 20);
      layout.resources.push_back({id, std::string(random() % 9, static_cast<char>('a' + i))});
    }
    // An alias needs an entry to point at, and with a count of 0 the modulo below would divide by
    // zero.
    if (layout.version == 5 && count > 0) {
      for (int j = 0; j < static_cast<int>(random() % 3); ++j) {
        layout.aliases.push_back({static_cast<uint16_t>(200 + j),
                                static_cast<uint16_t>(random() % count)});
      }
    }
    std::string bytes = WritePack(layout);
    const int damage = 1 + random() % 4;
    for (int d = 0; d < damage; ++d) {
      switch (random() % 3) {
        case 0:  // Any byte.
          bytes[random() % bytes.size()] = static_cast<char>(random());
          break;
        case 1:  // A byte of the header or the index, where it matters most.
          // The bound is where the data starts, or the current size if an earlier truncation cut
          // deeper.
          bytes[random() % std::min<size_t>(bytes.size(), AliasAt(layout, layout.aliases.size()))] =
              static_cast<char>(random() % 2 ? 0xFF : random());
          break;
        default:  // Truncation.
          bytes.resize(random() % (bytes.size() + 1));
          break;
      }
      // With no bytes left, a further pass would take a modulo by zero.
      if (bytes.empty()) break;
    }
    ExactBuffer buffer(bytes);
    DataPack pack;
    if (!pack.LoadFromBuffer(buffer.data(), buffer.size())) continue;
    ++loaded;
    for (int lookup = 0; lookup < 300; ++lookup) {
      std::string out;
      if (!pack.GetStringPiece(static_cast<uint16_t>(lookup), &out)) continue;
      ASSERT_LE(out.size(), bytes.size());
      // An empty result matches at begin(), which differs from end() because a pack that loaded
      // has bytes.
      ASSERT_NE(std::search(bytes.begin(), bytes.end(), out.begin(), out.end()), bytes.end())
          << "round " << round << " id " << lookup;
    }
  }
  EXPECT_GT(loaded, 100);  // The mutations do reach the lookups.
}

}  // namespace
}  // namespace vocari_client
