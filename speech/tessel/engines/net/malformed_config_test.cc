// Malformed configurations: hand-made streams that each break one rule, and
// builder-made configurations cut and corrupted everywhere. Runs under ASan/UBSan;
// an allocation sized from an unchecked count trips the allocation cap below.
#include <chrono>
#include <functional>
#include <random>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "speech/micro/data/buffer_io_stream.h"
#include "speech/tessel/engines/net/network_config_updater.h"
#include "speech/tessel/engines/net/testing/config_builder.h"
#include "speech/tessel/engines/net/testing/raw_record_writer.h"

// Checks that damaged network configurations are refused cleanly instead of crashing or
// over-allocating. One test feeds a table of small hand-written records and matches the logged
// reason for each refusal. The other serializes valid configurations, then shortens them and
// changes their bytes one at a time, passing each result through read, upgrade, write and reread.
// Much of the checking is done by the sanitizers, so many inputs carry no expected result beyond
// not tripping them.
extern "C" const char* __asan_default_options() {
  // With allocator_may_return_null=0, a request above 64 MB ends the process instead of yielding
  // null. A reader therefore cannot pass by attempting a huge allocation and handling its failure;
  // it has to reject the count first.
  return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace tessel {
namespace {

using testing::RawRecordWriter;

// Payload for n zero-valued floats at four bytes each, so Floats(2) is 8 bytes.
std::vector<uint8_t> Floats(size_t n) { return std::vector<uint8_t>(4 * n, 0); }

// Lets one table hold cases for different record types. Each call creates a fresh record that the
// caller owns; the loop below puts it straight into a unique_ptr.
template <typename T>
std::function<micro::DataStruct*()> Make() {
  return [] { return new T(); };
}

TEST(MalformedConfigTest, HandMadeCasesAreRefusedWithAnErrorLine) {
  struct Case {
    const char* name;
    std::function<micro::DataStruct*()> make;
    RawRecordWriter bytes;
    // Text that must appear in the log, so that a case refused for some unrelated reason still
    // fails the test.
    const char* message;
  };
  // A DnnLayerConfig prefix with sizes and biases already read.
  auto dnn_with_biases = [](RawRecordWriter w) {
    // Writes four fields: version 2, one input, two outputs and a matching array of two biases.
    // The caller has already written the field count, so it passes Count(5) and appends exactly
    // one more field, the offending one.
    return w.Id(17).U16(2).Id(1).I32(1).Id(2).I32(2).Id(5).ArrayOf(Floats(2));
  };
  // Count must equal the number of fields that follow, or a case would fail for the wrong reason.
  // The two 65536 by 65536 cases multiply to 2^32, which wraps to 0 in 32 bits and would look like
  // a valid empty array. The ordering cases change a size after its data was read: biases holding
  // two floats would be paired with n_outputs of 100. The smallest int32 is written as -2147483647
  // - 1 because 2147483648 does not fit in an int before the minus applies.
  std::vector<Case> cases = {
      {"svdf product of 2^32", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(7).Id(3).U16(2).Id(1).I32(65536).Id(2).I32(1).Id(5)
           .I32(65536).Id(7).ArrayOf(Floats(1)).Id(8).I16(1).Id(11)
           .Matrix(0, {}),
       "Failed to read feature_weight_matrices"},
      {"dnn invariant product past 32 bits", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(2).Id(1).I32(65536).Id(2).I32(65536),
       "Check failed: 0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
       "(this->n_outputs * this->n_inputs) : 0)"},
      {"values_size after values", Make<SerializedTesselMatrix>(),
       RawRecordWriter().Count(4).Id(253).I32(4).Id(2).ArrayOf(Floats(1)).Id(253).I32(400)
           .Id(3).I32(0),
       "values_size occurs after data it sizes or selects in SerializedTesselMatrix"},
      {"n_outputs after biases", Make<DnnLayerConfig>(),
       dnn_with_biases(RawRecordWriter().Count(5)).Id(2).I32(100),
       "n_outputs occurs after data it sizes or selects in DnnLayerConfig"},
      {"biases twice", Make<DnnLayerConfig>(),
       dnn_with_biases(RawRecordWriter().Count(5)).Id(5).ArrayOf(Floats(2)),
       "biases occurs more than once in DnnLayerConfig"},
      {"weight_type after an obsolete array", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(5).Id(1).I32(1).Id(2).I32(0).Id(7).I32(0).Id(4).Id(7).I32(1),
       "weight_type occurs after data it sizes or selects in DnnLayerConfig"},
      {"coupled gates after input_biases", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(3).Id(3).I32(1).Id(9).ArrayOf(Floats(4)).Id(104).U8(1),
       "couple_input_forget_gates occurs after data it sizes or selects in LstmLayerConfig"},
      {"coupled gates after the forget matrices", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(5).Id(81).I16(0).Id(3).I32(0).Id(1).I32(0).Id(86).Id(104).U8(1),
       "couple_input_forget_gates occurs after data it sizes or selects in LstmLayerConfig"},
      {"config_type after config", Make<LayerConfig>(),
       RawRecordWriter().Count(3).Id(2).I32(1).Id(1).Count(0).Id(2).I32(7),
       "config_type occurs after data it sizes or selects in LayerConfig"},
      {"matrix group twice", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(5).Id(12).I16(0).Id(1).I32(0).Id(2).I32(0).Id(14).Id(14),
       "weight_matrices occurs more than once in DnnLayerConfig"},
      {"optional matrix twice", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(5).Id(2).I32(0).Id(5).I32(0).Id(6).I32(0).Id(12).U8(0).Id(12)
           .U8(0),
       "time_weight_matrix occurs more than once in SvdfLayerConfig"},
      {"nested record twice", Make<EmbeddingLayerConfig>(),
       RawRecordWriter().Count(2).Id(1).Count(0).Id(1).Count(0),
       "base_config occurs more than once in EmbeddingLayerConfig"},
      {"negative K", Make<DnnLayerConfig>(), RawRecordWriter().Count(1).Id(12).I16(-1),
       "Negative value -1 for n_input_connections"},
      {"negative rank", Make<SvdfLayerConfig>(), RawRecordWriter().Count(1).Id(5).I32(-3),
       "Negative value -3 for rank"},
      {"negative memory_size", Make<SvdfLayerConfig>(),
       RawRecordWriter().Count(1).Id(6).I32(-2147483647 - 1),
       "Negative value -2147483648 for memory_size"},
      {"negative layers_size", Make<NeuralNetworkConfig>(),
       RawRecordWriter().Count(1).Id(252).I32(-1), "Negative value -1 for layers_size"},
      {"layers_size 2^31 - 1 in 20 bytes", Make<NeuralNetworkConfig>(),
       RawRecordWriter().Count(2).Id(252).I32(2147483647).Id(3).Bytes(std::vector<uint8_t>(13)),
       "Array of 2147483647 elements does not fit in the 13 bytes left in the stream"},
      {"name_length past the end", Make<LayerConfig>(),
       RawRecordWriter().Count(4).Id(2).I32(1).Id(1).Count(0).Id(8).U8(200).Id(7),
       "Failed to allocate memory for primitive array"},
      {"bool 2", Make<EmbeddingLayerConfig>(), RawRecordWriter().Count(1).Id(4).U8(2),
       "Invalid bool value 2 for west_input"},
      {"huge matrix group count", Make<DnnLayerConfig>(),
       RawRecordWriter().Count(4).Id(12).I16(32767).Id(1).I32(1).Id(2).I32(1).Id(14),
       "Group of 32767 matrices does not fit in the 0 bytes left in the stream"},
      {"huge array count", Make<LstmLayerConfig>(),
       RawRecordWriter().Count(2).Id(3).I32(2147483647).Id(9),
       "Failed to allocate memory for primitive array"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each iteration while possibly half filled, so ASan also checks the
    // cleanup of a record whose read stopped midway.
    std::unique_ptr<micro::DataStruct> record(c.make());
    // A new capture per case, opened before the read, keeps one case's messages from satisfying
    // the next.
    base::test::ScopedLogCapture log(false);
    EXPECT_FALSE(testing::Deserialize(c.bytes.bytes(), record.get()));
    EXPECT_TRUE(log.Contains(c.message))
        << (log.messages().empty() ? std::string("no log") : log.messages()[0]);
    // The refusal must also leave a line at error severity, which the text match alone does not
    // establish.
    EXPECT_FALSE(log.MessagesAt(base::LOG_ERROR).empty());
  }
  // A version field after the obsolete arrays stays legal.
  DnnLayerConfig dnn;
  // Baseline with no version field: a 1 by 1 float layer whose obsolete weights and biases hold
  // one float each.
  EXPECT_TRUE(testing::Deserialize(RawRecordWriter()
                                       .Count(5).Id(1).I32(1).Id(2).I32(1).Id(7).I32(0).Id(4)
                                       .ArrayOf(Floats(1)).Id(5).ArrayOf(Floats(1))
                                       .bytes(),
                                   &dnn));
  DnnLayerConfig later;
  // The same record with version 2 appended, hence a count of 6. Unlike weight_type, version may
  // follow the arrays.
  EXPECT_TRUE(testing::Deserialize(RawRecordWriter()
                                       .Count(6).Id(1).I32(1).Id(2).I32(1).Id(7).I32(0).Id(4)
                                       .ArrayOf(Floats(1)).Id(5).ArrayOf(Floats(1))
                                       .Id(17).U16(2)
                                       .bytes(),
                                   &later));
  EXPECT_EQ(later.version, 2);
  // Repeated scalars that size nothing read: the later value wins.
  DnnLayerConfig twice;
  // Field 3 is given as 4 and then as 0. No array length depends on it, so the repeat is harmless.
  EXPECT_TRUE(testing::Deserialize(
      RawRecordWriter().Count(2).Id(3).I32(4).Id(3).I32(0).bytes(), &twice));
  EXPECT_EQ(twice.activation, 0);
}

// Reads |bytes| the way a load does; whatever is accepted must write and read back.
// Returns 2, 1 or 0 like a load.
int LoadMutated(const std::vector<uint8_t>& bytes) {
  NeuralNetworkConfig config;
  if (!testing::Deserialize(bytes, &config)) return 1;
  // The upgrade result is only remembered here, because a configuration that fails to upgrade must
  // still survive the write and reread below.
  const bool upgraded = NetworkConfigUpdater().UpdateToCurrentVersion(&config);
  NeuralNetworkConfig copy;
  std::vector<uint8_t> written = testing::Serialize(config);
  // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
  // returning void.
  EXPECT_TRUE(testing::Deserialize(written, &copy));
  return upgraded ? 2 : 0;
}

TEST(MalformedConfigTest, CutAndCorruptedConfigurationsNeverCrash) {
  std::vector<std::vector<uint8_t>> sources;
  for (int32_t type = 0; type < 8; ++type) {
    for (int version : {1, 3}) {
      const bool has_v1 = type <= LAYER_TYPE_CONVOLUTION;
      // Layer types after LAYER_TYPE_CONVOLUTION are built only as version 3.
      if (version == 1 && !has_v1) continue;
      testing::RandomConfigOptions options;
      options.version = version;
      options.config_type = type;
      options.n_layers = 2;
      // Kept tiny because the work grows roughly with the square of the stream length: every byte
      // position yields several mutated streams, each of which is parsed again.
      options.max_size = 3;
      // Both versions are odd, so this follows the parity of the type: type 0 gets 1 and type 1
      // gets 0, whichever version is built.
      options.weight_type = (type + version) % 2;
      // The first argument differs for every pair and is the same on every run; type 2 at version
      // 3 gives 23.
      sources.push_back(testing::Serialize(*testing::BuildRandomConfig(type * 10 + version,
                                                                       options)));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const base::LogSeverity old_level = base::GetMinLogLevel();
  base::SetMinLogLevel(base::LOG_FATAL);  // Hundreds of thousands of refusals.
  int mutations = 0, results[3] = {0, 0, 0};
  for (const std::vector<uint8_t>& source : sources) {
    // The untouched source must load and upgrade. Otherwise the mutations would start from input
    // that is already bad and prove little.
    ASSERT_EQ(LoadMutated(source), 2);
    // Runs from the empty stream to one byte short of the full one; the full length was checked
    // just above.
    for (size_t cut = 0; cut < source.size(); ++cut) {
      // The outcome is counted rather than asserted, and the return value 0, 1 or 2 is directly
      // the index into results.
      ++results[LoadMutated(std::vector<uint8_t>(source.begin(), source.begin() + cut))];
      ++mutations;
    }
    for (size_t at = 0; at < source.size(); ++at) {
      // Tries both ends of the byte range, 1, the largest signed byte, and the original with its
      // top bit flipped. The cast is needed because ^ yields an int, and the braced list must have
      // a single element type.
      for (uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, uint8_t{0xff},
                            static_cast<uint8_t>(source[at] ^ 0x80)}) {
        // Skips values that change nothing. A source byte of 0 is thus replaced by 1, 0x7f, 0xff
        // and 0x80, giving four mutations instead of five.
        if (value == source[at]) continue;
        std::vector<uint8_t> mutated = source;
        mutated[at] = value;
        ++results[LoadMutated(mutated)];
        ++mutations;
      }
    }
  }
  // Restored before reporting, so that tests running later in the process can log and capture
  // errors again.
  base::SetMinLogLevel(old_level);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%d mutated configurations from %zu sources in %.2f s: %d loaded, %d refused, "
         "%d failed to upgrade\n",
         mutations, sources.size(), seconds, results[2], results[1], results[0]);
  // Guards against an empty victory: if every mutation were refused, or every one accepted, the
  // loops would have exercised only one side of the loader. Failed upgrades are reported but have
  // no required count.
  EXPECT_GT(results[1], 0);
  EXPECT_GT(results[2], 0);
}

}  // namespace
}  // namespace tessel
