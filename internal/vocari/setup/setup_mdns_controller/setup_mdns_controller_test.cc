/*
 * Exercises SetupMdnsController from the outside: fakes stand in for the responder, the network,
 * the connection checker and the credentials, and a mock-time runner supplies both the clock and
 * the task queue. A test creates the controller, changes the connection or the user count, answers
 * the responder's open callbacks and then checks the recorded calls, the state and the log lines.
 * An answer comes in on another thread and takes effect only when the mock runner runs its tasks,
 * so the runner has to be pumped after answering. Time moves only when a test advances it, which
 * makes retry delays measurable.
 */
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/time/clock.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/mdns_responder.h"
#include "contrib/platform/network_provider.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"

namespace vocari_client {
namespace {

using net::ConnectionStatus;

// Records every call; keeps the result callbacks until the test answers them, from
// a thread of its own, oldest first.
class FakeResponder : public vocari::MdnsResponder {
 public:
  struct Call {
    std::string op;  // "add", "update" or "remove".
    std::string type;
    std::string name;
    // Stays 0 for an update or a remove, which carry no port.
    uint16_t port = 0;
    std::string txt;
    // Mock time of the call; the back-off test subtracts the moment of the failure from it.
    base::TimeTicks at;
  };

  explicit FakeResponder(const base::TickClock* clock) : clock_(clock) {}

  void AddService(const std::string& type, const std::string& name, uint16_t port,
                  const std::string& txt, vocari::MdnsResultCallback done) override {
    calls.push_back({"add", type, name, port, txt, clock_->NowTicks()});
    // An add or an update leaves one entry here and a remove leaves none, so indexes into pending
    // and calls do not correspond.
    pending.push_back(std::move(done));
  }
  void RemoveService(const std::string& type, const std::string& name) override {
    calls.push_back({"remove", type, name, 0, "", clock_->NowTicks()});
  }
  void UpdateTxtRecord(const std::string& type, const std::string& name, const std::string& txt,
                       vocari::MdnsResultCallback done) override {
    calls.push_back({"update", type, name, 0, txt, clock_->NowTicks()});
    pending.push_back(std::move(done));
  }

  void Answer(int32_t status, const std::string& message = "") {
    ASSERT_FALSE(pending.empty());
    // Taken off the list before it runs, so the list is already consistent while the callback
    // executes.
    vocari::MdnsResultCallback done = std::move(pending.front());
    pending.erase(pending.begin());
    // The join keeps the captured references valid and makes the call synchronous for the test,
    // while the callback still sees a foreign thread and its result has to travel back through the
    // runner.
    std::thread([&] { done.RunOnce(status, message); }).join();
  }
  int Count(const std::string& op) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const Call& c) { return c.op == op; }));
  }

  std::vector<Call> calls;
  std::vector<vocari::MdnsResultCallback> pending;

 private:
  const base::TickClock* const clock_;
};

// Connectivity is fixed at CONNECTED here; tests steer the connection through FakeChecker instead.
class FakeNetworkProvider : public vocari::NetworkProvider {
 public:
  explicit FakeNetworkProvider(vocari::MdnsResponder* responder) : responder_(responder) {}
  vocari::ConnectivityState GetConnectivityState() override {
    return vocari::ConnectivityState::CONNECTED;
  }
  vocari::MdnsResponder* GetMdnsResponder() override { return responder_; }

 private:
  vocari::MdnsResponder* const responder_;
};

class FakeChecker : public net::ConnectionStatusChecker {
 public:
  ConnectionStatus GetConnectionStatus() override { return status; }
  void AddObserver(Observer* observer) override { observers.push_back(observer); }
  void RemoveObserver(Observer* observer) override {
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
  }
  void CheckNow() override {}
  // Stores the new status before notifying, so an observer that asks for the status during the
  // call sees the new one. It notifies even when old and new are equal. The loop walks the live
  // vector, so an observer must not add or remove itself from inside the notification.
  void Set(ConnectionStatus next) {
    const ConnectionStatus old = status;
    status = next;
    for (Observer* observer : observers) observer->OnConnectionStatusChanged(old, next);
  }

