// The TTS module through the real action processor and action queue, the real TTS
// queue and the real audio output manager. The platform side is the scripted output
// (which either plays Opus in Ogg itself, so chunk bytes reach it unchanged, or
// leaves decoding to the manager) or, once, ALSA's file PCM.
#include "internal/vocari/action/tts/tts_module.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/callback_helpers.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/time/time.h"
#include "contrib/platform/audio/audio_input.h"
#include "contrib/platform/audio/output/audio_output_provider_impl.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "contrib/platform/file/builtin_clips.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/net/base/address_tracker.h"
#include "internal/net/status/connection_status_checker.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/action_queue.h"
#include "internal/vocari/action/common_clock/common_clock_module.h"
#include "internal/vocari/action/common_clock/time_sync_responder.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/controller/synchronous_playback_requester.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/synchronous_playback_input.pb.h"
#include "shared/proto/tts_args.pb.h"
#include "shared/proto/typed_value.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vocari::api::ClientOp;
using vocari::api::ConversationDelta;
using vocari::api::client_op::SpeechOutputArgs;
using vocari::api::client_op::SynchronousPlaybackArgs;

// The fixture registers its queue in `cache_` under this name and `Run` passes it on by default.
// An operation run for another activity finds no queue and gets no action.
constexpr char kActivity[] = "activity-1";

// Stands in for a network with no addresses and never notifies an observer. The fixture hands it
// to the common-clock module and to the TTS module, which merely holds it.
class Tracker : public net::AddressTracker {
 public:
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void Init() override {}
  net::AddressList GetAddresses() override { return {}; }
  net::IPAddress GetLocalAddress() override { return net::IPAddress(); }
  net::IPAddress GetNetmask() override { return net::IPAddress(); }
};

class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}
};

// Lets the common-clock module be built without a real responder: `Start` reports success and does
// nothing else, and the requested endpoint and clock are ignored.
class NoResponderFactory : public CommonClockIo::Factory {
 public:
  class Responder : public TimeSyncResponder {
   public:
    bool Start() override { return true; }
  };
  std::unique_ptr<TimeSyncResponder> CreateResponder(const net::IPEndpoint&,
                                                     CommonClockIo::Clock) override {
    return std::make_unique<Responder>();
  }
};

class FakeAudioInputProvider : public vocari::AudioInputProvider {
 public:
  vocari::AudioInput* GetAudioInput() override { return nullptr; }
  int64_t GetCurrentTimeUs() override { return now; }
  // Audio time in microseconds, set by the tests. It starts at 0, which the module treats as "no
  // audio clock" when it computes the execution flag.
  std::atomic<int64_t> now{0};
};

// Records what the module asks of the requester; answers GetStartTime with |start|.
class RecordingRequester : public SynchronousPlaybackRequester {
 public:
  // The base gets null for its first three arguments and a real runner. Both overrides below work
  // without calling the base, so those nulls are not touched through them.
  explicit RecordingRequester(base::scoped_refptr<base::SingleThreadTaskRunner> runner)
      : SynchronousPlaybackRequester(nullptr, nullptr, nullptr, std::move(runner)) {}

  void SendSynchronousPlaybackArgs(const SynchronousPlaybackArgs& args, int64_t local_now) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The arguments are kept as serialized bytes, so a test can compare them with `SyncArgs(true)`
    // in one equality check that covers all the fields.
    sent_.emplace_back(args.SerializeAsString(), local_now);
  }
  // Called by the stream on the audio output thread.
  int64_t GetStartTime(const std::string& id) override {
    // The stream calls this on the audio output thread while the test thread reads through
    // `asked()`, so both sides take the lock.
    std::lock_guard<std::mutex> hold(lock_);
    asked_.push_back(id);
    return start;
  }
  // Returns a copy made under the lock, so the caller can go on using it while further calls are
  // recorded.
  std::vector<std::pair<std::string, int64_t>> sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }

  // Atomic because tests assign it without the lock while `GetStartTime` may read it on the audio
  // output thread.
  std::atomic<int64_t> start{0};

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, int64_t>> sent_;
  std::vector<std::string> asked_;
};

// One "tts.OUTPUT" operation's arguments.
struct OpArgs {
  // `kNone` leaves the argument out, `kUnreadable` adds an entry whose bytes do not parse, and the
  // last two add a proper message with the report flag explicitly false or true.
  enum Speech { kNone, kUnreadable, kReportFalse, kReportTrue };
  enum Sync { kNoSync, kSyncUnreadable, kSyncWithoutId, kSyncWithId };
  Speech speech = kNone;
  Sync sync = kNoSync;
};

