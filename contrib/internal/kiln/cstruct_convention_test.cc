/*
 * Exercises the value conversions and callback structs with both sides of the boundary played in
 * one process. The value tests run tables of ordinary and extreme inputs, or send lists and pairs
 * out and read them back. The callback tests build a struct around data that points at counters,
 * run it through its C function pointer or through a wrapping callback, then compare run and free
 * counts. Each struct built here is ended once, either by a direct destroy or by the wrapper that
 * holds it.
 */
#include "contrib/internal/kiln/cstruct_convention.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

using ::testing::ElementsAre;

TEST(CStructConventionTest, HeaderIsWrittenWithTagAndContext) {
  CStructHeader header;
  // The non-zero fill makes a field that the initializer leaves untouched show up as 0xAB bytes.
  std::memset(&header, 0xAB, sizeof(header));
  int context_target = 0;
  InitCStructHeader(&header, &context_target);
  EXPECT_EQ(header.tag, 0x1ab11ab1u);
  EXPECT_EQ(header.reserved, 0u);
  EXPECT_EQ(header.context, &context_target);
  EXPECT_EQ(header.peer, nullptr);

  // A received struct's reserved word becomes a context, widened.
  header.reserved = 0xFFFFFFF0u;
  // The top bit is set on purpose: with 64-bit pointers, a sign-extending conversion would give
  // 0xFFFFFFFFFFFFFFF0 and fail.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ContextFromReserved(header)), 0xFFFFFFF0u);
  EXPECT_EQ(sizeof(CStructHeader), 8 + 2 * sizeof(void*));
}

TEST(CStructConventionTest, StringsAndBools) {
  // An empty string crosses as size 0, whatever the pointer.
  EXPECT_EQ(FromCString(nullptr, 0), "");
  EXPECT_EQ(FromCString("junk", 0), "");
  // Every byte of the count arrives, NULs included.
  const char bytes[] = {'a', '\0', 'b', '\0'};
  // Starting from a non-empty string tells assigning from appending, and the later empty delivery
  // must clear it.
  std::string result = "old content";
  AssignStringSink(bytes, sizeof(bytes), &result);
  EXPECT_EQ(result, std::string(bytes, sizeof(bytes)));
  AssignStringSink(nullptr, 0, &result);
  EXPECT_EQ(result, "");

  EXPECT_TRUE(FromCBool(2));
  EXPECT_TRUE(FromCBool(-1));
  EXPECT_FALSE(FromCBool(0));
  EXPECT_EQ(ToCBool(true), 1);
  EXPECT_EQ(ToCBool(false), 0);
}

// Rows such as 0.555 (55.5 becomes 55) and -0.555 (-55, where rounding down would give -56) pin
// the truncation. Infinity counts as not finite and gives 0, while the huge but finite 1e30
// saturates.
TEST(CStructConventionTest, VolumeTable) {
  struct Case {
    float volume;
    int32_t percent;
  } const kCases[] = {
      {0.555f, 55},
      {0.999f, 99},
      {0.5f, 50},
      {0.0f, 0},
      {1.0f, 100},
      {-0.555f, -55},  // Truncation is toward zero.
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
      {1e30f, std::numeric_limits<int32_t>::max()},
      {-1e30f, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(VolumeToPercent(c.volume), c.percent) << c.volume;
  }
  // The way back is compared exactly, so it must yield the float nearest 0.55, as 55 / 100.0f
  // does. The pair is lossy: 0.555 goes out as 55 and returns as 0.55.
  EXPECT_EQ(PercentToVolume(55), 0.55f);
  EXPECT_EQ(PercentToVolume(50), 0.5f);
  EXPECT_EQ(PercentToVolume(0), 0.0f);
}

// 0.5 times 2^32 is 2^31, or 0x80000000. 1.0 would need 2^32, one more than a uint32_t holds,
// hence the saturated value. Unlike a volume, positive infinity saturates here too.
TEST(CStructConventionTest, FractionTable) {
  struct Case {
    float fraction;
    uint32_t fixed;
  } const kCases[] = {
      {1.0f, 0xFFFFFFFFu},
      {2.5f, 0xFFFFFFFFu},
      {std::numeric_limits<float>::infinity(), 0xFFFFFFFFu},
      {0.0f, 0u},
      {-0.5f, 0u},
      {-std::numeric_limits<float>::infinity(), 0u},
      {std::numeric_limits<float>::quiet_NaN(), 0u},
      {0.5f, 0x80000000u},
      {0.25f, 0x40000000u},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FractionToFixedPoint(c.fraction), c.fixed) << c.fraction;
  }
  // 0xFFFFFFFF / 2^32 is just below 1, closer than a float's 24-bit significand can express, so it
  // rounds to 1.0f and a full fraction survives the round trip.
  EXPECT_EQ(FixedPointToFraction(0xFFFFFFFFu), 1.0f);
  EXPECT_EQ(FixedPointToFraction(0x80000000u), 0.5f);
  EXPECT_EQ(FixedPointToFraction(0u), 0.0f);
}

