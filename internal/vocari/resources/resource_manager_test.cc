/*
 * Tests how ResourceManager answers lookups from saved packs, the platform's file provider and
 * built-in clips, and how it downloads, checks, saves and announces new packs. The fixture wires a
 * test runtime to a file provider rooted in a temporary directory, scripted HTTP answers and a
 * mock-time task runner. A test arranges files and then creates the manager, because saved packs
 * are loaded during construction. After that it moves tasks and time by hand and checks log lines,
 * event types and held reconfiguration closures. The last test stands apart and fetches a pack
 * through libcurl from a real nginx server in real time.
 */
#include "internal/vocari/resources/resource_manager.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/test/run_loop.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/values.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "internal/net/certificates/cert_reader.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/http/testing/scripted_http_connection_factory.h"
#include "internal/net/testing/nginx_server.h"
#include "internal/net/testing/test_certificate_authority.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/resources/builtin_resource_clips.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace {

namespace fs = std::filesystem;
using net::test::ScriptedHttpConnectionFactory;
using net::test::ScriptedHttpResponse;

// Writes a version-5 data pack; test-only and independent of the reader.
std::string WritePack(const std::map<uint16_t, std::string>& resources) {
  std::string out;
  // Writes the low byte first and masks off everything above 16 bits, so put32 can pass the upper
  // half of its value without trimming it.
  auto put16 = [&out](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto put32 = [&put16](uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  put32(5);
  out.append(4, '\0');
  // The count leaves out the closing index entry that is written after the loop.
  put16(static_cast<uint32_t>(resources.size()));
  put16(0);
  // Payloads start after the 12-byte header and one 6-byte index entry (2-byte id, 4-byte offset)
  // per resource, plus the closing entry. With one resource that is 12 + 6 * 2 = 24.
  uint32_t offset = static_cast<uint32_t>(12 + 6 * (resources.size() + 1));
  for (const auto& resource : resources) {
    put16(resource.first);
    put32(offset);
    offset += static_cast<uint32_t>(resource.second.size());
  }
  // The closing entry carries the end offset of the last payload, so the size of each resource is
  // the next entry's offset minus its own.
  put16(0);
  put32(offset);
  // The map is walked in the same key order as for the index, which is what makes the offsets
  // written above match the payloads.
  for (const auto& resource : resources) out += resource.second;
  return out;
}

// Every entry the pack-id table names, each holding "<tag>:<entry>".
std::map<uint16_t, std::string> FullPack(const std::string& tag) {
  std::map<uint16_t, std::string> resources;
  for (int entry : {33701, 33703, 33704, 33705, 33706, 33708, 33709, 33710, 33711, 33712, 33713,
                    33714, 33715, 33716, 33717, 33801}) {
    resources[static_cast<uint16_t>(entry)] = tag + ":" + std::to_string(entry);
  }
  return resources;
}

// The reference file provider, with resources it can be told to lack or to add, and a
// record of which ids it was asked for.
class TestFileProvider : public vocari::FileProvider {
 public:
  // The root is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  explicit TestFileProvider(const std::string& root)
      : impl_("{\"platform_config\":{\"root_path\":\"" + root + "\"}}") {}

  std::string ReadFile(const std::string& path) override { return impl_.ReadFile(path); }
  bool WriteFile(const std::string& path, const std::string& content) override {
    return impl_.WriteFile(path, content);
  }
  std::string ReadSecureFile(const std::string& path) override {
    return impl_.ReadSecureFile(path);
  }
  bool WriteSecureFile(const std::string& path, const std::string& content) override {
    return impl_.WriteSecureFile(path, content);
  }
  bool GetResource(int id, std::string* out) override {
    // The lock is held for the whole lookup, because tests may call in from several threads at
    // once.
    std::lock_guard<std::mutex> hold(lock_);
    // The id is recorded before the outcome is known, so refused ids show up in asked() too. A
    // lacking id then wins over an added one, and ids in neither set go to the real provider.
    asked_.push_back(id);
    if (missing_.count(id)) return false;
    auto extra = extra_.find(id);
    if (extra != extra_.end()) {
      *out = extra->second;
      return true;
    }
    return impl_.GetResource(id, out);
  }
  void DeleteAllData() override { impl_.DeleteAllData(); }

  // Lack and Add change their containers without taking the lock, so call them before lookups can
  // run on other threads.
  void Lack(int id) { missing_.insert(id); }
  void Add(int id, const std::string& data) { extra_[id] = data; }
  std::vector<int> asked() {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }

 private:
  vocari::FileProviderImpl impl_;
  std::mutex lock_;
  std::vector<int> asked_;
  std::set<int> missing_;
  std::map<int, std::string> extra_;
};

// Exposes just the file provider and returns null for the other providers. It does not own the
// file provider, which must outlive it.
class TestPlatform : public vocari::PlatformApi {
 public:
  explicit TestPlatform(vocari::FileProvider* file_provider) : file_provider_(file_provider) {}
  vocari::AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  vocari::AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  vocari::AuthProvider* GetAuthProvider() override { return nullptr; }
  vocari::FileProvider* GetFileProvider() override { return file_provider_; }
  vocari::NetworkProvider* GetNetworkProvider() override { return nullptr; }
  vocari::SystemProvider* GetSystemProvider() override { return nullptr; }

 private:
  vocari::FileProvider* const file_provider_;
};

// These paths are relative to the provider's root. A metadata file's "location" must equal the
// path of its pack, as the "other location" case in SavedPacks shows.
constexpr char kTtsPack[] = "vocari/resources/resource_tts.pak";
constexpr char kTtsMetadata[] = "vocari/resources/resource_tts_metadata";
constexpr char kHotwordPack[] = "vocari/resources/resource_hotword.pak";
constexpr char kHotwordMetadata[] = "vocari/resources/resource_hotword_metadata";

// Both values are inserted without JSON escaping, so pass plain paths and URLs.
std::string Metadata(const std::string& location, const std::string& url) {
  return "{\"download_url\":\"" + url + "\",\"location\":\"" + location + "\"}";
}

// SetUp deliberately creates no manager. Each test calls CreateManager once its files, lacking ids
// and added resources are in place, since construction already reads them.
class ResourceManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "resource_manager_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The trailing slash matters because tests join root_ and a relative path by plain
    // concatenation.
    root_ = tmpl + "/";
    files_ = std::make_unique<TestFileProvider>(root_);
    platform_ = std::make_unique<TestPlatform>(files_.get());
    runtime_.SetFileProvider(platform_.get());
    runtime_.SetMetricsManager(&metrics_);
    runtime_.SetHttpConnectionFactory(&factory_);
    // Events are delivered through runner_, so events_ stays unchanged until a test runs that
    // runner. Only the event type is kept.
    subscription_ = metrics_.Subscribe<monitoring::DeviceStateEvent>(
        base::BindRepeating([](std::vector<int>* events,
                               const monitoring::DeviceStateEvent& event) { events->push_back(event.type); },
                            &events_),
        runner_);
    // The rotation is static and would otherwise carry its position over from one test to the
    // next.
    ResourceManager::ResetRotationForTesting();
  }

  void TearDown() override {
    // The manager goes first, while the runtime and files it uses still exist. Leftover tasks are
    // dropped rather than run, and the directory is deleted last.
    manager_.reset();
    subscription_.reset();
    runner_->ClearPendingTasks();
    fs::remove_all(root_);
  }

  void CreateManager(bool hotword_disabled = false) {
    manager_ = std::make_unique<ResourceManager>(
        &runtime_, hotword_disabled,
        base::BindRepeating(
            [](std::vector<base::OnceClosure>* closures, base::OnceClosure done) {
              // The closure is kept rather than run, so a test decides when the owner's
              // reconfiguration is finished and can check what must wait for it.
              closures->push_back(std::move(done));
            },
            &reconfigures_));
    // Puts the manager on the same mock clock that FastForwardBy advances, so retry delays can be
    // tested without real waiting.
    manager_->set_tick_clock_for_testing(runner_->GetMockTickClock());
  }

  void SaveTtsPack(const std::map<uint16_t, std::string>& resources, const std::string& url) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(files_->WriteFile(kTtsPack, WritePack(resources)));
    ASSERT_TRUE(files_->WriteFile(kTtsMetadata, Metadata(kTtsPack, url)));
  }

  // Declared before context_, whose initializer uses it.
  base::scoped_refptr<base::TestMockTimeTaskRunner> runner_ =
      base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::TestMockTimeTaskRunner::ScopedContext context_{runner_};
  base::test::ScopedLogCapture log_{false};
  std::string root_;
  std::unique_ptr<TestFileProvider> files_;
  std::unique_ptr<TestPlatform> platform_;
  monitoring::MetricsManager metrics_;
  ScriptedHttpConnectionFactory factory_;
  test::TestLibvocariRuntime runtime_;
  std::vector<int> events_;
  std::unique_ptr<monitoring::Subscription> subscription_;
  // One closure for each reconfiguration the manager has asked for and that a test has not yet
  // reported as done.
  std::vector<base::OnceClosure> reconfigures_;
  std::unique_ptr<ResourceManager> manager_;
};