// Stores the type name and the bytes as given, without building a message. This lets a test pair a
// correct type name with a damaged payload, which `AppendTypedValue` would not produce from a real
// message.
void AddRawArg(ClientOp::Args* args, const std::string& key, const std::string& type_name,
               const std::string& bytes) {
  vocari::api::ProtobufMapEntry* entry = args->add_entries();
  entry->set_key(key);
  entry->mutable_value()->set_type_name(type_name);
  entry->mutable_value()->set_value(bytes);
}

// Builds the operation's argument and also serves as the expected value for what reaches the
// requester, so both sides change together. Without an id the playback is expected to start
// unsynchronized.
SynchronousPlaybackArgs SyncArgs(bool with_id) {
  SynchronousPlaybackArgs sync;
  if (with_id)
    sync.set_playback_id("pb-7");
  sync.add_peer_host_fragments("0.0.0.5");
  // Matches `kDelayUs` in the synchronized-start test. The recording requester does not work out a
  // start time from this field; it answers whatever the test stored in `start`.
  sync.set_start_delay_ms(100);
  return sync;
}

// The two arguments are independent of each other, and the "none" choices add no entry at all, so
// `OpArgs{}` gives an operation without arguments.
ClientOp::Args MakeArgs(const OpArgs& op) {
  ClientOp::Args args;
  SpeechOutputArgs speech;
  speech.set_text("hello");
  switch (op.speech) {
    case OpArgs::kNone: break;
    case OpArgs::kUnreadable:
      AddRawArg(&args, "speech_output_args", speech.GetTypeName(), "\xff\xff\xff");
      break;
    case OpArgs::kReportFalse:
    case OpArgs::kReportTrue:
      // Sets the flag in both cases, so `kReportFalse` covers a present argument that says no, as
      // distinct from an absent one.
      speech.set_report_result(op.speech == OpArgs::kReportTrue);
      vocari::AppendTypedValue("speech_output_args", speech, args.mutable_entries());
      break;
  }
  switch (op.sync) {
    case OpArgs::kNoSync: break;
    case OpArgs::kSyncUnreadable:
      AddRawArg(&args, "synchronous_playback_args", SynchronousPlaybackArgs().GetTypeName(),
                "\x0a\x10short");
      break;
    case OpArgs::kSyncWithoutId:
    case OpArgs::kSyncWithId:
      vocari::AppendTypedValue("synchronous_playback_args", SyncArgs(op.sync == OpArgs::kSyncWithId),
                               args.mutable_entries());
      break;
  }
  return args;
}

// Each element becomes one interaction with a single client operation, numbered from 1 in list
// order. Two elements therefore give two actions, with results in the same order.
ConversationDelta Delta(const std::vector<OpArgs>& ops, const std::string& name = "tts.OUTPUT") {
  ConversationDelta delta;
  int32_t id = 1;
  for (const OpArgs& op : ops) {
    vocari::api::Interaction* interaction = delta.add_interactions();
    interaction->set_interaction_id(id++);
    ClientOp* client_op = interaction->mutable_vocari_interaction()->mutable_client_op();
    client_op->set_name(name);
    *client_op->mutable_args() = MakeArgs(op);
  }
  return delta;
}

std::string Clip() {
  const vocari::BuiltinClip& clip = vocari::kBuiltinClips[vocari::kClipNetworkConnecting];
  // Built from pointer and size because the clip is binary: a constructor that stops at a
  // terminator would cut it at the first zero byte.
  return std::string(reinterpret_cast<const char*>(clip.data), clip.size);
}

// Decides what a test may push. With `kPlatformPlaysOpus` any text such as "chunk" works, since
// nothing decodes it; the other two need real Opus in Ogg, which `Clip()` supplies.
enum class Output { kPlatformPlaysOpus, kManagerDecodes, kAlsaFile };

