// The media action module: its operations, the PLAY_MEDIA playlist JSON, the fallback
// and the media context, with a real media manager on the scripted platform.
#include "internal/vocari/media/media_action_module.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json_writer.h"
#include "base/strings/string_number_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/values.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/media/media_provider_impl.h"
#include "internal/vocari/media/proto/progress_sync.pb.h"
#include "internal/vocari/media/testing/media_playback_harness.h"
#include "internal/vocari/media/testing/media_test_server.h"
#include "shared/proto/media_args.pb.h"
#include "shared/proto/media_params.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {
namespace {

using vocari::api::client_op::PlayMediaArgs;
using vocari::api::params::MediaParams;

// Reads the whole fixture into a string. The iterator-range constructor keeps NUL bytes, which MP3
// data contains and a C-string constructor would stop at.
std::string FixtureBytes(const std::string& name) {
  const std::vector<uint8_t> bytes =
      test::ReadFile(std::string(VOCARI_MP3_FIXTURE_DIR) + "/" + name);
  return std::string(bytes.begin(), bytes.end());
}

// Packs the arguments under the key "play_media_args", the same key that UnreadableArguments fills
// by hand with bytes that do not parse.
std::unique_ptr<ActionContext> PlayMediaContext(const PlayMediaArgs& args) {
  return ActionContext::Builder().AddArg("play_media_args", args).Build();
}

// One media item whose playlist text is passed through unchecked, so malformed text can be sent as
// easily as a good playlist.
PlayMediaArgs ArgsWithJson(const std::string& json) {
  PlayMediaArgs args;
  args.add_media_item()->set_playlist_json(json);
  return args;
}

// Runs |action| and returns what it reported.
ActionResult RunAction(Action* action) {
  // Values that stay in place when the action never reports, so that a missing report shows up in
  // the caller's comparison as well as in the count below.
  ActionResult result{-1, "not reported"};
  int reports = 0;
  // A repeating callback, so that a second report would be counted. It writes through pointers to
  // this function's locals, which is sound only because the action reports before Execute returns.
  action->Execute(base::BindRepeating(
      [](ActionResult* out, int* reports, const ActionResult& r) {
        *out = r;
        ++*reports;
      },
      &result, &reports));
  // Checked without running any task in between: a report that came late, or came twice, fails
  // here.
  EXPECT_EQ(reports, 1);
  return result;
}

// One line per item: id|title|album|art|streams|progress type|progress data (hex).
std::string Describe(const MediaPlaylist& playlist) {
  // Fields left empty still print their separators, so a missing value is visible. An item with
  // nothing but the intro "a" gives "||||tts:a@0 ||": four bars close id, title, album and art,
  // then come the stream and the two empty progress fields.
  std::string text = "start=" + std::to_string(playlist.start_index) + "\n";
  for (const QueueItem& item : playlist.items) {
    text += item.item_id + "|" + item.metadata.title + "|" + item.metadata.album + "|" +
            item.metadata.album_art + "|";
    for (const StreamInfo& stream : item.streams) {
      // A stream whose track type is not TTS prints as "content:". The offset is printed for every
      // stream, which shows that an item's offset reaches its segments and not its intro.
      text += (stream.track_type == vocari::MEDIA_TRACK_TTS ? "tts:" : "content:") + stream.url +
              "@" + std::to_string(stream.offset_ms) + " ";
    }
    text += "|" + item.progress_type + "|" + base::HexEncode(item.progress_data) + "\n";
  }
  return text;
}

// Builds the progress request that a news item with a feed should carry: the feed id prefixed with
// "News:", the title, and one update holding the item's guid. It is returned in the hex form that
// Describe prints, so the two can be compared as text.
std::string NewsProgress(const std::string& feed, const std::string& title,
                         const std::string& id) {
  indexing::speech::ProgressSyncRequest request;
  request.set_feed_id("News:" + feed);
  request.set_title(title);
  request.add_update()->set_item_id(id);
  return base::HexEncode(request.SerializeAsString());
}

// Each case goes through ParsePlayMediaJson and is compared by its Describe text. The start index
// is bounded by the data items alone: with two of them and a closing TTS there are three playlist
// items, yet "startIndex" 2 falls back to 0. A bad value costs only its own key or item:
// 4294967296 does not fit int32 and leaves the offset at 0, while 1500.0 is integral and gives
// 1500.
TEST(MediaPlaylistTest, PlayMediaJson) {
  // The length is given explicitly, so the string is exactly these three bytes. They travel as
  // base64 inside the podcast case and must come back decoded, as 0A0150 in its expected text.
  const std::string podcast = base::Base64Encode(std::string("\x0a\x01P", 3));
  struct Case {
    const char* what;
    std::string json;
    std::string expected;  // "" when no playlist comes out.
  } cases[] = {
      {"intro with opus and two segments at 5000",
       R"({"data":[{"guid":"g1","title":"T","introTts":"https://t.test/opus/intro.opus",
           "newsAudioData":["https://t.test/a.mp3","","https://t.test/b.mp3"],"offsetMs":5000}]})",
       "start=0\ng1|T|||tts:https://t.test/mpeg/intro.opus@0 content:https://t.test/a.mp3@5000 "
       "content:https://t.test/b.mp3@5000 ||\n"},
      {"start index within the list", R"({"startIndex":1,"data":[{"introTts":"a"},{"introTts":"b"}]})",
       "start=1\n||||tts:a@0 ||\n||||tts:b@0 ||\n"},
      {"start index equal to n", R"({"startIndex":2,"data":[{"introTts":"a"},{"introTts":"b"}],
           "closingTtsUrl":"c"})",
       "start=0\n||||tts:a@0 ||\n||||tts:b@0 ||\nclosingTts||||tts:c@0 ||\n"},
      {"start index beyond n", R"({"startIndex":9,"data":[{"introTts":"a"}]})",
       "start=0\n||||tts:a@0 ||\n"},
      {"negative start index", R"({"startIndex":-1,"data":[{"introTts":"a"},{"introTts":"b"}]})",
       "start=0\n||||tts:a@0 ||\n||||tts:b@0 ||\n"},
      {"closing TTS with empty data", R"({"data":[],"closingTtsUrl":"https://t.test/opus-end"})",
       "start=0\nclosingTts||||tts:https://t.test/mpeg-end@0 ||\n"},
      {"news with a feed", R"({"feature":1,"data":[{"guid":"g","title":"T","feedUrl":"f",
           "newsAudioData":["u"]}]})",
       "start=0\ng|T|||content:u@0 |indexing.speech.ProgressSyncRequest|" +
           NewsProgress("f", "T", "g") + "\n"},
      {"news without a feed", R"({"feature":1,"data":[{"guid":"g","newsAudioData":["u"]}]})",
       "start=0\ng||||content:u@0 ||\n"},
      {"podcast metadata", R"({"data":[{"newsAudioData":["u"],"customData":{"param":[
           {"key":"other","value":{"protobufType":"x","protobufData":"AA=="}},
           {"key":"podcast_metadata","value":{"protobufType":"indexing.speech.ProgressSyncRequest",
            "protobufData":")" + podcast + R"("}}]}}]})",
       "start=0\n||||content:u@0 |indexing.speech.ProgressSyncRequest|0A0150\n"},
      {"podcast metadata with bad base64", R"({"data":[{"newsAudioData":["u"],"customData":{"param":[
           {"key":"podcast_metadata","value":{"protobufType":"t","protobufData":"@@@"}}]}}]})",
       "start=0\n||||content:u@0 |t|\n"},
      {"feature 1 ignores podcast metadata", R"({"feature":1,"data":[{"newsAudioData":["u"],
           "customData":{"param":[{"key":"podcast_metadata","value":{"protobufType":"t",
           "protobufData":"AA=="}}]}}]})",
       "start=0\n||||content:u@0 ||\n"},
      {"album art: hires first, then image", R"({"data":[{"newsAudioData":["u"],"albumName":"A",
           "hiresImageUrl":"h","imageUrl":"i"},{"newsAudioData":["v"],"hiresImageUrl":"",
           "imageUrl":"i"}]})",
       "start=0\n||A|h|content:u@0 ||\n|||i|content:v@0 ||\n"},
      {"items without streams or not objects are skipped",
       R"({"data":[1,"x",[],{"title":"none"},{"introTts":""},{"newsAudioData":[3,""]},{"introTts":"a"}]})",
       "start=0\n||||tts:a@0 ||\n"},
      {"wrong types at every item key", R"({"feature":"1","startIndex":"1","closingTtsUrl":5,
           "data":[{"introTts":5,"newsAudioData":"u","guid":1,"title":[],"hiresImageUrl":{},
           "imageUrl":true,"albumName":3,"feedUrl":1,"customData":[],"offsetMs":"9"},
           {"newsAudioData":["u"],"offsetMs":"9","guid":["g"],"customData":{"param":{"key":1}}},
           {"newsAudioData":["v"],"customData":{"param":[1,{"key":"podcast_metadata","value":[]},
           {"key":"podcast_metadata","value":{"protobufType":1,"protobufData":"AA=="}}]}}]})",
       "start=0\n||||content:u@0 ||\n||||content:v@0 ||\n"},
      {"numbers outside int32 or not integral count as absent",
       R"({"feature":1e30,"startIndex":2.5,"data":[{"newsAudioData":["u"],"offsetMs":1e30,
           "feedUrl":"f"},{"newsAudioData":["v"],"offsetMs":4294967296},
           {"newsAudioData":["w"],"offsetMs":1500.0}]})",
       "start=0\n||||content:u@0 ||\n||||content:v@0 ||\n||||content:w@1500 ||\n"},
      {"negative offset", R"({"data":[{"newsAudioData":["u"],"offsetMs":-5}]})",
       "start=0\n||||content:u@0 ||\n"},
      {"no data list", R"({"data":{"introTts":"a"}})", ""},
      {"no playable item", R"({"data":[{"title":"t"}]})", ""},
      {"not an object", R"(["data"])", ""},
  };
  for (const Case& c : cases) {
    MediaPlaylist playlist;
    const bool ok = ParsePlayMediaJson(c.json, &playlist);
    // An empty expected text stands for a parse that must return false. A successful parse always
    // describes as at least the "start=" line, so the two cannot be confused.
    EXPECT_EQ(ok, !c.expected.empty()) << c.what;
    // After a failed parse the playlist's content is not compared here; the malformed-text test
    // below checks that it stays empty.
    if (ok) {
      EXPECT_EQ(Describe(playlist), c.expected) << c.what;
    }
  }
}