// Records the calls of the list functions in order.
struct ListLog {
  std::vector<std::string> calls;
};

TEST(CStructConventionTest, ListResultsReserveOnceThenAddInOrder) {
  ListLog log;
  // The lambdas capture nothing, which lets them convert to plain C function pointers; the log
  // reaches them only through the user pointer.
  ReportInt32List(
      {1, 0, 2},
      [](size_t count, void* user) {
        static_cast<ListLog*>(user)->calls.push_back("reserve " + std::to_string(count));
      },
      [](const int32_t* element, void* user) {
        static_cast<ListLog*>(user)->calls.push_back("add " + std::to_string(*element));
      },
      &log);
  EXPECT_THAT(log.calls, ElementsAre("reserve 3", "add 1", "add 0", "add 2"));

  // The receiving side's own functions rebuild the lists.
  std::vector<int32_t> ints;
  // The user pointer is untyped, so the vector's element type must match the reserve and add
  // functions passed with it.
  ReportInt32List({7, -8}, &Int32ListReserve, &Int32ListAdd, &ints);
  EXPECT_THAT(ints, ElementsAre(7, -8));
  std::vector<std::string> strings;
  // The explicit length 3 keeps the embedded NUL, and the empty string must still arrive as an
  // element of its own.
  ReportStringList({"leaf", "", std::string("i\0m", 3)}, &StringListReserve, &StringListAdd,
                   &strings);
  EXPECT_THAT(strings, ElementsAre("leaf", "", std::string("i\0m", 3)));

  const int32_t argument[] = {4, 5, 6};
  EXPECT_THAT(FromCInt32List(argument, 3), ElementsAre(4, 5, 6));
  EXPECT_TRUE(FromCInt32List(nullptr, 0).empty());
}

// A pair source that reuses one buffer: a callee that asks for the next pair before
// copying the last would see it overwritten.
struct ReusingSource {
  std::vector<std::string> indexes_asked;
  // Storage behind the returned views. As members they outlive the source call, but the next call
  // replaces their contents.
  std::string first, second;
};

TEST(CStructConventionTest, PairSourceIsAskedInOrderAndEachPairCopied) {
  ReusingSource source;
  const StringPairList pairs = ReadStringPairs(
      3,
      [](void* user, size_t index, StringPairView* view) {
        auto* s = static_cast<ReusingSource*>(user);
        s->indexes_asked.push_back(std::to_string(index));
        s->first = "user" + std::to_string(index);
        s->second = "token" + std::to_string(index);
        *view = {s->first.data(), s->first.size(), s->second.data(), s->second.size()};
      },
      &source);
  EXPECT_THAT(source.indexes_asked, ElementsAre("0", "1", "2"));
  ASSERT_EQ(pairs.size(), 3u);
  // By now the source's buffer holds "user2" and "token2", so pair 0 is right only if it was
  // copied in time.
  EXPECT_EQ(pairs[0], std::make_pair(std::string("user0"), std::string("token0")));
  EXPECT_EQ(pairs[2], std::make_pair(std::string("user2"), std::string("token2")));

  // The sending side's source over a list.
  const StringPairList sent = {{"a", "1"}, {"", "2"}};
  // The const_cast only fits the list into the void* parameter; the source reads it as a const
  // list.
  const StringPairList received =
      ReadStringPairs(sent.size(), &StringPairListSource, const_cast<StringPairList*>(&sent));
  EXPECT_EQ(received, sent);
  // With a count of 0 no index is asked for, so the null list is not touched.
  EXPECT_TRUE(ReadStringPairs(0, &StringPairListSource, nullptr).empty());
}

