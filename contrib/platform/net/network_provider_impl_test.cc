/*
 * Exercises the provider against a real state file in a temporary directory made for each test.
 * The fixture supplies the path and a matching configuration text, and the tests write the file
 * and compare the reported state. Two tests pass a null responder to leave mDNS out, and the last
 * one builds the default responder.
 */
#include "contrib/platform/net/network_provider_impl.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "contrib/core/file_utils.h"
#include "gtest/gtest.h"

namespace vocari {
namespace {

class NetworkProviderTest : public testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so it needs the writable buffer of tmpl. The
  // state file itself is not created here.
  NetworkProviderTest() {
    std::string tmpl = testing::TempDir() + "net.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/network_state";
  }
  ~NetworkProviderTest() override { std::filesystem::remove_all(dir_); }

  std::string Config() const {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    return R"({"platform_config": {"connection_status_path": ")" + path_ + R"("}})";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(NetworkProviderTest, StateWords) {
  NetworkProviderImpl provider(Config(), nullptr);
  struct Case {
    const char* content;  // nullptr: no file.
    // Plain numbers pin the enum's numeric values as well as the word mapping.
    int state;
  } cases[] = {
      {"CONNECTED\n", 6},
      {"connected", 0},
      {"CONNECTED remark", 0},
      {"\tWIFI_ERROR\r\n", 4},
      {"WIFI_NOT_CONFIGURED", 1},
      {"DISCONNECTED_FROM_WIFI", 2},
      {"DISCONNECTED_FROM_INTERNET", 3},
      {"CONNECTING", 5},
      {"", 0},
      {"UNKNOWN", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the nullptr case really meets a missing one.
    unlink(path_.c_str());
    if (c.content) {
      FILE* f = fopen(path_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(static_cast<int>(provider.GetConnectivityState()), c.state)
        << (c.content ? c.content : "(missing)");
  }
}

TEST_F(NetworkProviderTest, ReadsTheFileOnEveryCall) {
  NetworkProviderImpl provider(Config(), nullptr);
  ASSERT_TRUE(core::WriteFileAtomically(path_, "CONNECTING"));
  EXPECT_EQ(provider.GetConnectivityState(), ConnectivityState::CONNECTING);
  // The same provider must see the new word; an answer cached from the first call would fail here.
  ASSERT_TRUE(core::WriteFileAtomically(path_, "CONNECTED"));
  EXPECT_EQ(provider.GetConnectivityState(), ConnectivityState::CONNECTED);
}

TEST_F(NetworkProviderTest, DefaultPathAndOwnedResponder) {
  const char* old = getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  // Must precede the provider, whose constructor works out the default path.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  {
    // The default responder is created (its thread runs) and deleted with the provider.
    NetworkProviderImpl provider("");
    EXPECT_EQ(provider.connection_status_path(),
              dir_ + "/orvane-vocari-library/vocari/network_state");
    EXPECT_NE(provider.GetMdnsResponder(), nullptr);
    EXPECT_EQ(provider.GetConnectivityState(), ConnectivityState::UNKNOWN);
  }
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vocari