// Covers text cut short, text nested deeply, arbitrary bytes, empty text and a "data" value of the
// wrong type. The second half repeats a failure and a success with personal-data logging on, to
// show exactly which lines then carry the text.
TEST(MediaPlaylistTest, MalformedJsonGivesItsWarningAndNothing) {
  std::string deep = R"({"data":[{"newsAudioData":[)";
  // 150 further lists are opened inside the audio list and none is closed, so the text is both
  // deeply nested and incomplete.
  for (int i = 0; i < 150; ++i) deep += "[";
  std::string garbage(1 << 20, '\0');
  // Repeatable noise instead of random bytes: the values run 13, 110, 207, 48 and so on. As 97 is
  // odd, each run of 256 positions holds every byte value once, NUL included.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 97 + 13) % 256);
  const std::string good = R"({"data":[{"guid":"secret-guid","newsAudioData":["u"]}]})";
  struct Case {
    std::string json;
    std::string warning;
  } cases[] = {
      {good.substr(0, good.size() - 3), "Failed to parse JSON: "},
      {deep, "Failed to parse JSON: "},
      {garbage, "Failed to parse JSON: "},
      {"", "Failed to parse JSON: "},
      {R"({"data":"x"})", "Failed to find 'data' as list."},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the expected count of one warning belongs to this text
    // alone.
    base::test::ScopedLogCapture log(false);
    MediaPlaylist playlist;
    // Must return false rather than crash or hand back a partial playlist, even for the megabyte
    // of noise.
    EXPECT_FALSE(ParsePlayMediaJson(c.json, &playlist));
    EXPECT_TRUE(playlist.items.empty());
    EXPECT_EQ(log.CountContaining(c.warning), 1) << c.warning;
    // Without the personal-data switch the text itself is not logged.
    EXPECT_FALSE(log.Contains("secret-guid"));
  }
  base::test::ScopedLogCapture log(false);
  MediaPlaylist playlist;
  // The switch is process-wide, not tied to this test's objects. It has to be turned off again
  // below, both for the redaction check that follows and for tests that run later.
  vocari::SetPiiLoggingEnabled(true);
  // Dropping the last three characters removes the closing brackets of the item, the list and the
  // root object, while the guid remains in the text.
  EXPECT_FALSE(ParsePlayMediaJson(good.substr(0, good.size() - 3), &playlist));
  EXPECT_TRUE(ParsePlayMediaJson(good, &playlist));
  vocari::SetPiiLoggingEnabled(false);
  // One failed parse now gives two matching lines where the loop above saw one: with the switch
  // on, the text is logged too. The successful parse adds none.
  EXPECT_EQ(log.CountContaining("Failed to parse JSON: "), 2);
  EXPECT_EQ(log.CountContaining("secret-guid"), 2);  // The text, and the "Adding: " line.
  // Forgets the lines logged with the switch on; their "secret-guid" would otherwise fail the last
  // check.
  log.Clear();
  // The same text parses with the switch off, so the "Adding: " line is still written but with its
  // content redacted.
  EXPECT_TRUE(ParsePlayMediaJson(good, &playlist));
  EXPECT_TRUE(log.Contains("Adding: [Redacted PII]"));
  EXPECT_FALSE(log.Contains("secret-guid"));
}