// A callback's data with counters: the free function deletes it and counts.
struct Counters {
  // Kept apart from the callback's data, so that the counts stay readable after the data is
  // deleted.
  int runs = 0;
  int frees = 0;
  std::vector<std::string> values;
};
struct CallbackData {
  Counters* counters;
};

// The text may be a temporary that lives only for the call, so it is copied into the recorded
// entry.
void RunIntString(void* data, int32_t status, const std::string& text) {
  Counters* c = static_cast<CallbackData*>(data)->counters;
  ++c->runs;
  c->values.push_back(std::to_string(status) + ":" + text);
}
// The count goes up before the delete because the counters are reached through the data.
void FreeData(void* data) {
  ++static_cast<CallbackData*>(data)->counters->frees;
  delete static_cast<CallbackData*>(data);
}

// The returned callback owns the new data and frees it through FreeData; the counters must outlive
// it.
PortableCallback<int32_t, const std::string&> CountingCallback(Counters* counters) {
  return PortableCallback<int32_t, const std::string&>(new CallbackData{counters},
                                                       &RunIntString, &FreeData);
}

// Calls the struct as the other side would. The cast must name the C form for these argument
// types, since the slot stores an untyped function pointer.
void RunC(CallbackCStruct* cs, int32_t status, const std::string& text) {
  reinterpret_cast<CallbackRunIntString>(cs->run)(cs, status, text.data(), text.size());
}

TEST(CStructConventionTest, SingleShotCallbackStructRunsOnce) {
  Counters counters;
  auto callback = CountingCallback(&counters);
  int context_target = 0;
  CallbackCStruct* cs =
      MakeCallbackCStruct(std::move(callback), CallbackKind::kSingleShot, &context_target);
  EXPECT_TRUE(callback.is_null());  // Taken over.
  EXPECT_EQ(cs->header.tag, 0x1ab11ab1u);
  EXPECT_EQ(cs->header.context, &context_target);

  RunC(cs, 3, "first");
  // The first run cleared run_fn before calling the callback, so this one returns at once. The
  // data was freed in that first run too, leaving nothing for destroy to free again.
  RunC(cs, 4, "second");
  EXPECT_EQ(counters.runs, 1);
  EXPECT_EQ(counters.frees, 1);
  EXPECT_THAT(counters.values, ElementsAre("3:first"));
  // Destroying it after the run frees only the struct.
  cs->destroy(cs);
  EXPECT_EQ(counters.frees, 1);
}

TEST(CStructConventionTest, RepeatingCallbackStructRunsEachTimeAndFreesAtDestroy) {
  Counters counters;
  CallbackCStruct* cs = MakeCallbackCStruct(CountingCallback(&counters),
                                            CallbackKind::kRepeating, nullptr);
  // A repeating run leaves the data and both function pointers in place, so the free count stays 0
  // until destroy.
  RunC(cs, 1, "a");
  RunC(cs, 2, "b");
  RunC(cs, 3, "");
  EXPECT_EQ(counters.runs, 3);
  EXPECT_EQ(counters.frees, 0);
  EXPECT_THAT(counters.values, ElementsAre("1:a", "2:b", "3:"));
  cs->destroy(cs);
  EXPECT_EQ(counters.frees, 1);
}

TEST(CStructConventionTest, CallbackStructWithoutRunFunctionIgnoresRun) {
  Counters counters;
  CallbackCStruct* cs = MakeCallbackCStruct(
      PortableCallback<int32_t, const std::string&>(new CallbackData{&counters}, nullptr,
                                                    &FreeData),
      CallbackKind::kSingleShot, nullptr);
  // The missing run function is noticed before the single-shot branch clears anything, so the data
  // stays held for destroy to free.
  RunC(cs, 1, "ignored");
  EXPECT_EQ(counters.runs, 0);
  EXPECT_EQ(counters.frees, 0);
  cs->destroy(cs);  // Still frees its data and itself.
  EXPECT_EQ(counters.frees, 1);
}