  // Writing this field directly changes the status without telling anyone, which suits the time
  // before the controller exists.
  ConnectionStatus status = ConnectionStatus::CONNECTED;
  std::vector<Observer*> observers;
};

// Only the client id and the thumbprint carry data; each JWT request fails at once, inside the
// call that makes it.
class FakeAuthProvider : public vocari::AuthProvider {
 public:
  std::string GetClientId() override { return "client-9"; }
  std::vector<std::string> GetClientCertificateChain() override { return {}; }
  std::string GetLeafCertificateThumbprint() override { return thumbprint; }
  void CreateCredentialAttestationJwt(const std::string&, const std::vector<vocari::Claim>&,
                                      AttestationJwtCallback done) override {
    done.RunOnce(kJwtFailed, "", "");
  }
  void CreateCredentialAssertionJwt(const std::string&, const std::vector<vocari::Claim>&,
                                    JwtCallback done) override {
    done.RunOnce(kJwtFailed, "");
  }
  void CreateDeviceAttestationJwt(const std::vector<vocari::Claim>&, JwtCallback done) override {
    done.RunOnce(kJwtFailed, "");
  }
  void RemoveCredentialKey(const std::string&) override {}
  void RemoveAllCredentialKeys() override {}

  std::string thumbprint = "tp";
};

// Builds the su entry as it stands in the record, length byte first: Su(2) is the byte 4 followed
// by su=2. With that byte a search for it does not match su=25, whose length byte is 5.
std::string Su(int count) {
  const std::string entry = "su=" + std::to_string(count);
  return std::string(1, static_cast<char>(entry.size())) + entry;
}

class SetupMdnsControllerTest : public testing::Test {
 public:
  // Leaves the controller uncreated, so a test can still alter the device, the credentials or the
  // connection before calling Create.
  SetupMdnsControllerTest() {
    runtime_.SetConnectionStatusChecker(&checker_);
    device_.oem_device_id = "oem1";
    device_.device_model_id = "m-2";
    device_.display_name = "Den";
  }
  ~SetupMdnsControllerTest() override {
    // The controller goes first, while the fakes it calls on destruction are alive; whatever it
    // leaves queued, such as a retry, is then discarded.
    controller_.reset();
    runner_->ClearPendingTasks();
  }

  // With the checker at CONNECTED the add request is recorded before this returns, so a test may
  // answer it right away.
  void Create(int user_count = 1) {
    controller_ = std::make_unique<SetupMdnsController>(&network_, &auth_, &runtime_, "lib",
                                                        device_, user_count, runner_,
                                                        runner_->GetMockTickClock());
  }
  // Answers the oldest pending request and runs what the answer posts.
  void Answer(int32_t status, const std::string& message = "") {
    responder_.Answer(status, message);
    runner_->RunUntilIdle();
  }
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void Register() {
    Create();
    Answer(vocari::kMdnsSucceeded);
    ASSERT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  }

  // Declared ahead of context_ and responder_, whose initialisers use it; members are destroyed in
  // reverse order, so it also outlives them.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture logs_{false};
  FakeResponder responder_{runner_->GetMockTickClock()};
  FakeNetworkProvider network_{&responder_};
  FakeChecker checker_;
  FakeAuthProvider auth_;
  test::TestLibvocariRuntime runtime_;
  DeviceInfo device_;
  std::unique_ptr<SetupMdnsController> controller_;
};

// Pins the number behind each name; 5 and -1 probe both sides of the valid range 0 to 4.
TEST(SetupMdnsControllerStaticTest, StateNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "UNREGISTERED"}, {1, "REGISTERING"}, {2, "REGISTERED"}, {3, "UPDATING"},
      {4, "DISABLED"},     {5, "INVALID"},     {-1, "INVALID"},
  };
  for (const auto& c : cases) EXPECT_STREQ(SetupMdnsController::StateToString(c.first), c.second);
}