// Only the first occurrence changes, wherever it stands: in "opus/x.opus" the directory is
// replaced and the extension stays. A URL without "opus", or an empty one, comes back unchanged.
TEST(MediaPlaylistTest, ConvertOpusUrlToMpeg) {
  EXPECT_EQ(ConvertOpusUrlToMpeg("https://tts/opus/x.opus"), "https://tts/mpeg/x.opus");
  EXPECT_EQ(ConvertOpusUrlToMpeg("https://tts/x.mp3"), "https://tts/x.mp3");
  EXPECT_EQ(ConvertOpusUrlToMpeg(""), "");
}

class MediaActionModuleTest : public ::testing::Test {
 protected:
  MediaActionModuleTest()
      : harness_(std::make_unique<test::MediaPlaybackHarness>(&env_, FixtureBytes("cbr2.mp3"))),
        module_(harness_->manager(), harness_->http()) {}

  // Creates an action from a context that does not outlive the calling statement. Tests run the
  // action afterwards, so the action must already have taken everything it needs from the context.
  std::unique_ptr<Action> Create(const std::string& name,
                                 std::unique_ptr<ActionContext> context = nullptr) {
    // Transport operations need no arguments, so leaving out the context means an empty one, not a
    // null one.
    if (!context) context = ActionContext::Builder().Build();
    return module_.CreateAction(name, *context);
  }