class TtsModuleTest : public ::testing::Test {
 protected:
  // Builds from the platform upwards, since each later object borrows earlier ones: provider,
  // platform, output manager, runtime, clock module, requester, queue and finally the module and
  // its processor.
  explicit TtsModuleTest(Output output = Output::kPlatformPlaysOpus) {
    if (output == Output::kAlsaFile) {
      files_ = std::make_unique<vocari::test::TestPlatformApi>(dir_.path() + "/");
      alsa_out_ = dir_.Append("tts.raw");
      provider_ = std::make_unique<vocari::AudioOutputProviderImpl>(
          vocari::test::DeviceNameConfig(vocari::test::FilePlaybackDevice(alsa_out_)),
          files_.get());
    } else {
      // The encoding list is the switch between the two fake modes: offering Opus in Ogg lets
      // chunk bytes through unchanged, while offering just 16-bit PCM makes the manager decode.
      auto fake = std::make_unique<test::FakeAudioOutputProvider>(
          output == Output::kPlatformPlaysOpus
              ? std::vector<vocari::OutputStreamEncoding>{vocari::STREAM_OPUS_IN_OGG}
              : std::vector<vocari::OutputStreamEncoding>{vocari::STREAM_PCM_S16});
      // Taken before ownership moves into `provider_`. It stays null in the ALSA setup, so
      // `PlayOut` and `Played` must not be used there.
      fake_provider_ = fake.get();
      provider_ = std::move(fake);
    }
    platform_ = std::make_unique<test::FakePlatformApi>(provider_.get());
    manager_ = std::make_unique<AudioOutputManager>(platform_.get());
    runtime_.SetMetricsManager(&metrics_);
    // Client inputs sent to the service are recorded by `internal_`, which is where the
    // synchronized-start test looks for the reported outcome.
    runtime_.SetVocariManagerInternal(&internal_);
    clock_module_ = std::make_unique<CommonClockModule>(
        &checker_, &tracker_, base::BindRepeating([] { return int64_t{0}; }),
        env_.GetMainThreadTaskRunner(), CommonClockModule::VoicelessSender(),
        std::make_unique<NoResponderFactory>());
    requester_ = std::make_unique<RecordingRequester>(env_.GetMainThreadTaskRunner());
    queue_ = TtsQueue::Create(&cache_, kActivity);
    // Subscriptions exist before the module does, so no event it publishes can be missed.
    Subscribe();
    MakeModule(/*with_requester=*/true);
    env_.RunUntilIdle();
  }
  ~TtsModuleTest() override {
    // Teardown runs from users to what they use: the action queue and its actions first, because
    // they borrow from the module, then the processor that has the module registered, then the
    // module itself.
    action_queue_ = nullptr;
    processor_.reset();
    module_.reset();
    queue_.reset();
    clock_module_.reset();
    // Tasks already posted by the audio output thread run here, while the manager and the event
    // subscriptions still exist.
    Settle();
    speech_.reset();
    endpoint_.reset();
  }

  void MakeModule(bool with_requester) {
    // The old processor still refers to the old module, so it goes before the module is replaced.
    // A new one is then created and given the new module.
    processor_.reset();
    module_ = std::make_unique<TtsModule>(&cache_, manager_.get(), clock_module_.get(), &input_,
                                          &tracker_, &runtime_,
                                          with_requester ? requester_.get() : nullptr,
                                          env_.GetMainThreadTaskRunner());
    processor_ = ActionProcessor::Create(&metrics_);
    processor_->RegisterModule(module_.get());
  }

