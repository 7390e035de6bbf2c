// The home-automation handler over a real media manager (scripted platform and
// connection factory): which play-queue items a pushed command starts, with which
// authorization, in which order.
#include "internal/vocari/controller/tidewire/ha_tidewire_handler.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/vocari/audio_output/testing/fake_audio_output.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/controller/tidewire/testing/handler_test_support.h"
#include "internal/vocari/media/media_manager_impl.h"

namespace vocari_client {
namespace {

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

// Inserts the description as it is, so the caller passes finished JSON: a quoted string for a
// well-formed command, or a bare object to test the wrong type.
std::string Execution(const std::string& command, const std::string& description) {
  return R"({"command":")" + command + R"(","params":{"mediaDescription":)" + description + "}}";
}

// Returns a quoted JSON string with its inner quotes escaped, because the handler parses the
// description separately. Media("q1", "g1") arrives there as
// {"item":{"itemId":"q1"},"glintToken":"g1"}; an empty token leaves the glintToken member out
// altogether.
std::string Media(const std::string& item, const std::string& token) {
  std::string text = R"({\"item\":{\"itemId\":\")" + item + R"(\"})";
  if (!token.empty()) text += R"(,\"glintToken\":\")" + token + R"(\")";
  return "\"" + text + "}\"";
}

// One EXECUTE input with one command for |devices| and |executions|.
std::string Request(const std::string& devices, const std::vector<std::string>& executions,
                    const std::string& intent = "action.devices.EXECUTE") {
  std::string list;
  for (const std::string& e : executions) list += (list.empty() ? "" : ",") + e;
  return R"({"requestId":"r","inputs":[{"intent":")" + intent +
         R"(","payload":{"commands":[{"devices":)" + devices + R"(,"execution":[)" + list +
         "]}]}}]}";
}

// Another device comes first, so a match requires the handler to look beyond the first entry.
const std::string kThisDevice = std::string(R"([{"id":"other"},{"id":")") + kDevice + R"("}])";
constexpr char kInitiate[] = "action.devices.commands.InitiateMedia";

class HaTidewireHandlerTest : public ::testing::Test {
 protected:
  HaTidewireHandlerTest() {
    // The two NULs are added as characters because a std::string built from a literal would stop
    // at the first one.
    http_.set_default_response(net::test::ScriptedHttpResponse::Complete(
        200, "{}", std::string("HTTP/1.1 200 OK") + '\0' + '\0'));
    runtime_.SetHttpConnectionFactory(&http_);
    runtime_.SetVocariManager(&manager_);
    options_.music_queue_base_url = "https://queue.test/musicqueue/v1.0";
    options_.music_queue_api_key = "k";
  }

  // Lets the media thread run what is queued (the providers' first requests).
  void SettleMedia() {
    // Each round waits for a marker task queued behind the media runner's present work, then
    // drains this thread's loop. One round may not be enough, as a task run on one side can queue
    // more work on the other.
    for (int i = 0; i < 3; ++i) {
      std::atomic<bool> done{false};
      media_.GetMediaManager()->task_runner()->PostTask(
          FROM_HERE, base::BindOnce([](std::atomic<bool>* d) { *d = true; }, &done));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      env_.RunUntilIdle();
    }
  }

  // The (item id, authorization) of every provider started, from its window request.
  std::vector<std::string> Started(size_t from = 0) {
    // Starts at index from, so a caller can leave out requests recorded earlier. Requests without
    // "/itemWindow?" in the URL are passed over, which keeps a provider's other traffic out of the
    // result.
    std::vector<std::string> started;
    const std::vector<net::test::RecordedHttpRequest> requests = http_.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const net::test::RecordedHttpRequest& request = requests[i];
      const size_t at = request.url.find("/itemWindow?");
      if (at == std::string::npos) continue;
      const size_t id = request.url.find("itemId=");
      // The 7 is the length of "itemId=". With that text at 20 and the next '&' at 29, the length
      // is 29 - 20 - 7 = 2, enough for "q1". If no '&' follows, the length becomes huge and substr
      // stops at the end of the URL.
      const std::string item = request.url.substr(id + 7, request.url.find('&', id) - id - 7);
      std::string authorization;
      for (const auto& header : request.headers) {
        if (header.first == "Authorization") authorization = header.second;
      }
      // Gives entries such as "q1 playon=g1"; without an Authorization header the part after the
      // space is empty.
      started.push_back(item + " " + authorization);
    }
    return started;
  }

  // Declared first and so destroyed last. It also has to exist before a handler is built, since
  // the handler's constructor asks for the current sequence's task runner.
  base::test::TaskEnvironment env_;
  net::test::ScriptedHttpConnectionFactory http_;
  test::TestLibvocariRuntime runtime_;
  test::FakeVocariManager manager_{kDevice};
  test::RecordingDispatcher dispatcher_;
  vocari_client::test::FakeAudioOutputProvider platform_;
  // Declared after platform_ and http_, which it is given by pointer, so it is destroyed before
  // them.
  media::MediaManagerEntrypoint media_{&platform_, &http_};
  media::MediaServiceOptions options_;
};

// The inner scope ends the handler before the calls are compared, so the list holds the
// destructor's entry as well as the constructor's, in that order.
TEST_F(HaTidewireHandlerTest, RegistersForItsLife) {
  {
    HaTidewireHandler handler(&runtime_, &dispatcher_, &media_, options_);
    EXPECT_EQ(dispatcher_.listeners["com.orvane.vocari.ha.tidewire"], &handler);
  }
  EXPECT_EQ(dispatcher_.calls,
            (std::vector<std::string>{"register com.orvane.vocari.ha.tidewire 172050090599",
                                      "unregister com.orvane.vocari.ha.tidewire"}));
}

// Pushes one message per table row through a new handler and compares the window requests that
// result. The media manager and the request record are shared by the rows, so each row notes where
// its requests begin and clears the playlist at its end.
TEST_F(HaTidewireHandlerTest, Commands) {
  std::string deep;
  // The brackets are never closed, so the text cannot parse and the handler has to treat it as an
  // empty document.
  for (int i = 0; i < 300; ++i) deep += "[";
  struct Case {
    const char* what;
    // The app-data key the request is pushed under; anything but "request" must start nothing.
    std::string key;
    std::string request;
    std::vector<std::string> started;
    // Null means the row makes no check for a warning, not that the log must be free of one.
    const char* warning;
  } cases[] = {
      {"one execution", "request", Request(kThisDevice, {Execution(kInitiate, Media("q1", "g1"))}),
       {"q1 playon=g1"}, nullptr},
      {"two executions start twice, in order", "request",
       Request(kThisDevice, {Execution(kInitiate, Media("q1", "g1")),
                             Execution("action.devices.commands.OnOff", Media("x", "y")),
                             Execution(kInitiate, Media("q2", "g2"))}),
       {"q1 playon=g1", "q2 playon=g2"}, nullptr},
      {"no Glint token", "request", Request(kThisDevice, {Execution(kInitiate, Media("q1", ""))}),
       {"q1 playon="}, nullptr},
      {"another intent", "request",
       Request(kThisDevice, {Execution(kInitiate, Media("q1", "g"))}, "action.devices.SYNC"), {},
       nullptr},
      {"no devices", "request",
       Request("[]", {Execution(kInitiate, Media("q1", "g")), Execution(kInitiate, Media("q2", "g"))}),
       {}, "Not target device, skipping executions (2)"},
      {"a numeric id", "request",
       Request(R"([{"id":12345}])", {Execution(kInitiate, Media("q1", "g"))}), {},
       "Not target device, skipping executions (1)"},
      {"an empty item id", "request", Request(kThisDevice, {Execution(kInitiate, Media("", "g"))}),
       {}, nullptr},
      {"a description that is not JSON", "request",
       Request(kThisDevice, {Execution(kInitiate, R"("{item")")}), {}, nullptr},
      {"a description of the wrong type", "request",
       Request(kThisDevice, {Execution(kInitiate, R"({"item":{"itemId":"q"}})")}), {}, nullptr},
      {"an item id of the wrong type", "request",
       Request(kThisDevice, {Execution(kInitiate, R"("{\"item\":{\"itemId\":7}}")")}), {}, nullptr},
      {"another key", "command", Request(kThisDevice, {Execution(kInitiate, Media("q1", "g"))}), {},
       nullptr},
      {"truncated", "request", Request(kThisDevice, {Execution(kInitiate, Media("q1", "g"))}).substr(0, 60),
       {}, nullptr},
      {"nested past the limit", "request", R"({"inputs":)" + deep, {}, nullptr},
      {"wrong types", "request",
       R"({"inputs":{"intent":"action.devices.EXECUTE"}})", {}, nullptr},
      {"wrong types inside", "request",
       R"({"inputs":[1,{"intent":"action.devices.EXECUTE","payload":{"commands":{"devices":[]}}},
          {"intent":"action.devices.EXECUTE","payload":{"commands":[3,{"devices":{"id":"x"}}]}}]})",
       {}, "Not target device, skipping executions (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::test::ScopedLogCapture log(false);
    // http_ goes on recording across rows, so this marks the first request that belongs to the
    // present one.
    const size_t from = http_.requests().size();
    {
      HaTidewireHandler handler(&runtime_, &dispatcher_, &media_, options_);
      // Runs on the handler's own sequence, so the request is handled before the call returns. The
      // "other" pair, whose value is not JSON, must be ignored.
      handler.OnMessageReceived("com.orvane.vocari.ha.tidewire", "172050090599",
                                {{"other", "x"}, {c.key, c.request}}, "");
      SettleMedia();
    }
    // Removes this row's providers before the next row uses the same manager.
    media_.GetMediaManager()->StopAndClearPlaylist();
    SettleMedia();
    EXPECT_EQ(Started(from), c.started);
    if (c.warning) {
      // One per row, as each such request has a single command that misses the device. In "wrong
      // types inside" the 3 is skipped, and the dictionary beside it, whose devices member is no
      // list, gives the warning with 0 executions.
      EXPECT_EQ(log.CountContaining(c.warning), 1);
    }
    // The Glint token never reaches the log.
    EXPECT_FALSE(log.Contains("playon=g"));
  }
}

// Both listener methods are called off the handler's sequence, so they should only post. The
// expectations cover the media command; the token call just takes the same route.
TEST_F(HaTidewireHandlerTest, CallsFromAnotherThreadArePostedBack) {
  HaTidewireHandler handler(&runtime_, &dispatcher_, &media_, options_);
  std::thread other([&] {
    handler.OnMessageReceived("com.orvane.vocari.ha.tidewire", "172050090599",
                              {{"request", Request(kThisDevice,
                                                   {Execution(kInitiate, Media("q9", "g"))})}},
                              "");
    handler.OnIidTokenReceived("token");
  });
  other.join();
  // The other thread has ended but this thread's loop has not run, so a request seen here would
  // mean the command was handled on the calling thread.
  EXPECT_TRUE(Started().empty());
  // Runs the posted message on this thread, which starts the provider; SettleMedia then lets its
  // requests go out.
  env_.RunUntilIdle();
  SettleMedia();
  EXPECT_EQ(Started(), (std::vector<std::string>{"q9 playon=g"}));
}

}  // namespace
}  // namespace vocari_client