TEST(SetupMdnsControllerStaticTest, TxtEntries) {
  struct Case {
    std::string key;
    std::string value;
    std::string appended;  // Empty: nothing appended.
    // Compared only in rows that expect a log line.
    base::LogSeverity severity;
    std::string log;  // Empty: no line.
  };
  // Two key bytes, the equals sign and 252 value bytes make 255, which still fits; one more value
  // byte makes 256 and the entry is refused.
  const std::string v252(252, 'a');
  const std::string v253(253, 'b');
  const Case cases[] = {
      {"su", "2", std::string("\x04" "su=2", 5), base::LOG_INFO, ""},
      {"3n", "", "", base::LOG_WARNING, "Skipping empty Mdns TXT record entry. key=3n"},
      // 255 bytes is the most one length byte can say.
      {"gi", v252, "\xff" "gi=" + v252, base::LOG_INFO, ""},
      {"gi", v253, "", base::LOG_ERROR,
       "Mdns TXT record entry exceeds maximum length. key=gi length of value=253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " of " + std::to_string(c.value.size()));
    // A capture for each row, so a line logged by an earlier row cannot count for a later one.
    base::test::ScopedLogCapture logs(false);
    // Starts non-empty to show that existing content survives, both when an entry is appended and
    // when it is skipped.
    std::string record = "x";
    SetupMdnsController::AppendTxtEntry(c.key, c.value, &record);
    EXPECT_EQ(record, "x" + c.appended);
    if (c.log.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_EQ(logs.MessagesAt(c.severity), std::vector<std::string>{c.log});
    }
  }
}

TEST_F(SetupMdnsControllerTest, AddsTheServiceWithItsRecordWhenConnected) {
  Create();
  ASSERT_EQ(responder_.calls.size(), 1u);
  const FakeResponder::Call& add = responder_.calls[0];
  EXPECT_EQ(add.op, "add");
  EXPECT_EQ(add.type, "_ovsetup._udp");
  EXPECT_EQ(add.name, "OVDevice");
  EXPECT_EQ(add.port, 22);
  // Each length byte is a literal of its own because a hex escape swallows the hex digits that
  // follow: joined up, \x05cf would be read as one escape. As a worked length, ci= and client-9
  // are 3 plus 8 bytes, hence \x0b.
  const char kRecord[] =
      "\x05" "cf=tp"
      "\x06" "gi=lib"
      "\x04" "su=1"
      "\x0b" "ci=client-9"
      "\x07" "3i=oem1"
      "\x06" "3m=m-2"
      "\x06" "3n=Den";
  // Comparing the whole string pins the order of the entries too. The minus one leaves out the
  // terminating null, which sizeof counts.
  EXPECT_EQ(add.txt, std::string(kRecord, sizeof(kRecord) - 1));
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERING);
  EXPECT_TRUE(logs_.Contains("Adding mdns setup service to the responder"));

  Answer(vocari::kMdnsSucceeded, "ok");
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  EXPECT_TRUE(logs_.Contains("Add mdns setup service succeeded: ok"));
  EXPECT_EQ(responder_.calls.size(), 1u);  // The count did not change: no update.
}

TEST_F(SetupMdnsControllerTest, EmptyDisplayNameIsLeftOutWithAWarning) {
  // Both values are cleared before Create, since the add that it triggers already carries the
  // finished record.
  device_.display_name.clear();
  auth_.thumbprint.clear();
  Create();
  ASSERT_EQ(responder_.calls.size(), 1u);
  const std::string& txt = responder_.calls[0].txt;
  EXPECT_EQ(txt.find("3n="), std::string::npos);
  EXPECT_EQ(txt.find("cf="), std::string::npos);
  EXPECT_NE(txt.find("\x06" "3m=m-2"), std::string::npos);
  // The warnings come in record order, so cf precedes 3n.
  EXPECT_EQ(logs_.MessagesAt(base::LOG_WARNING),
            (std::vector<std::string>{"Skipping empty Mdns TXT record entry. key=cf",
                                      "Skipping empty Mdns TXT record entry. key=3n"}));
}

