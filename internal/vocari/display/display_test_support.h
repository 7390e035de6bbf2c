// Test collaborators of the display bridge: a display connection that parses every
// event with the real schema and records the thread it arrived on, a manager-internal
// interface, a runtime registry and a Glint delegate that record what the delegate
// asks of them and keep the completions for the test to run, and a fixture that
// creates the delegate on a mock-time runner. Thread-safe where the delegate may call
// from several threads.
#ifndef INTERNAL_VOCARI_DISPLAY_DISPLAY_TEST_SUPPORT_H_
#define INTERNAL_VOCARI_DISPLAY_DISPLAY_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/sonder_request_result.h"
#include "internal/vocari/controller/testing/fake_vocari_manager_internal.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/display/display_delegate_impl.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "shared/proto/display_protocol.pb.h"
#include "shared/utils/voiceless_options.h"

namespace vocari_client {
namespace test {

using vocari::display::DisplayRequest;
using vocari::display::VocariEvent;
using RequestResult = VocariEvent::DisplayRequestResult;

// Shared, ordered record of calls into the fakes ("Remove(a,b)", "Add(c)").
class CallLog {
 public:
  // Lines land in the order in which callers get the lock, so calls made on one thread keep their
  // order and a test can compare the whole vector.
  void Add(const std::string& line) {
    base::AutoLock hold(lock_);
    lines_.push_back(line);
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on adding.
  std::vector<std::string> lines() {
    base::AutoLock hold(lock_);
    return lines_;
  }
  void Clear() {
    base::AutoLock hold(lock_);
    lines_.clear();
  }

 private:
  base::Lock lock_;
  std::vector<std::string> lines_;
};

// The comma goes in front of each part but the first: {"a","b"} gives "a,b", a single part gives
// itself, and an empty list gives an empty string.
inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i ? "," : "") + parts[i];
  return out;
}

// Stands in for the display's end of the connection. The recorded state sits behind lock_ and the
// event getters hand out copies, so a test may look while events still arrive; delegate() returns
// the borrowed pointer itself.
class FakeDisplayConnection : public DisplayConnection {
 public:
  struct Received {
    VocariEvent event;
    std::string bytes;
    std::thread::id thread;
  };

  ~FakeDisplayConnection() override = default;

  // Keeps the pointer without owning it and counts the call, a null pointer included, so a test
  // can tell a repeated registration from a single one.
  void SetDelegate(DisplayDelegate* delegate) override {
    base::AutoLock hold(lock_);
    delegate_ = delegate;
    ++set_delegate_calls_;
  }
  // Parsing and copying happen before the lock is taken, which then covers only the append.
  // EXPECT_TRUE does not leave the function, so an event that fails to parse still gets an entry
  // and counts in size().
  void OnVocariEvent(const std::string& serialized_event) override {
    Received received;
    // Every event the library sends must parse with the real schema.
    EXPECT_TRUE(received.event.ParseFromString(serialized_event));
    received.bytes = serialized_event;
    received.thread = std::this_thread::get_id();
    base::AutoLock hold(lock_);
    events_.push_back(std::move(received));
  }

  std::vector<Received> events() {
    base::AutoLock hold(lock_);
    return events_;
  }
  // The events whose oneof case is |event_case|.
  std::vector<VocariEvent> EventsOf(VocariEvent::EventCase event_case) {
    std::vector<VocariEvent> out;
    // events() takes and releases lock_ itself, so this method must not hold it: base::Lock is not
    // recursive. The loop walks the returned copy, which lives until the loop ends.
    for (const Received& received : events()) {
      if (received.event.event_case() == event_case)
        out.push_back(received.event);
    }
    return out;
  }
  std::vector<RequestResult> Results() {
    std::vector<RequestResult> out;
    // Unwraps the filtered events in arrival order, so the first element is the result that came
    // first, whatever other events lie between.
    for (const VocariEvent& event : EventsOf(VocariEvent::kDisplayRequestResult))
      out.push_back(event.display_request_result());
    return out;
  }
  size_t size() {
    base::AutoLock hold(lock_);
    return events_.size();
  }
  // Forgets the events only; delegate_ and set_delegate_calls_ keep their values.
  void Clear() {
    base::AutoLock hold(lock_);
    events_.clear();
  }
  DisplayDelegate* delegate() {
    base::AutoLock hold(lock_);
    return delegate_;
  }
  int set_delegate_calls() {
    base::AutoLock hold(lock_);
    return set_delegate_calls_;
  }

 private:
  base::Lock lock_;
  DisplayDelegate* delegate_ = nullptr;
  int set_delegate_calls_ = 0;
  std::vector<Received> events_;
};

// Keeps every completion for the test to run (or drop).
class RecordingManagerInternal : public FakeVocariManagerInternal {
 public:
  struct VoicelessCall {
    std::string interaction;
    std::string description;
    vocari::VoicelessOptions options;
    vocari::PortableCallback<bool> done;
  };
  struct SettingsCall {
    std::string request;
    std::string user_id;
    base::OnceCallback<void(const SonderRequestResult&)> done;
  };