TEST(CStructConventionTest, ForwardedCallbackDestroysTheStructExactlyOnce) {
  struct Case {
    const char* name;
    CallbackKind kind;
    int run_times;  // Through the forwarder; 0 drops it unrun.
    int expected_runs;
  } const kCases[] = {
      {"single-shot run", CallbackKind::kSingleShot, 1, 1},
      {"single-shot dropped", CallbackKind::kSingleShot, 0, 0},
      {"repeating run three times", CallbackKind::kRepeating, 3, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner scope because the last free may happen when the wrapper goes out
    // of scope.
    Counters counters;
    {
      PortableCallback<int32_t, const std::string&> forwarded =
          WrapCallbackCStruct<int32_t, const std::string&>(
              MakeCallbackCStruct(CountingCallback(&counters), c.kind, nullptr));
      for (int i = 0; i < c.run_times; ++i) {
        if (c.kind == CallbackKind::kSingleShot) {
          forwarded.RunOnce(7, "x");
        } else {
          forwarded.RunRepeating(7, "x");
        }
      }
    }  // Dropping the forwarded callback destroys the struct (LSan checks the struct).
    EXPECT_EQ(counters.runs, c.expected_runs);
    // A single-shot run frees the data inside the run, and the later destroy finds none. When
    // dropped unrun or repeating, the data is freed by destroy itself. Both paths must total one.
    EXPECT_EQ(counters.frees, 1);
  }
  // The extra parentheses keep the macro from splitting its argument at the comma in the template
  // list.
  EXPECT_TRUE((WrapCallbackCStruct<int32_t, const std::string&>(nullptr).is_null()));
}

TEST(CStructConventionTest, EveryCallbackFormCarriesItsValues) {
  std::vector<std::string> log;
  auto record = [&log](std::string entry) { log.push_back(std::move(entry)); };
  using Record = decltype(record);
  // The recording lambda captures the log, so it cannot be a C function pointer itself; it travels
  // as callback data instead. It lives on the stack, which is why the callbacks below have a null
  // free function.
  auto* record_ptr = &record;

  // Built on the C++ side, forwarded, and run through the forwarder: each value makes
  // the round trip through its C form.
  {
    // The builder deduces the value types from its callback, but the struct pointer carries none,
    // so the wrapper must be given the same list explicitly or it would call run through the wrong
    // form.
    auto cb = WrapCallbackCStruct<>(MakeCallbackCStruct(
        PortableCallback<>(record_ptr, [](void* d) { (*static_cast<Record*>(d))("none"); },
                           nullptr),
        CallbackKind::kSingleShot, nullptr));
    cb.RunOnce();
  }
  {
    // A bool crosses as a 32-bit int: true leaves as 1 and is turned back into a bool before the
    // callback sees it.
    auto cb = WrapCallbackCStruct<bool>(MakeCallbackCStruct(
        PortableCallback<bool>(
            record_ptr,
            [](void* d, bool v) { (*static_cast<Record*>(d))(v ? "true" : "false"); },
            nullptr),
        CallbackKind::kRepeating, nullptr));
    cb.RunRepeating(true);
    cb.RunRepeating(false);
  }
  {
    auto cb = WrapCallbackCStruct<const std::string&>(MakeCallbackCStruct(
        PortableCallback<const std::string&>(
            record_ptr,
            [](void* d, const std::string& v) { (*static_cast<Record*>(d))("s=" + v); },
            nullptr),
        CallbackKind::kSingleShot, nullptr));
    cb.RunOnce(std::string("a\0b", 3));
  }
  {
    auto cb = WrapCallbackCStruct<int32_t, const std::string&, const std::string&>(
        MakeCallbackCStruct(
            PortableCallback<int32_t, const std::string&, const std::string&>(
                record_ptr,
                [](void* d, int32_t v, const std::string& a, const std::string& b) {
                  (*static_cast<Record*>(d))(std::to_string(v) + "," + a + "," + b);
                },
                nullptr),
            CallbackKind::kSingleShot, nullptr));
    // Distinct strings, so swapping the two pointer and size pairs would change the logged entry.
    cb.RunOnce(0, "jwt", "key");
  }
  // The length 5 covers "s=" plus the three bytes of the string, including its NUL.
  EXPECT_THAT(log, ElementsAre("none", "true", "false", std::string("s=a\0b", 5), "0,jwt,key"));
}

}  // namespace
}  // namespace vocari