  // Reads the module's single context back through the serialized MediaParams, as a receiver of
  // the bytes would, and checks its key and type name on the way.
  MediaParams::MediaSession Session() {
    const std::vector<ModuleContext> contexts = module_.GetModuleContexts();
    EXPECT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].key, "media");
    EXPECT_EQ(contexts[0].type_name, "vocari.api.params.MediaParams");
    MediaParams params;
    EXPECT_TRUE(params.ParseFromString(contexts[0].value));
    EXPECT_EQ(params.media_session_size(), 1);
    // With no session in the message the count check above has already failed the test; a default
    // session is returned instead of indexing into an empty list.
    return params.media_session_size() ? params.media_session(0) : MediaParams::MediaSession();
  }

  // Declaration order matters. The harness uses the task environment, and the module borrows the
  // manager and the HTTP factory from the harness, so destruction in reverse order removes each
  // user before what it uses.
  base::test::TaskEnvironment env_;
  std::unique_ptr<test::MediaPlaybackHarness> harness_;
  MediaActionModule module_;
};

TEST_F(MediaActionModuleTest, NameAndDescriptors) {
  EXPECT_EQ(module_.GetName(), "media");
  const std::vector<ActionDescriptor> actions = module_.GetSupportedActions();
  std::vector<std::string> names;
  for (const ActionDescriptor& action : actions) {
    names.push_back(action.action_name);
    EXPECT_EQ(action.version, 1);
    EXPECT_TRUE(action.param_type_name.empty());
    EXPECT_TRUE(action.param_value.empty());
    EXPECT_FALSE(action.supported_execution);
  }
  // Vector equality compares order as well, so the module has to list its operations in exactly
  // this sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"media.NEXT", "media.PAUSE", "media.PLAY_MEDIA",
                                             "media.PREVIOUS", "media.RESUME", "media.STOP"}));
}