// Looks up each fixed id and expects the text of its pack entry. Ids 1003 and 2005 share entry
// 33713. Id 1000 is left out because it rotates over three entries and has its own test.
TEST_F(ResourceManagerTest, PackIdTable) {
  SaveTtsPack(FullPack("tts"), "https://example.test/tts");
  CreateManager();
  const struct {
    int id;
    int entry;
  } cases[] = {
      {1001, 33711}, {1002, 33712}, {1003, 33713}, {1004, 33714}, {1005, 33715},
      {2000, 33701}, {2001, 33703}, {2002, 33704}, {2003, 33705}, {2004, 33706},
      {2005, 33713}, {2006, 33716}, {2007, 33717}, {2501, 33801},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(manager_->GetResource(c.id, &out)) << c.id;
    EXPECT_EQ(out, "tts:" + std::to_string(c.entry)) << c.id;
  }
  // The size is the length of the payload "tts:33801", which is 9 characters.
  EXPECT_TRUE(log_.Contains("TTS pack provides 2501 of size 9"));
}

// No pack is saved here, so a lookup can be answered only by the platform or by a built-in clip.
TEST_F(ResourceManagerTest, BuiltInClipsAndUnknownIds) {
  CreateManager();
  std::string out;
  ASSERT_TRUE(manager_->GetResource(7, &out));
  // The size is passed explicitly because clip data is binary and may contain zero bytes.
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(kBuiltinResourceClips[7].data),
                             kBuiltinResourceClips[7].size));

  // Construction has already asked the platform for its prompts, so the test counts from here
  // instead of from zero.
  const size_t asked_before = files_->asked().size();
  out = "untouched";
  // A failed lookup must leave the caller's string alone, yet the platform must have been asked
  // exactly once for the unknown id.
  EXPECT_FALSE(manager_->GetResource(3000, &out));
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(files_->asked().size(), asked_before + 1);
  EXPECT_EQ(files_->asked().back(), 3000);
  EXPECT_FALSE(manager_->GetResource(8, &out));
  // A negative id must fail like any unknown one and not be used as an index into the clip table.
  EXPECT_FALSE(manager_->GetResource(-1, &out));
  // The string last held "untouched", so the check below shows that it has been cleared by the end
  // of the failed model lookup.
  EXPECT_FALSE(manager_->GetHotwordModel(&out));
  EXPECT_EQ(out, "");
}