  // Both subscriptions append to the same vector, so the order between the two kinds of event can
  // be checked too. Delivery is on the main thread, which is why `events_` needs no lock. The
  // second chunk of three starting reads "TtsModule tts 0 1/3": type, zero-based index, count.
  void Subscribe() {
    speech_ = metrics_.Subscribe<monitoring::SpeechProcessorEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* events, const monitoring::SpeechProcessorEvent& e) {
              events->push_back(e.source_name + " speech " + std::to_string(e.type));
            },
            &events_),
        env_.GetMainThreadTaskRunner());
    endpoint_ = metrics_.Subscribe<monitoring::TtsEndpointEvent>(
        base::BindRepeating(
            [](std::vector<std::string>* events, const monitoring::TtsEndpointEvent& e) {
              events->push_back(e.source_name + " tts " + std::to_string(e.type) + " " +
                                std::to_string(e.index) + "/" + std::to_string(e.count));
            },
            &events_),
        env_.GetMainThreadTaskRunner());
  }

  // Queues the delta's actions on a fresh action queue and starts it.
  void Run(const ConversationDelta& delta, const std::string& activity = kActivity) {
    // Earlier results are cleared so that `finished_` and `Statuses()` describe this run alone. A
    // run whose action still waits for a chunk returns with `finished_` false.
    results_.clear();
    finished_ = false;
    // Replacing the pointer releases the fixture's reference to the previous action queue.
    action_queue_ = ActionQueue::Create(delta);
    // Fills the queue before it is started; the activity travels as the context's second extra
    // string, by which the module looks up the TTS queue.
    processor_->ProcessInteractions(delta, "source", "extra", activity, action_queue_.get());
    action_queue_->Start(base::BindOnce(
        [](TtsModuleTest* test, const std::vector<ActionResult>& results) {
          test->results_ = results;
          test->finished_ = true;
        },
        this));
    Settle();
  }

  // Runs what the audio output thread posted so far, then this thread's tasks.
  void Settle() {
    // One round covers just one trip from the audio output thread to this one. A task run here may
    // post back to that thread, which may answer again, so several rounds are needed before a
    // start or a completion has fully arrived.
    for (int i = 0; i < 6; ++i) {
      base::WaitableEvent flushed;
      // The signal runs after everything posted to that runner earlier, so once the wait succeeds
      // those tasks are done and their replies are queued for `RunUntilIdle`.
      manager_->task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&flushed)));
      ASSERT_TRUE(flushed.TimedWait(base::Seconds(30)));
      env_.RunUntilIdle();
    }
  }

  // Fills the |n|-th output (0-based) until it answers 0; |capacity| bytes per fill,
  // playout timestamps from |first_timestamp| on in 20 ms steps (none when 0).
  void PlayOut(size_t n, int32_t capacity = 64, int64_t first_timestamp = 0) {
    // The output is opened on the audio output thread, so its record may not exist until this has
    // run.
    Settle();
    std::vector<std::shared_ptr<test::FakeOutputRecord>> records = fake_provider_->records();
    ASSERT_GT(records.size(), n);
    std::shared_ptr<test::FakeOutputRecord> record = records[n];
    // Playback ends when the output is destroyed or the last fill answered 0. The limit of 2000
    // fills keeps a stream that never ends from hanging the test.
    for (int k = 0; k < 2000 && record->output(); ++k) {
      const std::vector<int32_t> answers = record->answers();
      if (!answers.empty() && answers.back() == 0)
        break;
      // Fill k is stamped `first_timestamp` + k * 20000 microseconds: from 5070000 the next one is
      // 5090000. The capacity should then hold 20 ms of audio, as `FillBytes` computes, or stamps
      // and data drift apart.
      record->output()->Fill(capacity, first_timestamp ? first_timestamp + k * 20000 : 0);
      Settle();
    }
    Settle();
  }

  // Delivers pending events, then empties the list, so each call returns what happened since the
  // previous one. Checking twice with an empty second result proves that nothing arrived late.
  std::vector<std::string> TakeEvents() {
    env_.RunUntilIdle();
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

  std::vector<int32_t> Statuses() {
    std::vector<int32_t> statuses;
    for (const ActionResult& result : results_)
      statuses.push_back(result.status);
    return statuses;
  }

  std::vector<std::string> Played(size_t n) {
    // The record is kept apart from the output, so the bytes can still be read after the stream
    // has closed it.
    const std::vector<uint8_t> bytes = fake_provider_->records()[n]->bytes();
    return {std::string(bytes.begin(), bytes.end())};
  }

  // Declared first and so destroyed last: the members below post to its main-thread runner and may
  // do so while they are being torn down.
  base::test::TaskEnvironment env_{base::test::TaskEnvironment::TimeSource::MOCK_TIME};
  base::test::ScopedLogCapture log_{false};
  speech::audio::test::ScopedTestDir dir_;
  std::unique_ptr<vocari::test::TestPlatformApi> files_;
  std::string alsa_out_;
  std::unique_ptr<vocari::AudioOutputProvider> provider_;
  test::FakeAudioOutputProvider* fake_provider_ = nullptr;
  std::unique_ptr<test::FakePlatformApi> platform_;
  std::unique_ptr<AudioOutputManager> manager_;
  monitoring::MetricsManager metrics_;
  test::TestLibvocariRuntime runtime_;
  test::FakeVocariManagerInternal internal_;
  Tracker tracker_;
  Checker checker_;
  std::unique_ptr<CommonClockModule> clock_module_;
  FakeAudioInputProvider input_;
  std::unique_ptr<RecordingRequester> requester_;
  TtsQueueCache cache_;
  std::unique_ptr<TtsQueue> queue_;
  std::unique_ptr<monitoring::Subscription> speech_;
  std::unique_ptr<monitoring::Subscription> endpoint_;
  std::unique_ptr<TtsModule> module_;
  std::unique_ptr<ActionProcessor> processor_;
  base::scoped_refptr<ActionQueue> action_queue_;
  std::vector<std::string> events_;
  std::vector<ActionResult> results_;
  bool finished_ = false;
};