TEST_F(SetupMdnsControllerTest, WaitsForTheConnection) {
  checker_.status = ConnectionStatus::DISCONNECTED_FROM_INTERNET;
  Create();
  EXPECT_TRUE(responder_.calls.empty());
  // CONNECTING is not enough; only the change to CONNECTED below releases the add.
  checker_.Set(ConnectionStatus::CONNECTING);
  EXPECT_TRUE(responder_.calls.empty());
  EXPECT_EQ(controller_->state(), SetupMdnsController::UNREGISTERED);
  checker_.Set(ConnectionStatus::CONNECTED);
  ASSERT_EQ(responder_.calls.size(), 1u);
  EXPECT_EQ(responder_.calls[0].op, "add");
  // Losing the connection does not withdraw anything.
  Answer(vocari::kMdnsSucceeded);
  checker_.Set(ConnectionStatus::DISCONNECTED_FROM_WIFI);
  EXPECT_EQ(responder_.calls.size(), 1u);
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
}

TEST_F(SetupMdnsControllerTest, UserCountChangedDuringTheAddIsSentRightAfter) {
  Create(1);
  // The open add was sent with su=1, so the new count has to wait for its answer.
  controller_->SetUserCount(2);
  EXPECT_EQ(responder_.calls.size(), 1u);  // Not while registering.
  // Reads 1 as soon as a different count is set, before any update goes out; sending the update or
  // setting the same count again leaves it there.
  EXPECT_EQ(controller_->txt_record_version(), 1);
  // A single answer carries the controller through two steps: the add succeeds, and because the
  // count has moved on since, the update is sent and the state is already UPDATING.
  Answer(vocari::kMdnsSucceeded);
  ASSERT_EQ(responder_.calls.size(), 2u);
  EXPECT_EQ(responder_.calls[1].op, "update");
  EXPECT_EQ(responder_.calls[1].type, "_ovsetup._udp");
  EXPECT_EQ(responder_.calls[1].name, "OVDevice");
  EXPECT_NE(responder_.calls[1].txt.find(Su(2)), std::string::npos);
  EXPECT_EQ(controller_->state(), SetupMdnsController::UPDATING);
  EXPECT_TRUE(logs_.Contains("Updating mdns setup service with new data. user_count=2"));

  Answer(vocari::kMdnsSucceeded, "fine");
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  EXPECT_TRUE(logs_.Contains("Update mdns setup service succeeded: fine"));
  EXPECT_EQ(responder_.calls.size(), 2u);

  // The same count again changes nothing.
  controller_->SetUserCount(2);
  EXPECT_EQ(responder_.calls.size(), 2u);
  EXPECT_EQ(controller_->txt_record_version(), 1);
}

TEST_F(SetupMdnsControllerTest, RecoverableAddFailuresBackOff) {
  Create();
  // The clock stands still while Answer runs, so this is the moment from which the first retry
  // delay counts.
  const base::TimeTicks first_failure = runner_->NowTicks();
  Answer(vocari::kMdnsFailedRetry, "busy");
  EXPECT_EQ(controller_->state(), SetupMdnsController::UNREGISTERED);
  EXPECT_TRUE(logs_.Contains("Add mdns setup service hit recoverable error: busy retrying in "));
  // A status change while backing off sends nothing.
  checker_.Set(ConnectionStatus::CONNECTED);
  EXPECT_EQ(responder_.Count("add"), 1);
  // A full second covers any first delay, which lies between 900 and 1000 ms.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  ASSERT_EQ(responder_.Count("add"), 2);
  // Read after the fast-forward because the delay runs from the failure, not from the retried add,
  // which may have gone out up to 100 ms earlier.
  const base::TimeTicks second_failure = runner_->NowTicks();
  Answer(vocari::kMdnsFailedRetry, "busy");
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(2));
  ASSERT_EQ(responder_.Count("add"), 3);

  // Each delay is shortened at random by up to a tenth.
  const base::TimeDelta first = responder_.calls[1].at - first_failure;
  const base::TimeDelta second = responder_.calls[2].at - second_failure;
  EXPECT_GE(first, base::TimeDelta::FromMilliseconds(900));
  EXPECT_LE(first, base::TimeDelta::FromMilliseconds(1000));
  EXPECT_GE(second, base::TimeDelta::FromMilliseconds(1800));
  EXPECT_LE(second, base::TimeDelta::FromMilliseconds(2000));

  // A success resets the back-off.
  Answer(vocari::kMdnsSucceeded);
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  controller_->SetUserCount(5);
  // Sent without moving the clock, which a back-off still in force would have prevented.
  EXPECT_EQ(responder_.Count("update"), 1);
}