TEST_F(ResourceManagerTest, GeneralErrorRotatesAcrossItsThreeEntries) {
  SaveTtsPack(FullPack("tts"), "https://example.test/tts");
  CreateManager();
  ResourceManager::ResetRotationForTesting();  // Loading the pack took a turn.
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    std::string out;
    ASSERT_TRUE(manager_->GetResource(1000, &out));
    got.push_back(out);
  }
  // After a reset the first turn gives 33709, not 33708. The fourth lookup is back at the entry of
  // the first, which shows the wrap after three.
  EXPECT_EQ(got, (std::vector<std::string>{"tts:33709", "tts:33710", "tts:33708", "tts:33709"}));

  // Concurrent lookups share the turn: 900 lookups are 300 of each.
  ResourceManager::ResetRotationForTesting();
  std::mutex lock;
  std::map<std::string, int> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The lookup runs outside the local lock so that calls from the three threads can really
    // overlap. The lock guards counts alone. A turn lost or taken twice would upset the even split
    // of 3 * 300 lookups into 300 per entry.
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string out;
        manager_->GetResource(1000, &out);
        std::lock_guard<std::mutex> hold(lock);
        ++counts[out];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"tts:33708", 300}, {"tts:33709", 300}, {"tts:33710", 300}}));
}

TEST_F(ResourceManagerTest, TtsPackMissingPromptsIsRefusedAfterCheckingAll) {
  auto resources = FullPack("tts");
  // Entries 33714 and 33711 back ids 1004 and 1001. Both must be reported, in id order, so the
  // check may not stop at the first gap.
  resources.erase(33714);
  resources.erase(33711);
  SaveTtsPack(resources, "https://example.test/tts");
  CreateManager();
  // This compares the full list of errors, so it also fails if a prompt is missing from the
  // platform.
  EXPECT_EQ(log_.MessagesAt(base::LOG_ERROR),
            (std::vector<std::string>{"The downloaded resource pack is missing resource id: 1001",
                                      "The downloaded resource pack is missing resource id: 1004"}));
  EXPECT_TRUE(log_.Contains("The resource pack downloaded is not valid."));
  EXPECT_EQ(manager_->GetTtsResourcePack(), "");
  // Runs queued tasks first, since an event that was posted but not yet delivered would go
  // unnoticed.
  runner_->RunUntilIdle();
  EXPECT_TRUE(events_.empty());
}