TEST_F(TtsModuleTest, ChunkPositionDecidesTheEvents) {
  struct Case {
    const char* name;
    int32_t count;
    int32_t popped_before;
    std::string log_line;
    std::vector<std::string> at_start;
    std::vector<std::string> at_end;
    bool finished_line;
  };
  // The log counts from 1, the events from 0. For "second of three" one earlier pop gives index 1,
  // logged as "2 of 3", and no speech event. Type 15 (RESPONDING) comes with the first chunk and
  // 17 (FINISHED_RESPONDING) with the last, so a single chunk gives both.
  const Case cases[] = {
      {"second of three", 3, 1, "Playing server-provided TTS 2 of 3, size=5",
       {"TtsModule tts 0 1/3"}, {"TtsModule tts 2 1/3"}, false},
      {"single chunk", 1, 0, "Playing server-provided TTS 1 of 1, size=5",
       {"TtsModule speech 15", "TtsModule tts 0 0/1"},
       {"TtsModule speech 17", "TtsModule tts 2 0/1"}, true},
      {"last of two", 2, 1, "Playing server-provided TTS 2 of 2, size=5",
       {"TtsModule tts 0 1/2"}, {"TtsModule speech 17", "TtsModule tts 2 1/2"}, true},
  };
  // The fake provider keeps the records of earlier cases, so each case looks at the next index
  // rather than at 0.
  size_t output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new queue is created before the assignment destroys the old one, so two queues briefly
    // exist for the same activity. The lookup during `Run` must then find the new one.
    queue_ = TtsQueue::Create(&cache_, kActivity);
    Settle();  // The replaced queue's focus is released on the manager thread.
    // Has to follow the settling above; otherwise the old queue's focus release would show up
    // among the calls expected from this case.
    fake_provider_->volume_control()->ClearCalls();
    log_.Clear();
    queue_->SetExpectedTtsCount(c.count);
    // Pushing and popping at once moves the queue's popped count forward without an action, which
    // places the chunk under test at the wanted index.
    for (int32_t i = 0; i < c.popped_before; ++i) {
      queue_->Push("earlier");
      queue_->Pop(base::DoNothing());
    }
    queue_->Push("chunk");
    Run(Delta({OpArgs{}}));
    EXPECT_TRUE(log_.Contains(c.log_line));
    // Nothing has been filled yet, so these are purely the start events; the end events appear
    // after `PlayOut`.
    EXPECT_EQ(TakeEvents(), c.at_start);
    // The queue took the TTS focus for the turn.
    EXPECT_THAT(fake_provider_->volume_control()->calls(), ElementsAre("focus:TTS"));
    PlayOut(output);
    EXPECT_THAT(Played(output++), ElementsAre("chunk"));
    EXPECT_EQ(TakeEvents(), c.at_end);
    EXPECT_EQ(log_.Contains("Finished playing TTS."), c.finished_line);
    EXPECT_TRUE(finished_);
    EXPECT_THAT(Statuses(), ElementsAre(IGNORE));
  }
}

TEST_F(TtsModuleTest, ReportOutcomeDecidesTheStatus) {
  struct Case {
    OpArgs::Speech speech;
    bool completes;  // Else the platform reports an error.
    int32_t status;
  };
  // A failure changes the status only when the outcome was asked for: the same error gives IGNORE
  // without arguments and CANCELLED with the report flag true. Unreadable arguments count as not
  // asking.
  const Case cases[] = {
      {OpArgs::kNone, true, IGNORE},       {OpArgs::kUnreadable, true, IGNORE},
      {OpArgs::kReportFalse, true, IGNORE}, {OpArgs::kNone, false, IGNORE},
      {OpArgs::kReportTrue, true, OK},      {OpArgs::kReportTrue, false, CANCELLED},
  };
  size_t output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.speech) + (c.completes ? " completes" : " fails"));
    queue_->SetExpectedTtsCount(1);
    queue_->Push("chunk");
    Run(Delta({OpArgs{c.speech, OpArgs::kNoSync}}));
    if (c.completes) {
      PlayOut(output);
    } else {
      // No fill has happened, so the stream is still open and the error is what ends it.
      fake_provider_->records()[output]->output()->ReportError(5);
      Settle();
    }
    ++output;
    EXPECT_TRUE(finished_);
    EXPECT_THAT(Statuses(), ElementsAre(c.status));
  }
}