TEST_F(SetupMdnsControllerTest, UnknownStatusIsRetriedLikeARecoverableOne) {
  Create();
  Answer(7, "odd");
  EXPECT_EQ(controller_->state(), SetupMdnsController::UNREGISTERED);
  // Exactly one ERROR line is expected, holding both the responder's message and the raw status
  // number.
  const std::vector<std::string> errors = logs_.MessagesAt(base::LOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Add mdns setup service hit recoverable error: odd"), std::string::npos);
  EXPECT_NE(errors[0].find("7"), std::string::npos);
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(responder_.Count("add"), 2);

  // The same for an update.
  Answer(vocari::kMdnsSucceeded);
  controller_->SetUserCount(2);
  Answer(-3, "odd");
  // A failed update falls back to REGISTERED, not UNREGISTERED, as the service is still
  // advertised; the retry is therefore an update and not another add.
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(responder_.Count("update"), 2);
}

TEST_F(SetupMdnsControllerTest, RecoverableUpdateFailureRetriesTheUpdate) {
  Register();
  controller_->SetUserCount(2);
  ASSERT_EQ(responder_.Count("update"), 1);
  Answer(vocari::kMdnsFailedRetry, "later");
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  EXPECT_TRUE(logs_.Contains("Update mdns setup service hit recoverable error: later retrying in "));
  // A newer count while backing off waits for the retry, which sends the newest.
  controller_->SetUserCount(3);
  EXPECT_EQ(responder_.Count("update"), 1);
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  ASSERT_EQ(responder_.Count("update"), 2);
  EXPECT_NE(responder_.calls.back().txt.find(Su(3)), std::string::npos);
  Answer(vocari::kMdnsSucceeded);
  // Well past any second delay: had the count of 3 scheduled a retry of its own beside the first,
  // it would show up as a third update.
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(responder_.Count("update"), 2);
}

// A permanent failure costs only the update it answers, whereas for an add it disables the
// controller.
TEST_F(SetupMdnsControllerTest, PermanentUpdateFailureKeepsTheService) {
  Register();
  controller_->SetUserCount(2);
  Answer(vocari::kMdnsFailedForGood, "no");
  EXPECT_TRUE(logs_.Contains("Update mdns service hit non-retryable error: no"));
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERED);
  controller_->SetUserCount(4);
  // The next count goes out at once, since a permanent failure starts no back-off.
  EXPECT_EQ(responder_.Count("update"), 2);
}

TEST_F(SetupMdnsControllerTest, PermanentAddFailureDisablesForGood) {
  Create();
  Answer(vocari::kMdnsFailedForGood, "name taken");
  EXPECT_EQ(controller_->state(), SetupMdnsController::DISABLED);
  EXPECT_TRUE(logs_.Contains("Adding mdns service hit non-retryable error: name taken"));
  // Reconnecting, a new count and the passing of time each lead to a request in other states;
  // DISABLED must ignore all three.
  checker_.Set(ConnectionStatus::DISCONNECTED_FROM_INTERNET);
  checker_.Set(ConnectionStatus::CONNECTED);
  controller_->SetUserCount(3);
  runner_->FastForwardBy(base::TimeDelta::FromMinutes(5));
  EXPECT_EQ(responder_.calls.size(), 1u);
  controller_.reset();
  // The add was refused, so there is nothing to withdraw, yet the controller still has to leave
  // the checker's observer list.
  EXPECT_EQ(responder_.Count("remove"), 0);
  EXPECT_TRUE(checker_.observers.empty());
}