TEST_F(ResourceManagerTest, Precedence) {
  // The "e" entries are fillers for the prompts 1000 to 1005 (33708 to 33715). Without them the
  // TTS pack would be refused and could not take part in the precedence check.
  SaveTtsPack({{33701, "tts-2000"}, {33708, "e"}, {33709, "e"}, {33710, "e"}, {33711, "e"},
               {33712, "e"}, {33713, "e"}, {33714, "e"}, {33715, "e"}},
              "https://example.test/tts");
  // This pack has no prompt entries at all and still loads, because the prompt check that refuses
  // a TTS pack does not refuse a HOTWORD one.
  ASSERT_TRUE(files_->WriteFile(kHotwordPack, WritePack({{33701, "hotword-2000"},
                                                         {33703, "hotword-2001"},
                                                         {33801, "hotword-2501"}})));
  ASSERT_TRUE(files_->WriteFile(kHotwordMetadata,
                                Metadata(kHotwordPack, "https://example.test/hotword")));
  // The platform copy of 2001 should stay hidden behind the HOTWORD pack, while 2002 is in neither
  // pack and should come through.
  files_->Add(2001, "platform-2001");
  files_->Add(2002, "platform-2002");
  files_->Add(3, "platform-3");
  CreateManager();
  const struct {
    int id;
    const char* expected;
  } cases[] = {
      {2000, "tts-2000"},       // TTS pack over HOTWORD pack.
      {2001, "hotword-2001"},   // HOTWORD pack over the platform.
      {2002, "platform-2002"},  // The platform when no pack has it.
      {3, "platform-3"},        // The platform over the built-in clip.
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(manager_->GetResource(c.id, &out)) << c.id;
    EXPECT_EQ(out, c.expected) << c.id;
  }
  std::string model;
  EXPECT_TRUE(manager_->GetHotwordModel(&model) == false);  // No 2500 anywhere.
  runner_->RunUntilIdle();
  EXPECT_EQ(events_, (std::vector<int>{8, 7}));  // Saved packs: HOTWORD first, then TTS.
  // Loading saved packs at start-up reports events but asks for no reconfiguration, unlike
  // installing a download.
  EXPECT_TRUE(reconfigures_.empty());
}

