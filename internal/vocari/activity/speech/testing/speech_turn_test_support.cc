/*
 * Surrounds a conversation turn with working components and records what comes out of it.
 * TurnEnvironment wires the runtime, gathers speech events from the metrics bus into one list, and
 * hands that list out through TakeEvents. Work moves between the test's thread and the audio
 * output thread, so Settle flushes both in turn, and PlayOut and the event getters rely on it. The
 * scripted module and the recording delegate keep their own lists of actions and calls for a test
 * to compare.
 */
#include "internal/vocari/activity/speech/testing/speech_turn_test_support.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include <sstream>

#include "base/synchronization/waitable_event.h"
#include "base/test/task_environment.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/time.h"
#include "contrib/platform/audio/testing/alsa_test_support.h"
#include "internal/vocari/action/action_processor.h"
#include "internal/vocari/action/conversation_context.h"
#include "internal/vocari/action/tts/tts_queue.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace test {

vocari::AuthToken FakeUserInfoManager::GetAuthTokenAt(int32_t index) {
  // The negative case is tested first, because the cast would turn -1 into a huge index. An index
  // out of range gives a default token instead of a failure.
  if (index < 0 || static_cast<size_t>(index) >= tokens.size())
    return vocari::AuthToken();
  return tokens[static_cast<size_t>(index)];
}

// The callback passed to the base runs |done| at once, so whatever waits for it goes on without
// delay.
FilteringResourceManager::FilteringResourceManager(LibvocariRuntime* runtime)
    : ResourceManager(runtime, /*hotword_disabled=*/true,
                      base::BindRepeating([](base::OnceClosure done) { std::move(done).Run(); })) {}

// An id in both lists counts as missing, since that list is looked at first. Other ids get the
// real resource.
bool FilteringResourceManager::GetResource(int id, std::string* out) {
  requested.push_back(id);
  if (std::find(missing.begin(), missing.end(), id) != missing.end())
    return false;
  if (std::find(empty.begin(), empty.end(), id) != empty.end()) {
    out->clear();
    return true;
  }
  return ResourceManager::GetResource(id, out);
}

// Keeps a plain pointer to its module, so the module has to outlive its actions.
class ScriptedModule::ScriptedAction : public Action {
 public:
  ScriptedAction(ScriptedModule* module, int32_t status) : module_(module), status_(status) {}
  void Execute(ActionDoneCallback done) override {
    if (status_ == kHold) {
      // The module keeps the callback, not the action, so Release needs only the stored callback
      // to report the result.
      module_->held_.push_back(std::move(done));
      return;
    }
    done.Run(ActionResult{status_, ""});
  }
  // Counts the interruption but does not report a result; a held callback stays in the module
  // until Release.
  void Interrupt() override {
    if (status_ == kHold)
      ++module_->interrupted;
  }

 private:
  ScriptedModule* const module_;
  const int32_t status_;
};

ScriptedModule::ScriptedModule(std::map<std::string, int32_t> statuses)
    : statuses_(std::move(statuses)) {}

ScriptedModule::~ScriptedModule() = default;

std::vector<ActionDescriptor> ScriptedModule::GetSupportedActions() {
  std::vector<ActionDescriptor> descriptors;
  for (const auto& entry : statuses_)
    descriptors.emplace_back(entry.first, 1, "", "", false);
  return descriptors;
}

std::unique_ptr<Action> ScriptedModule::CreateAction(const std::string& action_name,
                                                     const ActionContext& context) {
  auto it = statuses_.find(action_name);
  if (it == statuses_.end())
    return nullptr;
  // Recorded when the action is created, before Execute is called. A name that is not in the map
  // leaves no entry.
  executed.push_back(action_name + "|" + context.GetSourceId() + "|" + context.GetExtraString1() +
                     "|" + context.GetExtraString2());
  return std::make_unique<ScriptedAction>(this, it->second);
}

// The list is swapped out first: a callback may lead to another held action, which then goes into
// the fresh list instead of changing the one being walked. That new action waits for the next
// Release.
void ScriptedModule::Release(int32_t status) {
  std::vector<ActionDoneCallback> held;
  held.swap(held_);
  for (ActionDoneCallback& done : held)
    done.Run(ActionResult{status, ""});
}

RecordingSessionDelegate::RecordingSessionDelegate(monitoring::MetricsManager* metrics)
    : publisher_(metrics->CreatePublisher<monitoring::SpeechProcessorEvent>("SpeechActivity")) {}

RecordingSessionDelegate::~RecordingSessionDelegate() = default;

void RecordingSessionDelegate::PublishSpeechEvent(
    std::unique_ptr<monitoring::SpeechProcessorEvent> event) {
  // The type has to be read before the event is moved to the publisher.
  published.push_back(event->type);
  publisher_->Publish(std::move(event));
}