TEST_F(TtsModuleTest, InterruptDuringPlaybackReportsOnce) {
  // One chunk is popped beforehand and three are expected, so "middle" has index 1 and would cause
  // no speech event if it played to its end.
  queue_->SetExpectedTtsCount(3);
  queue_->Push("earlier");
  queue_->Pop(base::DoNothing());
  queue_->Push("middle");
  Run(Delta({OpArgs{OpArgs::kReportTrue, OpArgs::kNoSync}}));
  EXPECT_THAT(TakeEvents(), ElementsAre("TtsModule tts 0 1/3"));
  log_.Clear();
  action_queue_->Interrupt();
  Settle();
  EXPECT_TRUE(log_.Contains("Interrupting TTS playback."));
  EXPECT_THAT(Statuses(), ElementsAre(CANCELLED));
  // FINISHED_RESPONDING even for a middle chunk; the stopped stream's own completion
  // adds nothing.
  EXPECT_THAT(TakeEvents(), ElementsAre("TtsModule speech 17", "TtsModule tts 2 1/3"));
  // Gives a completion from the stopped stream another chance to arrive; a second report or event
  // would show up in the next check.
  Settle();
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_TRUE(fake_provider_->records()[0]->destroyed());
}

TEST_F(TtsModuleTest, ResetQueueWhileWaitingCancels) {
  // Nothing has been pushed, so the action's pop stays pending and the run cannot finish.
  Run(Delta({OpArgs{}}));
  EXPECT_FALSE(finished_);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  queue_->Reset();
  Settle();
  // A reset answers the pop without a chunk: RESPONDING and PLAYBACK_FINISHED go out with index 0
  // and count -1, but no PLAYBACK_STARTED, since no output is opened.
  EXPECT_THAT(TakeEvents(), ElementsAre("TtsModule speech 15", "TtsModule tts 2 0/-1"));
  EXPECT_THAT(Statuses(), ElementsAre(CANCELLED));
  EXPECT_EQ(fake_provider_->output_count(), 0u);
}

TEST_F(TtsModuleTest, ChunkArrivingAfterInterruptIsNotPlayed) {
  queue_->SetExpectedTtsCount(1);
  Run(Delta({OpArgs{}}));
  action_queue_->Interrupt();
  Settle();
  EXPECT_THAT(Statuses(), ElementsAre(CANCELLED));
  // No chunk has arrived, so the action's `index_` and `count_` still hold their initial -1 and
  // the event carries them as they are.
  EXPECT_THAT(TakeEvents(), ElementsAre("TtsModule speech 17", "TtsModule tts 2 -1/-1"));
  // The action is still held by its queue and its pop still waits: the late chunk
  // is taken, but nothing starts.
  queue_->Push("late");
  Settle();
  // With zero pending pops and zero pending chunks, the waiting pop did consume the late chunk. It
  // is used up, not left for a later action.
  EXPECT_EQ(queue_->DebugString(),
            "expected_tts: 1 received_tts: 1 popped_tts: 1 pending_tts: 0 pending_pops: 0");
  EXPECT_EQ(fake_provider_->output_count(), 0u);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_THAT(fake_provider_->volume_control()->calls(), IsEmpty());

  // A pop answered after the action is gone is dropped as well.
  Run(Delta({OpArgs{}}));
  // Releases the queue together with its waiting action, so the answer to the pop meets a weak
  // reference that is no longer valid.
  action_queue_ = nullptr;
  queue_->Push("later");
  Settle();
  EXPECT_EQ(fake_provider_->output_count(), 0u);
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(TtsModuleTest, NoActionWithoutQueueOrForOtherNames) {
  // The module returns null for an activity without a queue, and the operation then ends as
  // UNIMPLEMENTED instead of stalling the run.
  Run(Delta({OpArgs{}}), "other-activity");
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("TTS not allowed for activity: other-activity"));
  EXPECT_THAT(Statuses(), ElementsAre(UNIMPLEMENTED));

  log_.Clear();
  std::unique_ptr<ActionContext> context = ActionContext::Builder().SetExtraString2(kActivity).Build();
  // Called directly with an activity that does have a queue, so the name is the one reason left
  // for refusing.
  EXPECT_EQ(module_->CreateAction("tts.SPEAK", *context), nullptr);
  EXPECT_THAT(log_.MessagesAt(base::LOG_WARNING),
              ElementsAre("TTS Module get action name other than tts.OUTPUT: tts.SPEAK"));
  EXPECT_EQ(module_->GetName(), "TtsModule");
  EXPECT_THAT(module_->GetModuleContexts(), IsEmpty());
}

TEST_F(TtsModuleTest, ExecutionFlagNeedsAudioClockAndRequester) {
  struct Case {
    int64_t now;
    bool requester;
    bool flag;
  };
  // The boundary lies between 0 and 1: zero and negative times count as no clock. A time of 1
  // without a requester shows that both conditions are needed.
  const Case cases[] = {
      {0, true, false}, {-5, true, false}, {1, true, true}, {1, false, false},
      {INT64_MAX, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + (c.requester ? " with requester" : ""));
    MakeModule(c.requester);
    // Set after the module is built, which works because the time is read on each call and not
    // stored at construction.
    input_.now = c.now;
    const std::vector<ActionDescriptor> descriptors = module_->GetSupportedActions();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].action_name, "tts.OUTPUT");
    EXPECT_EQ(descriptors[0].version, 1);
    EXPECT_EQ(descriptors[0].param_type_name, "");
    EXPECT_EQ(descriptors[0].param_value, "");
    EXPECT_EQ(descriptors[0].supported_execution, c.flag);
  }
}