  // The log is borrowed and has to outlive this object; the fixture declares it earlier for that
  // reason.
  explicit RecordingManagerInternal(CallLog* log) : log_(log) {}

  // The context is a reference, so its arguments are serialized during the call. They and the
  // completion are appended under one hold of lock_, so executed_args[i] and action_done[i] belong
  // to the same call.
  void ExecuteAction(const std::string& action_name, const ActionContext& context,
                     ActionDoneCallback done) override {
    std::string args;
    context.SerializeArgs(&args);
    // Logged before lock_ is taken, so the two locks are not held together. A thread that sees
    // this line may be ahead of the appends below and must not yet count on the completion being
    // stored.
    log_->Add("ExecuteAction(" + action_name + ")");
    base::AutoLock hold(lock_);
    executed_args.push_back(args);
    action_done.push_back(std::move(done));
  }
  // The log shows only the description; the interaction, the options and the completion are found
  // in the matching VoicelessCall.
  void SendVoicelessInteraction(const std::string& interaction, const std::string& description,
                                const vocari::VoicelessOptions& options,
                                vocari::PortableCallback<bool>&& done) override {
    log_->Add("SendVoicelessInteraction(" + description + ")");
    base::AutoLock hold(lock_);
    voiceless_calls.push_back(VoicelessCall{interaction, description, options, std::move(done)});
  }
  // The request text is left out of the log. It has the same index in automation_requests as its
  // completion has in automation_done.
  void SendExplicitAutomationRequest(const std::string& request,
                                     base::OnceCallback<void(const std::string&)> done) override {
    log_->Add("SendExplicitAutomationRequest");
    base::AutoLock hold(lock_);
    automation_requests.push_back(request);
    automation_done.push_back(std::move(done));
  }
  // Leaves only a log line: ids "a" and "b" give "AddExtraExperimentIds(a,b)".
  void AddExtraExperimentIds(const std::vector<std::string>& experiment_ids) override {
    log_->Add("AddExtraExperimentIds(" + Join(experiment_ids) + ")");
  }
  void StopVocariInteractionInternal(bool flag) override {
    log_->Add(std::string("StopVocariInteractionInternal(") + (flag ? "true" : "false") + ")");
  }
  // Reads and updates share settings_calls in arrival order, and SettingsCall does not say which
  // kind it was. Only the log line tells them apart.
  void SendGetSettingsUiRequest(const std::string& request, const std::string& user_id,
                                base::OnceCallback<void(const SonderRequestResult&)> done) override {
    log_->Add("SendGetSettingsUiRequest(" + user_id + ")");
    base::AutoLock hold(lock_);
    settings_calls.push_back(SettingsCall{request, user_id, std::move(done)});
  }
  void SendUpdateSettingsUiRequest(
      const std::string& request, const std::string& user_id,
      base::OnceCallback<void(const SonderRequestResult&)> done) override {
    log_->Add("SendUpdateSettingsUiRequest(" + user_id + ")");
    base::AutoLock hold(lock_);
    settings_calls.push_back(SettingsCall{request, user_id, std::move(done)});
  }

  // Guards the vectors below. They are public, so a test that reads them while another thread may
  // call in has to take this lock itself.
  base::Lock lock_;
  std::vector<std::string> executed_args;
  // The completions are never run here. A test moves one out and runs it to play the answer; those
  // left over are destroyed with the fake, after the fixture has reset the delegate.
  std::vector<ActionDoneCallback> action_done;
  std::vector<VoicelessCall> voiceless_calls;
  std::vector<std::string> automation_requests;
  std::vector<base::OnceCallback<void(const std::string&)>> automation_done;
  std::vector<SettingsCall> settings_calls;

 private:
  CallLog* const log_;
};

// Writes to the same CallLog as the other fakes, so a test can check the order of calls across
// them. The overrides record and do not forward to TestLibvocariRuntime.
class RecordingRuntime : public TestLibvocariRuntime {
 public:
  explicit RecordingRuntime(CallLog* log) : log_(log) {}

  void DisplayConnectionCapabilitiesChanged() override {
    log_->Add("DisplayConnectionCapabilitiesChanged");
  }
  void StartVocariInteractionInternal(bool end_user_session) override {
    log_->Add(std::string("StartVocariInteractionInternal(") +
              (end_user_session ? "true" : "false") + ")");
  }
  void RemoveExtraExperimentIds(const std::vector<std::string>& experiment_ids) override {
    log_->Add("RemoveExtraExperimentIds(" + Join(experiment_ids) + ")");
  }
  // The serialized request goes into the log as it is, so a test compares it with the same
  // serialized bytes. The completion waits in tts_done, in call order.
  void SynthesizeAndPlayTts(const std::string& serialized_request,
                            base::OnceCallback<void(bool)> done) override {
    log_->Add("SynthesizeAndPlayTts(" + serialized_request + ")");
    base::AutoLock hold(lock_);
    tts_done.push_back(std::move(done));
  }
  void EndUserSession() override { log_->Add("EndUserSession"); }