// Names are matched with case: "Media.PAUSE" is refused although "media.PAUSE" is served. Both
// refusals are logged, but each count below looks for "media.SEEK" and must find it once.
TEST_F(MediaActionModuleTest, UnknownNameGivesNoAction) {
  base::test::ScopedLogCapture log(false);
  EXPECT_FALSE(Create("media.SEEK"));
  EXPECT_FALSE(Create("Media.PAUSE"));
  EXPECT_EQ(log.CountContaining("media.SEEK was unable to be handled."), 1);
  EXPECT_EQ(log.CountContaining("Received |action_name|: media.SEEK"), 1);
}

// Two ways of having no usable arguments: none at all, and an entry with the right key and type
// name whose bytes do not parse as the message.
TEST_F(MediaActionModuleTest, UnreadableArguments) {
  vocari::api::ClientOp::Args args;
  vocari::api::ProtobufMapEntry* entry = args.add_entries();
  entry->set_key("play_media_args");
  entry->mutable_value()->set_type_name("vocari.api.client_op.PlayMediaArgs");
  // Each byte has its continuation bit set, so the first protobuf tag never ends and parsing must
  // fail.
  entry->mutable_value()->set_value("\xff\xff\xff");
  std::unique_ptr<ActionContext> contexts[] = {
      ActionContext::Builder().Build(),
      ActionContext::Builder().SetArgs(args).Build(),
  };
  for (std::unique_ptr<ActionContext>& context : contexts) {
    std::unique_ptr<Action> action = module_.CreateAction("media.PLAY_MEDIA", *context);
    // Creation still succeeds with bad arguments. The error is a result of the action, reported
    // when it runs, unlike an unknown name, which gives no action at all.
    ASSERT_TRUE(action);
    const ActionResult result = RunAction(action.get());
    EXPECT_EQ(result.status, INVALID_ARGUMENT);
    EXPECT_EQ(result.message, "Unable to parse |args| as PlayMediaArgs.");
  }
}

TEST_F(MediaActionModuleTest, TransportOperationsReachTheManager) {
  const std::string json =
      R"({"data":[{"title":"One","newsAudioData":["https://m.test/1.mp3"]},
                  {"title":"Two","newsAudioData":["https://m.test/2.mp3"]}]})";
  test::RecordingListener* listener = harness_->listener();
  // The action is a temporary and is gone after this statement, so playback must not depend on it
  // staying alive.
  ASSERT_EQ(RunAction(Create("media.PLAY_MEDIA", PlayMediaContext(ArgsWithJson(json))).get()).status,
            OK);
  // OK only says that the request was handed over; the playing state arrives later through the
  // media thread and has to be waited for.
  ASSERT_TRUE(harness_->WaitForState(vocari::PLAYING));
  EXPECT_EQ(listener->last().metadata.title, "One");

  struct Step {
    const char* action;
    int state;
    const char* title;
  } steps[] = {
      {"media.PAUSE", vocari::PAUSED, "One"},   {"media.RESUME", vocari::PLAYING, "One"},
      {"media.NEXT", vocari::PLAYING, "Two"},   {"media.PREVIOUS", vocari::PLAYING, "One"},
      {"media.STOP", vocari::IDLE, ""},
  };
  // The steps build on one another: PREVIOUS can return to "One" only because NEXT has moved to
  // "Two", and RESUME needs the pause before it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    std::unique_ptr<Action> action = Create(step.action);
    ASSERT_TRUE(action);
    const ActionResult result = RunAction(action.get());
    EXPECT_EQ(result.status, OK);
    EXPECT_EQ(result.message, "");
    // State and title are awaited together. NEXT and PREVIOUS both end in PLAYING, so waiting for
    // the state alone could be satisfied by the status from before the step.
    ASSERT_TRUE(harness_->WaitFor([&] {
      return listener->last().state == step.state && listener->last().metadata.title == step.title;
    }));
  }
}