TEST_F(TtsModuleTest, MissingCollaboratorDies) {
  // The threadsafe style re-executes the test binary for the dying child instead of continuing
  // from a plain fork, which matters because the output manager has its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order must match the `missing` index used below. The requester is absent from the list
  // because it may be null, and it is passed as null each time, so the message has to name another
  // member.
  const char* const names[] = {"tts_queue_cache_",      "audio_output_",    "common_clock_module_",
                               "audio_input_provider_", "address_tracker_", "vocari_runtime_",
                               "io_task_runner_"};
  for (int missing = 0; missing < 7; ++missing) {
    SCOPED_TRACE(names[missing]);
    EXPECT_DEATH(
        TtsModule(missing == 0 ? nullptr : &cache_, missing == 1 ? nullptr : manager_.get(),
                  missing == 2 ? nullptr : clock_module_.get(), missing == 3 ? nullptr : &input_,
                  missing == 4 ? nullptr : &tracker_, missing == 5 ? nullptr : &runtime_, nullptr,
                  missing == 6 ? nullptr : env_.GetMainThreadTaskRunner()),
        std::string("Check failed: ") + names[missing]);
  }
}

class TtsModuleDecodingTest : public TtsModuleTest {
 protected:
  TtsModuleDecodingTest() : TtsModuleTest(Output::kManagerDecodes) {}

  // 20 ms of the output's format.
  int32_t FillBytes(size_t n) {
    // Samples per second / 50 gives the frames in 20 ms, times channels, times 2 bytes per 16-bit
    // sample. At 48000 Hz in stereo that is 960 * 2 * 2 = 3840 bytes.
    const vocari::OutputStreamFormat& format = fake_provider_->records()[n]->format();
    return format.sample_rate / 50 * format.num_channels * 2;
  }
};

TEST_F(TtsModuleDecodingTest, SynchronizedStartAndItsResult) {
  constexpr int64_t kDelayUs = 100000;
  struct Case {
    const char* name;
    int64_t now;
    OpArgs::Sync sync;
    bool synchronized;
  };
  const Case cases[] = {
      {"with a playback id", 5000000, OpArgs::kSyncWithId, true},
      // No audio clock: still synchronized, from base 0.
      {"audio time 0", 0, OpArgs::kSyncWithId, true},
      {"without a playback id", 5000000, OpArgs::kSyncWithoutId, false},
      {"unreadable arguments", 5000000, OpArgs::kSyncUnreadable, false},
  };
  size_t output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal_.Clear();
    input_.now = c.now;
    // With "now" at 5000000 the shared start is 5100000 and the first fill is heard at 5070000,
    // which leaves 30 ms, or one and a half fills, of silence to insert. With "now" at 0 the first
    // stamp is still 70000, so `PlayOut` does send timestamps.
    requester_->start = c.now + kDelayUs;
    // The requester is shared by all the cases and its list keeps growing, so each case compares
    // with the size it started from.
    const size_t sent_before = requester_->sent().size();
    queue_->SetExpectedTtsCount(1);
    queue_->Push(Clip());
    Run(Delta({OpArgs{OpArgs::kReportTrue, c.sync}}));
    Settle();
    // The first fill is heard 70 ms after "now", 30 ms before the shared start.
    PlayOut(output, FillBytes(output), c.now + 70000);
    // Stands before the early `continue` below, so the unsynchronized cases advance the record
    // index too.
    ++output;
    EXPECT_THAT(Statuses(), ElementsAre(OK));
    const std::vector<std::pair<std::string, int64_t>> sent = requester_->sent();
    // An operation without an id or with unreadable arguments still plays and reports OK, but
    // nothing is sent to the requester and no result goes to the service.
    if (!c.synchronized) {
      EXPECT_EQ(sent.size(), sent_before);
      EXPECT_THAT(internal_.voiceless(), IsEmpty());
      continue;
    }
    ASSERT_EQ(sent.size(), sent_before + 1);
    // The arguments reach the requester unchanged, along with the audio time at which the action
    // began; the sum of that time and the delay is left to the requester.
    EXPECT_EQ(sent.back().first, SyncArgs(true).SerializeAsString());
    EXPECT_EQ(sent.back().second, c.now);
    ASSERT_FALSE(requester_->asked().empty());
    EXPECT_EQ(requester_->asked().back(), "pb-7");

    const std::vector<test::FakeVocariManagerInternal::Voiceless> voiceless = internal_.voiceless();
    ASSERT_EQ(voiceless.size(), 1u);
    EXPECT_TRUE(voiceless[0].parsed);
    EXPECT_EQ(voiceless[0].input_name, "synchronous_playback.RESULT");
    EXPECT_EQ(voiceless[0].description, "synchronous_playback.RESULT");
    ASSERT_EQ(voiceless[0].params.size(), 1u);
    const vocari::api::Protobuf& value = voiceless[0].params.at("synchronous_playback_result_params");
    EXPECT_EQ(value.type_name(), "vocari.api.client_input.SynchronousPlaybackResultParam");
    vocari::api::client_input::SynchronousPlaybackResultParam param;
    ASSERT_TRUE(param.ParseFromString(value.value()));
    EXPECT_EQ(param.playback_id(), "pb-7");
    // Measured from the start time the options carried ("now").
    EXPECT_EQ(param.start_offset_ms(), 70);
    // Silence went in before the audio: the stream was synchronized.
    EXPECT_EQ(param.outcome(), vocari::api::client_input::SynchronousPlaybackResultParam::SYNCHRONIZED);
  }
}