  base::Lock lock_;
  std::vector<base::OnceCallback<void(bool)>> tts_done;

 private:
  CallLog* const log_;
};

// Needs no lock of its own: its one field is a constant pointer, and CallLog does the locking. A
// report "r1" with audio is logged as "SendLogReport(r1,true)".
class RecordingGlintApiDelegate : public GlintApiDelegate {
 public:
  explicit RecordingGlintApiDelegate(CallLog* log) : log_(log) {}
  void SendLogReport(const std::string& report_id, bool with_audio) override {
    log_->Add("SendLogReport(" + report_id + "," + (with_audio ? "true" : "false") + ")");
  }
  void OnConfigUpdate(bool flag) override {
    log_->Add(std::string("OnConfigUpdate(") + (flag ? "true" : "false") + ")");
  }

 private:
  CallLog* const log_;
};

// Runs |task| on |thread| and waits for it, at most five seconds.
inline void RunOnThread(base::Thread* thread, base::OnceClosure task) {
  // The event is signalled only after the task has returned, so what the task wrote can be read
  // once the wait succeeds. The thread must not be the calling one, which is blocked in the wait
  // and could not run the task.
  base::WaitableEvent done;
  thread->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                 [](base::OnceClosure task, base::WaitableEvent* done) {
                                                   std::move(task).Run();
                                                   done->Signal();
                                                 },
                                                 std::move(task), &done));
  // ASSERT_TRUE returns from this helper only; after a timeout the calling test goes on with a
  // fatal failure recorded.
  ASSERT_TRUE(done.TimedWait(base::Seconds(5)));
}

// The delegate over the fakes, on a mock-time runner that is the test thread's
// runner. |with_event_logger| adds a real event logger (its own thread).
class DisplayDelegateFixture : public testing::Test {
 protected:
  // Only the runtime is wired up here. delegate_ stays null until CreateDelegate, which lets a
  // test prepare the fakes first.
  DisplayDelegateFixture() {
    runtime_.SetMetricsManager(&metrics_);
    runtime_.SetVocariManagerInternal(&manager_);
  }
  // The delegate goes first, while the fakes it points to still exist. Tasks still queued after
  // that, including those posted during the reset, are dropped without being run.
  ~DisplayDelegateFixture() override {
    delegate_.reset();
    runner_->ClearPendingTasks();
  }

  // The optional collaborators are registered before the delegate is created, so they are already
  // in the runtime when its creation code runs. The runtime gets plain pointers; the fixture keeps
  // ownership.
  void CreateDelegate(bool with_event_logger = false, bool with_glint = false) {
    if (with_event_logger) {
      event_logger_ = std::make_unique<EventLogger>(InternalConfig(), nullptr);
      runtime_.SetEventLogger(event_logger_.get());
    }
    if (with_glint)
      runtime_.SetGlintApiDelegate(&glint_);
    // Runner and tick clock come from the same mock, so one FastForwardBy moves both delayed tasks
    // and time measurements.
    delegate_ = DisplayDelegateImpl::CreateWithTickClock(runner_, &runtime_, &connection_,
                                                         runner_->GetMockTickClock());
  }
  // The cast holds because CreateDelegate fills delegate_ from DisplayDelegateImpl's own factory.
  DisplayDelegateImpl* impl() { return static_cast<DisplayDelegateImpl*>(delegate_.get()); }

  // Serializes |request| and hands it to the delegate from the test thread.
  void Send(const DisplayRequest& request) {
    // Goes through the serialized form, so the delegate's parsing is exercised too. CreateDelegate
    // must have run.
    delegate_->OnDisplayRequest(request.SerializeAsString());
  }

  // The order of these members matters. The runner comes before the context that uses it, the log
  // before the fakes that take its address, and the delegate last, since members are destroyed in
  // reverse order.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  CallLog log_;
  monitoring::MetricsManager metrics_;
  RecordingManagerInternal manager_{&log_};
  RecordingRuntime runtime_{&log_};
  RecordingGlintApiDelegate glint_{&log_};
  std::unique_ptr<EventLogger> event_logger_;
  FakeDisplayConnection connection_;
  std::unique_ptr<DisplayDelegate, DisplayDelegateDeleter> delegate_;
};

}  // namespace test
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_DISPLAY_DISPLAY_TEST_SUPPORT_H_