// When the first item gives no playlist, the fallback receives the complete arguments and the
// manager plays nothing. The three inputs are text that is not JSON, no media item at all, and
// JSON without a playable item.
TEST_F(MediaActionModuleTest, FallbackGetsTheReserializedArguments) {
  std::vector<std::string> received;
  harness_->manager()->SetPlayMediaArgsFallback(base::BindRepeating(
      [](std::vector<std::string>* out, const std::string& bytes) { out->push_back(bytes); },
      &received));
  PlayMediaArgs not_json = ArgsWithJson("not json at all");
  // Fields the playlist has no use for, one of them a submessage that is present but empty. They
  // must survive in the bytes passed to the fallback.
  not_json.set_field_3(true);
  not_json.mutable_device_id();
  // This second item would parse on its own, yet it must not be played: the unreadable first item
  // sends the arguments to the fallback whole.
  not_json.add_media_item()->set_playlist_json("{\"data\":[{\"introTts\":\"a\"}]}");
  PlayMediaArgs empty;
  empty.set_field_5(7);
  PlayMediaArgs no_data = ArgsWithJson(R"({"data":[{"title":"no stream"}]})");
  for (const PlayMediaArgs* args : {&not_json, &empty, &no_data}) {
    std::unique_ptr<Action> action = Create("media.PLAY_MEDIA", PlayMediaContext(*args));
    ASSERT_TRUE(action);
    EXPECT_EQ(RunAction(action.get()).status, OK);
  }
  // Checked before any pending task is run, so the fallback must already have been called once for
  // each action, in order, when the action returned.
  EXPECT_EQ(received, (std::vector<std::string>{not_json.SerializeAsString(),
                                                empty.SerializeAsString(),
                                                no_data.SerializeAsString()}));
  // Gives posted work the chance to run, so that a playback started by mistake would show up as a
  // state other than the single IDLE.
  harness_->Settle();
  EXPECT_EQ(harness_->listener()->states(), (std::vector<int>{vocari::IDLE}));
}

// Unreadable JSON with no fallback set is not an error for the action: it still reports OK, and
// nothing is there to take the arguments.
TEST_F(MediaActionModuleTest, WithoutFallbackTheActionStillReportsOk) {
  std::unique_ptr<Action> action =
      Create("media.PLAY_MEDIA", PlayMediaContext(ArgsWithJson("{")));
  ASSERT_TRUE(action);
  EXPECT_EQ(RunAction(action.get()).status, OK);
  // An action that never runs takes its provider with it.
  std::unique_ptr<Action> unused = Create(
      "media.PLAY_MEDIA", PlayMediaContext(ArgsWithJson(R"({"data":[{"introTts":"a"}]})")));
  EXPECT_TRUE(unused);
}