TEST_F(TtsModuleDecodingTest, ChunkThatIsNotOpusEndsOnlyItsAction) {
  struct Case {
    OpArgs::Speech speech;
    int32_t status;
  };
  const Case cases[] = {{OpArgs::kReportTrue, CANCELLED}, {OpArgs::kNone, IGNORE}};
  size_t output = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speech);
    // A fresh queue restarts the chunk positions, so the bad chunk is the first of two in both
    // cases.
    queue_ = TtsQueue::Create(&cache_, kActivity);
    queue_->SetExpectedTtsCount(2);
    queue_->Push(std::string(300, 'x'));
    queue_->Push(Clip());
    // Two operations share the queue: the first pops the bad chunk, the second the clip. The
    // second asks for the outcome, so its OK proves that the clip really played to the end.
    Run(Delta({OpArgs{c.speech, OpArgs::kNoSync}, OpArgs{OpArgs::kReportTrue, OpArgs::kNoSync}}));
    // The damaged chunk never opened an output; the next action plays the clip.
    ASSERT_EQ(fake_provider_->output_count(), output + 1);
    PlayOut(output, FillBytes(output));
    EXPECT_GT(fake_provider_->records()[output]->bytes().size(), 1000u);
    ++output;
    EXPECT_TRUE(finished_);
    EXPECT_THAT(Statuses(), ElementsAre(c.status, OK));
  }
}

class TtsModuleAlsaTest : public TtsModuleTest {
 protected:
  TtsModuleAlsaTest() : TtsModuleTest(Output::kAlsaFile) {}
};

TEST_F(TtsModuleAlsaTest, BuiltinPromptPlaysIntoTheFilePcm) {
  // Set before the chunk is played, because the final check counts nonzero bytes and muted output
  // would fail it.
  manager_->SetSystemVolume(1, 1.0f);
  queue_->SetExpectedTtsCount(1);
  queue_->Push(Clip());
  Run(Delta({OpArgs{OpArgs::kReportTrue, OpArgs::kNoSync}}));
  // The ALSA output runs on its own thread in real time; wait for the completion to
  // come back through the manager thread, within a bound.
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(60);
  // `PlayOut` cannot drive this output, so the loop just keeps delivering posted tasks until the
  // action reports.
  while (!finished_ && base::TimeTicks::Now() < deadline)
    Settle();
  ASSERT_TRUE(finished_);
  EXPECT_THAT(Statuses(), ElementsAre(OK));
  std::vector<uint8_t> written;
  ASSERT_TRUE(speech::audio::test::ReadFileBytes(alsa_out_, &written));
  // Well over a tenth of a second of 16-bit audio, not all of it silence.
  EXPECT_GT(written.size(), 4000u);
  // Counts bytes, not samples. A quiet positive sample such as 5 is stored as one nonzero and one
  // zero byte, so real audio may have about half its bytes nonzero; asking for a quarter leaves
  // room while still rejecting silence.
  size_t nonzero = 0;
  for (uint8_t byte : written)
    nonzero += byte != 0;
  EXPECT_GT(nonzero, written.size() / 4);
}

}  // namespace
}  // namespace vocari_client