TEST_F(ResourceManagerTest, MissingPlatformPromptIsLoggedAndConstructionCompletes) {
  files_->Lack(1003);
  CreateManager();
  EXPECT_EQ(log_.MessagesAt(base::LOG_ERROR),
            std::vector<std::string>{"Did not find resource: 1003"});
  // Without a TTS pack, construction asks the platform for each prompt in turn. Ids 1004 and 1005
  // after the missing 1003 show that one gap does not end the check.
  const std::vector<int> asked = files_->asked();
  EXPECT_EQ(asked, (std::vector<int>{1000, 1001, 1002, 1003, 1004, 1005}));
}

TEST_F(ResourceManagerTest, SavedPacks) {
  const std::string pack = WritePack(FullPack("tts"));
  // An empty metadata string means that the file is absent, and an empty logged string means that
  // no message is looked for.
  struct Case {
    const char* name;
    std::string pack;
    std::string metadata;
    bool loads;
    std::string logged;
  } cases[] = {
      {"valid", pack, Metadata(kTtsPack, "https://a.test/p"), true, ""},
      {"trailing comma", pack,
       "{\"download_url\":\"https://a.test/p\",\"location\":\"" + std::string(kTtsPack) + "\",}",
       true, ""},
      {"corrupt pack", pack.substr(0, 20), Metadata(kTtsPack, "https://a.test/p"), false,
       "Failed to load the new data_pack with size: 20"},
      {"unparsable metadata", pack, "{\"location\":", false,
       "Couldn't successfully read the resource pack metadata."},
      {"other location", pack, Metadata("../x", "https://a.test/p"), false,
       "Couldn't successfully read the resource pack metadata."},
      {"no metadata", pack, "", false, "Couldn't successfully read the resource pack metadata."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files_->WriteFile(kTtsPack, c.pack));
    if (c.metadata.empty()) {
      // The previous case left a metadata file behind, so it has to be deleted rather than just
      // not written.
      fs::remove(root_ + kTtsMetadata);
    } else {
      ASSERT_TRUE(files_->WriteFile(kTtsMetadata, c.metadata));
    }
    // Log and events are shared by all cases and must be emptied, or a message from an earlier
    // case could satisfy this one.
    log_.Clear();
    events_.clear();
    CreateManager();
    runner_->RunUntilIdle();
    EXPECT_EQ(manager_->GetTtsResourcePack(), c.loads ? "https://a.test/p" : "");
    EXPECT_EQ(events_, c.loads ? std::vector<int>{7} : std::vector<int>{});
    EXPECT_TRUE(reconfigures_.empty());
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
    // The attempt is logged only once the metadata has been accepted. The pack cut to 20 bytes has
    // good metadata, so it is attempted and then fails, while the cases with bad or absent
    // metadata never get that far.
    EXPECT_EQ(log_.Contains("Attempting to load saved resource from "),
              c.loads || c.pack.size() == 20);
    EXPECT_EQ(files_->ReadFile(kTtsPack), c.pack);  // Never rewritten at start-up.
    // Destroys this manager before the next case rewrites the files. Assigning over it in
    // CreateManager would build the new one while the old one was still alive.
    manager_.reset();
  }
}