// Writes a line such as "done:1:DONT_REOPEN:user-0"; a failed session starts with "done:0".
void RecordingSessionDelegate::OnSonderSessionDone(bool success, MicReopenResolution resolution,
                                                   std::string user_id) {
  std::ostringstream line;
  line << "done:" << success << ":" << resolution << ":" << user_id;
  calls.push_back(line.str());
  // Comes last because the callback may delete the session; the call is already recorded by then.
  if (on_done)
    on_done();
}

// Matches whole entries, so a done line has to be given in full.
int RecordingSessionDelegate::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Members are built in the order the header declares them, so the output provider exists before
// the platform that points to it, and the platform before the audio output manager.
TurnEnvironment::TurnEnvironment(base::test::TaskEnvironment* env)
    : env_(env),
      dir(std::make_unique<speech::audio::test::ScopedTestDir>()),
      files(std::make_unique<vocari::test::TestPlatformApi>(dir->path() + "/")),
      output_provider(std::make_unique<FakeAudioOutputProvider>(
          std::vector<vocari::OutputStreamEncoding>{vocari::STREAM_PCM_S16})),
      platform(std::make_unique<FakePlatformApi>(output_provider.get())),
      audio_output_manager(std::make_unique<AudioOutputManager>(platform.get())),
      tts_queue_cache(std::make_unique<TtsQueueCache>()),
      conversation_context(std::make_unique<ConversationContext>()) {
  // The runtime gets the metrics, the checker and the files before the resource manager is created
  // on top of it.
  runtime.SetMetricsManager(&metrics);
  runtime.SetConnectionStatusChecker(&checker);
  runtime.SetFileProvider(files.get());
  event_logger = std::make_unique<EventLogger>(InternalConfig(), nullptr);
  runtime.SetEventLogger(event_logger.get());
  resource_manager = std::make_unique<FilteringResourceManager>(&runtime);
  action_processor = ActionProcessor::Create(&metrics);
  // Events are delivered as tasks on the creating thread, so they show up in the list only once
  // that thread has run its tasks.
  subscription_ = metrics.Subscribe<monitoring::SpeechProcessorEvent>(
      base::BindRepeating(
          [](std::vector<SeenEvent>* events, const monitoring::SpeechProcessorEvent& event) {
            events->push_back(SeenEvent{event.source_name, event.type, event.text,
                                        event.first_value, event.recognition_result.text});
          },
          &events_),
      base::ThreadTaskRunnerHandle::Get());
}

// Settle needs the audio output manager, so it runs before the resets. A test may already have
// reset the action processor; resetting it again does nothing.
TurnEnvironment::~TurnEnvironment() {
  Settle();
  subscription_.reset();
  action_processor.reset();
  resource_manager.reset();
  audio_output_manager.reset();
  event_logger.reset();
}

void TurnEnvironment::Settle() {
  // A task on one thread can post to the other, so a single pass could leave work behind. Six
  // rounds follow such a chain back and forth a limited number of times.
  for (int i = 0; i < 6; ++i) {
    base::WaitableEvent flushed;
    // The signal runs after the tasks queued earlier on the audio output thread, so the wait ends
    // once those are done. The event lives on this stack, which holds because the wait below
    // aborts the test rather than return unsignalled.
    audio_output_manager->task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&flushed)));
    CHECK(flushed.TimedWait(base::Seconds(30)));
    env_->RunUntilIdle();
  }
}

void TurnEnvironment::PlayOut(size_t n) {
  Settle();
  std::vector<std::shared_ptr<FakeOutputRecord>> records = output_provider->records();
  CHECK_GT(records.size(), n);
  std::shared_ptr<FakeOutputRecord> record = records[n];
  // Stops when the output is gone or its last answer was 0. The limit of 20000 rounds only ends
  // the loop and reports nothing, so callers check the record themselves.
  for (int k = 0; k < 20000 && record->output(); ++k) {
    const std::vector<int32_t> answers = record->answers();
    if (!answers.empty() && answers.back() == 0)
      break;
    // Settling after each fill lets the audio output thread supply more data before the next one
    // is requested.
    record->output()->Fill(4096, 0);
    Settle();
  }
  Settle();
}

// Uses up the same list as TakeEvents, so events returned here will not be seen there.
std::vector<int32_t> TurnEnvironment::TakeEventTypes() {
  std::vector<int32_t> types;
  for (const SeenEvent& event : TakeEvents())
    types.push_back(event.type);
  return types;
}

std::vector<SeenEvent> TurnEnvironment::TakeEvents() {
  Settle();
  std::vector<SeenEvent> out;
  // The swap leaves the list empty, so each event is returned once.
  out.swap(events_);
  return out;
}

}  // namespace test
}  // namespace vocari_client