TEST_F(MediaActionModuleTest, ContextFollowsTheStatus) {
  // Before any playback the state is present with the value 0, while metadata and position are
  // absent. The has_ checks tell a field that is absent from one set to its default.
  MediaParams::MediaSession idle = Session();
  EXPECT_TRUE(idle.has_playback_state());
  EXPECT_EQ(idle.playback_state(), 0);
  EXPECT_FALSE(idle.has_metadata());
  EXPECT_FALSE(idle.has_position_ms());

  RunAction(Create("media.PLAY_MEDIA",
             PlayMediaContext(ArgsWithJson(
                 R"({"data":[{"title":"Morning","newsAudioData":["https://m.test/1.mp3"]}]})")))
          .get());
  ASSERT_TRUE(harness_->WaitForState(vocari::PLAYING));
  // The decoder works on its own thread: a fill that comes before its first audio is
  // answered empty and plays nothing, so fill until one is answered with audio.
  auto record = harness_->platform()->last();
  bool played = false;
  // Bounded at 100 fills, and ended early if the output goes away, so a decoder that never
  // delivers fails the check below and does not hang the test.
  for (int i = 0; i < 100 && !played && record->output(); ++i) {
    // Taken before the fill, so the wait below sees the answer to this fill and not an earlier
    // one.
    const size_t answered = record->answers().size();
    record->output()->Fill(44100);
    ASSERT_TRUE(harness_->WaitFor([&] { return record->answers().size() > answered; }));
    // An answer is the number of bytes supplied; 0 means that the fill came before any decoded
    // audio.
    played = record->answers().back() > 0;
  }
  ASSERT_TRUE(played);
  MediaParams::MediaSession playing = Session();
  EXPECT_EQ(playing.metadata().title(), "Morning");
  EXPECT_EQ(playing.playback_state(), MediaParams::MediaSession::PLAYING);
  EXPECT_TRUE(playing.has_position_ms());

  RunAction(Create("media.PAUSE").get());
  ASSERT_TRUE(harness_->WaitForState(vocari::PAUSED));
  MediaParams::MediaSession paused = Session();
  EXPECT_EQ(paused.metadata().title(), "Morning");
  EXPECT_EQ(paused.playback_state(), MediaParams::MediaSession::PAUSED);
  // The two positions are read one after the other and can be compared exactly because playback is
  // paused; while playing, the value could move between the reads.
  EXPECT_EQ(paused.position_ms(), harness_->manager()->GetMediaStatus().position_ms);
  EXPECT_GT(paused.position_ms(), 0);
}

// One PLAY_MEDIA over the real wire: the spoken intro (its URL named "opus", served as
// "mpeg") and two segments, fetched from nginx in play order.
TEST(MediaActionModuleWireTest, IntroAndSegmentsServedInOrder) {
  std::string error;
  // The server has the intro only under its "mpeg" name, while the JSON below asks for
  // "/intro-opus.mp3". The intro can be fetched only if the module rewrites the URL.
  auto server = test::MediaTestServer::Start({{"intro-mpeg.mp3", FixtureBytes("intro.mp3")},
                                              {"seg1.mp3", FixtureBytes("cbr2.mp3")},
                                              {"seg2.mp3", FixtureBytes("mono22.mp3")}},
                                             "64k", &error);
  ASSERT_TRUE(server) << error;
  base::test::TaskEnvironment env;
  // No fixture bytes are given, since the audio comes from the server. Harness and module borrow
  // the server's factory, so they are declared after the server and destroyed before it.
  test::MediaPlaybackHarness harness(&env, "", server->http_factory());
  MediaActionModule module(harness.manager(), server->http_factory());
  // The JSON is assembled as values because the URLs are known only once the server has started;
  // the writer takes care of quoting them.
  base::Value data(base::Value::Type::DICTIONARY);
  data.SetStringKey("title", "News");
  data.SetStringKey("introTts", server->Url("/intro-opus.mp3"));
  base::Value segments(base::Value::Type::LIST);
  segments.Append(base::Value(server->Url("/seg1.mp3")));
  segments.Append(base::Value(server->Url("/seg2.mp3")));
  data.SetKey("newsAudioData", std::move(segments));
  base::Value list(base::Value::Type::LIST);
  list.Append(std::move(data));
  base::Value root(base::Value::Type::DICTIONARY);
  root.SetKey("data", std::move(list));

  std::unique_ptr<ActionContext> context =
      PlayMediaContext(ArgsWithJson(base::JSONWriter::Write(root)));
  std::unique_ptr<Action> action = module.CreateAction("media.PLAY_MEDIA", *context);
  ASSERT_TRUE(action);
  EXPECT_EQ(RunAction(action.get()).status, OK);
  // The intro and the two segments each play in an output of their own, numbered from 1, and each
  // is drained before the next one is awaited.
  for (size_t output = 1; output <= 3; ++output) ASSERT_TRUE(harness.PlayOutputToEnd(output));
  ASSERT_TRUE(harness.WaitForState(vocari::IDLE));
  // The exact list shows the play order, and also that nothing was fetched twice or under the
  // "opus" name.
  EXPECT_EQ(server->ServedPaths(),
            (std::vector<std::string>{"/intro-mpeg.mp3", "/seg1.mp3", "/seg2.mp3"}));
}

}  // namespace
}  // namespace media
}  // namespace vocari_client