TEST_F(ResourceManagerTest, DownloadRetriesThenInstallsSavesAndReconfigures) {
  CreateManager();
  const std::string pack = WritePack(FullPack("new"));
  // Scripted answers are used in the order they are added, so the first attempt gets the 404 and
  // the retry gets the pack.
  factory_.AddResponse(ScriptedHttpResponse::Complete(404));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, pack));
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/tts.pak");
  runner_->RunUntilIdle();
  ASSERT_EQ(factory_.started_count(), 1);
  // The two steps bracket the retry delay. Nothing may start within 1799 ms, and the second
  // request must have started by 1799 + 201 = 2000 ms.
  runner_->FastForwardBy(base::Milliseconds(1799));
  EXPECT_EQ(factory_.started_count(), 1);
  runner_->FastForwardBy(base::Milliseconds(201));
  ASSERT_EQ(factory_.started_count(), 2);
  const auto requests = factory_.requests();
  // The retry must be the same bare GET as the first attempt, with no headers or body.
  for (const auto& request : requests) {
    EXPECT_EQ(request.url, "https://packs.test/tts.pak");
    EXPECT_EQ(request.method, net::HttpConnection::GET);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(request.upload_content, "");
  }
  runner_->RunUntilIdle();

  std::string out;
  ASSERT_TRUE(manager_->GetResource(1005, &out));
  EXPECT_EQ(out, "new:33715");
  EXPECT_EQ(manager_->GetTtsResourcePack(), "https://packs.test/tts.pak");
  // The downloaded bytes are saved unchanged, and the metadata names the pack path and URL that a
  // later start needs to load them again.
  EXPECT_EQ(files_->ReadFile(kTtsPack), pack);
  std::optional<base::Value> metadata = base::JSONReader::Read(files_->ReadFile(kTtsMetadata));
  ASSERT_TRUE(metadata && metadata->is_dict());
  EXPECT_EQ(*metadata->FindStringKey("location"), kTtsPack);
  EXPECT_EQ(*metadata->FindStringKey("download_url"), "https://packs.test/tts.pak");
  EXPECT_TRUE(log_.Contains("Successfully loaded the new resource data of type TTS"));

  // The event waits for the owner's reconfiguration.
  ASSERT_EQ(reconfigures_.size(), 1u);
  runner_->RunUntilIdle();
  EXPECT_TRUE(events_.empty());
  // Running the closure on another thread and joining it shows that the event still arrives
  // through runner_, after the next RunUntilIdle.
  std::thread([&] { std::move(reconfigures_[0]).Run(); }).join();  // Any thread may run it.
  runner_->RunUntilIdle();
  EXPECT_EQ(events_, std::vector<int>{7});

  // Asking again for the pack already loaded does nothing.
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/tts.pak");
  runner_->RunUntilIdle();
  EXPECT_EQ(factory_.started_count(), 2);
  EXPECT_TRUE(log_.Contains("Device already has  TTS resources from https://packs.test/tts.pak"));
}

TEST_F(ResourceManagerTest, DownloadsThatInstallNothing) {
  // A good pack is installed first so that each failed download has something to damage. Its
  // content and URL must survive all the cases.
  SaveTtsPack(FullPack("old"), "https://packs.test/old");
  struct Case {
    ResourceManager::ResourceKind kind;
    // The second body is a well-formed pack that lacks the prompts, so it gets past parsing and is
    // refused by the content check.
    std::string body;
  } cases[] = {
      {ResourceManager::TTS, "not a pack"},
      {ResourceManager::TTS, WritePack({{33701, "no prompts"}})},
      {ResourceManager::COMBINED, WritePack(FullPack("combined"))},  // Never installed.
  };
  CreateManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    log_.Clear();
    factory_.AddResponse(ScriptedHttpResponse::Complete(200, c.body));
    // The URL is the same in each case. A failed download must not count as loaded, or the later
    // cases would not be fetched.
    manager_->SetResourceOptions(c.kind, "https://packs.test/new");
    runner_->RunUntilIdle();
    std::ostringstream expected;
    expected << "Could not load new resource data of type " << c.kind;
    EXPECT_TRUE(log_.Contains(expected.str()));
    std::string out;
    // Id 2000 maps to entry 33701, which the second and third bodies also contain, so a wrongly
    // installed pack would show up here as different text.
    ASSERT_TRUE(manager_->GetResource(2000, &out));
    EXPECT_EQ(out, "old:33701");
    EXPECT_EQ(manager_->GetTtsResourcePack(), "https://packs.test/old");
    EXPECT_TRUE(reconfigures_.empty());
  }
}

