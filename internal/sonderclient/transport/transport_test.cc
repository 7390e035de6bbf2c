/*
 * Checks the base transport's state machine by playing short scripts of steps. RunSteps turns each
 * script into calls on a ScriptedTransport and gathers four results: what reached DoSend, what
 * reached the handler, the final state and the warnings logged. The table compares all four for
 * each script, so a dropped event must be missing from the handler and, where one is due, leave
 * its warning. A death test covers construction without a handler.
 */
#include "internal/sonderclient/transport/transport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/sonderclient/testing/recording_stream_handler.h"
#include "internal/sonderclient/testing/scripted_transport.h"

namespace vocari {
namespace {

using test::RecordingStreamHandler;
using test::ScriptedTransport;

// Runs |steps| on a fresh transport. Steps: "start", "send", "send_eod",
// "resp:<status>", "up", "retry", "err".
struct Outcome {
  std::vector<std::string> sends;  // "first", "mid" or "last" per DoSend.
  std::vector<std::string> events;
  // Matches no State value, so an outcome that was never filled in cannot pass for NEW.
  int state = -1;
  std::vector<std::string> warnings;
};

Outcome RunSteps(const std::vector<std::string>& steps) {
  // Starts capturing before the transport exists, so every warning of the run is included.
  base::test::ScopedLogCapture logs(/*also_print=*/false);
  RecordingStreamHandler handler;
  ScriptedTransport transport(&handler, "address", "token");
  for (const std::string& step : steps) {
    if (step == "start") {
      transport.Start();
    } else if (step == "send" || step == "send_eod") {
      speech::sonder::SonderRequest request;
      if (step == "send_eod") request.set_end_of_data(true);
      transport.Send(request);
    } else if (step.rfind("resp:", 0) == 0) {
      // The prefix "resp:" is five characters long, so "resp:3" gives status 3.
      transport.RespondStatus(static_cast<speech::sonder::SonderStatus>(std::stoi(step.substr(5))));
    } else if (step == "up") {
      transport.ConnectionUp();
    } else if (step == "retry") {
      transport.Retry();
    } else if (step == "err") {
      transport.Error("CODE", "broken");
    } else {
      // Fails the test on a mistyped step but lets the remaining steps run.
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  Outcome outcome;
  for (const auto& sent : transport.sent()) {
    // Send never marks a request as both; the labels below rely on it, since "first" would hide
    // "last".
    EXPECT_FALSE(sent.is_first && sent.is_last);
    outcome.sends.push_back(sent.is_first ? "first" : sent.is_last ? "last" : "mid");
  }
  outcome.events = handler.events();
  outcome.state = transport.state();
  outcome.warnings = logs.MessagesAt(base::LOG_WARNING);
  return outcome;
}

TEST(TransportTest, StateMachineTable) {
  // The transport's constructor needs a current sequence, so this must be in place before
  // RunSteps.
  base::test::TaskEnvironment task_environment;
  using V = std::vector<std::string>;
  // The transport appends the dropped response's status as a number, so a late "resp:0" logs this
  // text followed by 0.
  const std::string kDoneWarning = "Received SonderResponse on a completed session, status=";
  // In the second row, the first send_eod goes out as "first" and leaves the state STREAMING; send
  // is "mid"; the next send_eod is "last" and closes the upstream; the final send is dropped.
  // Statuses 1 and 2 complete the exchange, 0 and 3 do not. A request dropped after completion
  // logs nothing, so in the last row only the late response and the second error leave warnings.
  struct Case {
    const char* name;
    V steps;
    V sends;
    V events;
    int state;
    V warnings;
  } cases[] = {
      {"start alone", {"start"}, {}, {}, Transport::STARTED, {}},
      {"first request carrying end of data is not the last",
       {"start", "send_eod", "send", "send_eod", "send"},
       {"first", "mid", "last"}, {}, Transport::UPSTREAM_CLOSED, {}},
      {"sends after end of data are dropped",
       {"start", "send", "send_eod", "send", "send_eod"},
       {"first", "last"}, {}, Transport::UPSTREAM_CLOSED, {}},
      {"in progress and not started keep the state",
       {"start", "send", "resp:0", "resp:3"},
       {"first"}, {"response:0", "response:3"}, Transport::STREAMING, {}},
      {"done success completes and is delivered",
       {"start", "send", "resp:1", "resp:0", "send"},
       {"first"}, {"response:1"}, Transport::COMPLETED, {kDoneWarning + "0"}},
      {"done error completes and is delivered",
       {"start", "send", "resp:2", "resp:2"},
       {"first"}, {"response:2"}, Transport::COMPLETED, {kDoneWarning + "2"}},
      {"error after done success is only logged",
       {"start", "resp:1", "err"},
       {}, {"response:1"}, Transport::COMPLETED,
       {"Received HTTP error on a completed session: broken, Sonder error code= CODE"}},
      {"late connection up and retry are logged",
       {"start", "resp:2", "up", "retry"},
       {}, {"response:2"}, Transport::COMPLETED,
       {"Received connection up event on a completed session",
        "Received retry event on a completed session"}},
      {"two ups give one, two retries give two",
       {"start", "up", "up", "retry", "retry"},
       {}, {"up", "retry", "retry"}, Transport::STARTED, {}},
      {"an error completes; nothing follows",
       {"start", "send", "err", "send", "resp:0", "err"},
       {"first"}, {"error:CODE|broken"}, Transport::COMPLETED,
       {kDoneWarning + "0",
        "Received HTTP error on a completed session: broken, Sonder error code= CODE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunSteps(c.steps);
    EXPECT_EQ(outcome.sends, c.sends);
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.state, c.state);
    // Compares the whole list, so an unexpected extra warning fails as well as a missing one.
    EXPECT_EQ(outcome.warnings, c.warnings);
  }
}

TEST(TransportDeathTest, MissingHandlerIsFatal) {
  // The task runner is fetched before the constructor's handler check, so a sequence is needed to
  // get that far.
  base::test::TaskEnvironment task_environment;
  // The pattern is the expression inside the CHECK, so a death for some other reason does not
  // pass.
  EXPECT_DEATH(ScriptedTransport(nullptr, "address", "token"), "stream_handler_");
}

}  // namespace
}  // namespace vocari