TEST_F(SetupMdnsControllerTest, DestructionWithdrawsWhatIsAdvertised) {
  struct Case {
    const char* name;
    // Plain function pointers, so the lambdas capture nothing and receive the fixture as their
    // argument.
    void (*reach)(SetupMdnsControllerTest*);
    SetupMdnsController::State state;
    // True once an add has been sent and not refused for good. REGISTERING counts as well: the
    // responder may already hold the service although its answer is still open.
    bool removes;
  };
  const Case cases[] = {
      {"unregistered",
       [](SetupMdnsControllerTest* t) {
         t->checker_.status = ConnectionStatus::DISCONNECTED_FROM_WIFI;
         t->Create();
       },
       SetupMdnsController::UNREGISTERED, false},
      {"registering", [](SetupMdnsControllerTest* t) { t->Create(); },
       SetupMdnsController::REGISTERING, true},
      {"registered", [](SetupMdnsControllerTest* t) { t->Register(); },
       SetupMdnsController::REGISTERED, true},
      // UPDATING is reached from REGISTERED: the service is out there.
      {"updating",
       [](SetupMdnsControllerTest* t) {
         t->Register();
         t->controller_->SetUserCount(2);
       },
       SetupMdnsController::UPDATING, true},
      {"disabled",
       [](SetupMdnsControllerTest* t) {
         t->Create();
         t->Answer(vocari::kMdnsFailedForGood);
       },
       SetupMdnsController::DISABLED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so leftovers are wiped first. Otherwise Count would include
    // earlier calls, and Answer would take the callback that the registering case left open
    // instead of the current one.
    responder_.calls.clear();
    responder_.pending.clear();
    checker_.status = ConnectionStatus::CONNECTED;
    logs_.Clear();
    c.reach(this);
    // Stops here if the state was not reached, since the removal checks below would then say
    // nothing about this case.
    ASSERT_EQ(controller_->state(), c.state);
    controller_.reset();
    EXPECT_EQ(responder_.Count("remove"), c.removes ? 1 : 0);
    EXPECT_EQ(logs_.Contains("Removing mdns setup service from responder"), c.removes);
    if (c.removes) {
      EXPECT_EQ(responder_.calls.back().type, "_ovsetup._udp");
      EXPECT_EQ(responder_.calls.back().name, "OVDevice");
    }
    EXPECT_TRUE(checker_.observers.empty());
    runner_->ClearPendingTasks();
  }
}

TEST_F(SetupMdnsControllerTest, ResultAfterDestructionIsDropped) {
  Create();
  // Gives a late success something to act on: for a live controller it would lead to an update.
  controller_->SetUserCount(4);
  controller_.reset();
  ASSERT_EQ(responder_.pending.size(), 1u);
  // Calls the responder directly, because the fixture's Answer would also run the posted task and
  // the queued result could not be counted.
  responder_.Answer(vocari::kMdnsSucceeded);
  // The result is still posted although the controller is gone; it is dropped when the task runs.
  EXPECT_EQ(runner_->GetPendingTaskCount(), 1u);
  runner_->RunUntilIdle();
  EXPECT_EQ(responder_.Count("update"), 0);
  EXPECT_FALSE(logs_.Contains("Add mdns setup service succeeded"));
}

TEST_F(SetupMdnsControllerTest, DroppedCallbackFreesItsContext) {
  // A responder that lets a callback go without running it must not leak (ASan).
  Create();
  // Destroys the callback unrun. No result takes its place, so the controller stays in
  // REGISTERING.
  responder_.pending.clear();
  runner_->RunUntilIdle();
  EXPECT_EQ(controller_->state(), SetupMdnsController::REGISTERING);
}

}  // namespace
}  // namespace vocari_client