TEST_F(ResourceManagerTest, SecondUrlCancelsTheFirst) {
  CreateManager();
  factory_.set_answer_task_runner(runner_);  // Answers arrive later, as from a worker.
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, WritePack(FullPack("first"))));
  factory_.AddResponse(ScriptedHttpResponse::Complete(200, WritePack(FullPack("second"))));
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/first");
  // The second call comes before the runner has delivered any answer, so the first download is
  // still in flight when it is replaced.
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/second");
  runner_->RunUntilIdle();
  EXPECT_EQ(factory_.started_count(), 2);
  // Both connections were started, but just one result may be installed. A late first answer must
  // not overwrite the second pack.
  EXPECT_EQ(log_.CountContaining("Successfully loaded the new resource data"), 1);
  EXPECT_EQ(manager_->GetTtsResourcePack(), "https://packs.test/second");
  std::string out;
  ASSERT_TRUE(manager_->GetResource(2000, &out));
  EXPECT_EQ(out, "second:33701");
}

TEST_F(ResourceManagerTest, DownloadsNotStarted) {
  CreateManager(/*hotword_disabled=*/true);
  // Answers come later, so the first download is still in flight for the second call.
  factory_.set_answer_task_runner(runner_);
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/a");
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/a");
  manager_->SetResourceOptions(ResourceManager::HOTWORD, "https://packs.test/h");
  runner_->RunUntilIdle();
  // Three calls make one connection: the repeat of a URL in flight and the HOTWORD request are
  // both dropped. RunUntilIdle does not advance the mock clock, so a delayed retry after the 500
  // cannot add to the count.
  EXPECT_EQ(factory_.created_count(), 1);
  EXPECT_TRUE(log_.Contains("Ignoring set resource options request because these resources "
                            "are already being downloaded for TTS"));
  EXPECT_TRUE(log_.Contains("Hotword resources are unnecessary because hotword is disabled."));
}

TEST_F(ResourceManagerTest, OnlyHttpsUrlsAreFetched) {
  CreateManager();
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  for (const char* url : {"http://packs.test/a", "file:///etc/passwd", "ftp://packs.test/a",
                          "packs.test/a", ""}) {
    log_.Clear();
    manager_->SetResourceOptions(ResourceManager::TTS, url);
    runner_->RunUntilIdle();
    // Exactly one warning per URL, the empty one included, and the check after the loop confirms
    // that none of them got as far as creating a connection.
    EXPECT_EQ(log_.MessagesAt(base::LOG_WARNING).size(), 1u) << url;
  }
  EXPECT_EQ(factory_.created_count(), 0);

  // A test setting lets a loopback server speak plain http.
  manager_->set_allow_plain_http_for_testing(true);
  // The scripted factory answers this request, so nothing needs to listen on that port.
  manager_->SetResourceOptions(ResourceManager::TTS, "http://127.0.0.1:1/a");
  runner_->RunUntilIdle();
  EXPECT_EQ(factory_.created_count(), 1);
}

TEST_F(ResourceManagerTest, DestructionStopsPendingRetries) {
  CreateManager();
  factory_.set_default_response(ScriptedHttpResponse::Complete(500));
  manager_->SetResourceOptions(ResourceManager::TTS, "https://packs.test/a");
  runner_->RunUntilIdle();
  // The 500 answer leaves a retry waiting on the mock clock, which is the state that destruction
  // has to clean up.
  ASSERT_EQ(factory_.started_count(), 1);
  manager_.reset();
  // An hour is far beyond the first retry delay, so a retry that survived the manager would have
  // started by now.
  runner_->FastForwardBy(base::Hours(1));
  EXPECT_EQ(factory_.started_count(), 1);
  EXPECT_FALSE(runner_->HasPendingTask());
}

// One real download through libcurl from nginx over TLS on loopback, trusting a test
// CA; a second manager then finds the pack in the saved files.
TEST(ResourceManagerDownloadTest, RealDownloadThroughCurlAndReload) {
  std::string error;
  auto authority = net::test::TestCertificateAuthority::Create(
      net::test::TestKeyType::kEcP256, "Vocari Test CA", &error);
  ASSERT_TRUE(authority) << error;
  net::test::TestCertificate certificate;
  ASSERT_TRUE(authority->IssueServerCertificate({"localhost", "127.0.0.1"},
                                                net::test::TestKeyType::kEcP256, &certificate,
                                                &error))
      << error;
  const std::string pack = WritePack(FullPack("served"));
  net::test::NginxServer::Options options;
  options.certificate_path = certificate.certificate_path;
  options.key_path = certificate.key_path;
  options.files = {{"tts.pak", pack}};
  auto nginx = net::test::NginxServer::Start(options, &error);
  // A machine where nginx cannot run skips the test instead of failing it.
  if (!nginx) GTEST_SKIP() << "nginx cannot start here: " << error;
  // Set through a static call and therefore not tied to any object here, which is why it is
  // cleared again at the end.
  net::CertReader::SetRootCertificatesForTesting(authority->certificate_pem());

  base::test::TaskEnvironment environment;  // Real time: a real server answers.
  std::string tmpl = fs::temp_directory_path() / "resource_download_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The objects in this block hold pointers to those declared before them, so the declaration
    // order keeps each one alive long enough. The block ends before the directory is removed.
    TestFileProvider files(tmpl + "/");
    TestPlatform platform(&files);
    monitoring::MetricsManager metrics;
    PowerManager power_manager(nullptr);
    PowerTaskRunnerFactory power(&power_manager);
    net::CurlHttpConnectionFactory factory(&power);
    test::TestLibvocariRuntime runtime;
    runtime.SetFileProvider(&platform);
    runtime.SetMetricsManager(&metrics);
    runtime.SetHttpConnectionFactory(&factory);

    const std::string url = nginx->Url(false, "127.0.0.1", "/tts.pak");
    std::atomic<bool> reconfigured{false};
    {
      ResourceManager manager(&runtime, false,
                              base::BindRepeating(
                                  [](std::atomic<bool>* flag, base::OnceClosure done) {
                                    // The owner reports completion at once here, and the flag is
                                    // set afterwards, so a waiter that sees the flag knows that
                                    // the closure has already run.
                                    std::move(done).Run();
                                    *flag = true;
                                  },
                                  &reconfigured));
      manager.SetResourceOptions(ResourceManager::TTS, url);
      // Keeps running tasks while it waits, because the download needs the task environment to
      // make progress.
      ASSERT_TRUE(base::test::RunUntil([&] { return reconfigured.load(); }));
      EXPECT_EQ(manager.GetTtsResourcePack(), url);
    }
    // The first manager is gone by now, so the pack can come only from the saved files. A
    // reconfiguration request would mean that a start-up load was treated as a new download.
    ResourceManager reloaded(&runtime, false,
                             base::BindRepeating([](base::OnceClosure) { FAIL(); }));
    EXPECT_EQ(reloaded.GetTtsResourcePack(), url);
    std::string out;
    ASSERT_TRUE(reloaded.GetResource(2501, &out));
    EXPECT_EQ(out, "served:33801");
    // Runs tasks still queued while the runtime, metrics and files they may use are alive.
    environment.RunUntilIdle();
  }
  net::CertReader::ClearRootCertificatesForTesting();
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vocari_client
