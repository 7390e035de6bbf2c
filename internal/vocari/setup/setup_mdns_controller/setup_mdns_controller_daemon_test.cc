// The controller with the reference responder against a real mDNS daemon on a
// private bus, in a private network namespace (the responder's test script). Skips,
// with the reason, where the machine cannot start them.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/run_loop.h"
#include "base/test/task_environment.h"
#include "contrib/platform/auth_provider.h"
#include "contrib/platform/net/bonjour/bonjour_mdns_responder.h"
#include "contrib/platform/net/bonjour/testing/mdns_daemons_fixture.h"
#include "contrib/platform/network_provider.h"
#include "internal/vocari/controller/testing/test_libvocari_runtime.h"
#include "internal/vocari/setup/setup_mdns_controller/setup_mdns_controller.h"

namespace vocari_client {
namespace {

// Limits the polling in BrowseUntil, not a single browse: one begun just before the deadline can
// add its own 5 s.
constexpr auto kWait = std::chrono::seconds(10);

// Hands the controller a real responder. The network is a fixture member and the controller a
// local of the test, so the responder outlives it.
class Network : public vocari::NetworkProvider {
 public:
  vocari::ConnectivityState GetConnectivityState() override {
    return vocari::ConnectivityState::CONNECTED;
  }
  vocari::MdnsResponder* GetMdnsResponder() override { return &responder; }
  vocari::BonjourMdnsResponder responder;
};

// Reports CONNECTED at all times and keeps no observers, so no status change reaches the
// controller: its add comes from the constructor or from a back-off retry.
class Checker : public net::ConnectionStatusChecker {
 public:
  net::ConnectionStatus GetConnectionStatus() override { return net::ConnectionStatus::CONNECTED; }
  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}
  void CheckNow() override {}
};

// Only the client id and the thumbprint matter here; they become the "ci" and "cf" entries. The
// JWT methods answer at once with a failure, so a caller would not be left waiting.
class Auth : public vocari::AuthProvider {
 public:
  std::string GetClientId() override { return "client-9"; }
  std::vector<std::string> GetClientCertificateChain() override { return {}; }
  std::string GetLeafCertificateThumbprint() override { return "tp"; }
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
};

// The seven entries as avahi-browse prints a record: its string lists hold the
// entries last-first, so the printed order is the wire order reversed (the wire
// bytes themselves are pinned by the unit tests).
std::string Printed(int user_count) {
  const std::vector<std::string> wire = {"cf=tp", "gi=lib", "su=" + std::to_string(user_count),
                                         "ci=client-9", "3i=oem1", "3m=m-2", "3n=Den"};
  std::string printed;
  // Printed(1) gives "3n=Den" "3m=m-2" "3i=oem1" "ci=client-9" "su=1" "gi=lib" "cf=tp", with the
  // quotes and single spaces between the entries.
  for (auto it = wire.rbegin(); it != wire.rend(); ++it) {
    if (!printed.empty()) printed += " ";
    printed += "\"" + *it + "\"";
  }
  return printed;
}

class SetupMdnsDaemonTest : public vocari::test::MdnsDaemonsTest {
 protected:
  void SetUp() override {
    vocari::test::MdnsDaemonsTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here as
    // well.
    if (IsSkipped()) return;
    // Has to be set before a controller is built, because the constructor fetches the checker from
    // the runtime.
    runtime_.SetConnectionStatusChecker(&checker_);
    device_.oem_device_id = "oem1";
    device_.device_model_id = "m-2";
    device_.display_name = "Den";
  }

  // The resolved "OVDevice" line of `avahi-browse -prt`, or empty.
  static std::string Browse() {
    // The time limit keeps a stuck browser from hanging the test.
    const std::string out =
        vocari::test::RunShell("timeout 5 avahi-browse -prt _ovsetup._udp 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      // Lets a last line without a newline count as well.
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      // Lines starting with "=" are the resolved ones, which carry port and TXT record; "+" lines
      // only announce a name. The first match is returned.
      if (line.rfind("=;", 0) == 0 && line.find(";OVDevice;") != std::string::npos) return line;
      start = end + 1;
    }
    return "";
  }
  // Polls the browser, bounded, until its line ends with |tail| (empty: no line).
  static bool BrowseUntil(const std::string& tail, std::string* last) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do {
      *last = Browse();
      // Compares only the end of the line, port and TXT record, because the fields before it, such
      // as interface and address, differ between machines. The size check keeps the subtraction
      // from wrapping around on a line shorter than |tail|.
      if (tail.empty() ? last->empty()
                       : last->size() >= tail.size() &&
                             last->compare(last->size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }


  // Declared first, so that the task runner exists before the other members and outlasts them.
  base::test::TaskEnvironment env_;
  Network network_;
  Checker checker_;
  Auth auth_;
  test::TestLibvocariRuntime runtime_;
  DeviceInfo device_;
};


// Follows one service through its life and checks each stage twice: by the controller's state and
// by what a separate browser sees on the network.
TEST_F(SetupMdnsDaemonTest, AdvertisesUpdatesAndWithdraws) {
  auto controller = std::make_unique<SetupMdnsController>(
      &network_, &auth_, &runtime_, "lib", device_, 1, base::SequencedTaskRunner::GetCurrentDefault());
  // Results arrive as posted tasks, so the loop has to run for the state to change.
  ASSERT_TRUE(base::test::RunUntil(
      [&] { return controller->state() == SetupMdnsController::REGISTERED; }, base::Seconds(15)));
  std::string line;
  EXPECT_TRUE(BrowseUntil(";22;" + Printed(1), &line)) << line;
  EXPECT_NE(line.find(";OVDevice;_ovsetup._udp;"), std::string::npos) << line;

  // Moves the state to UPDATING before it returns, so the wait below really waits for the update's
  // result.
  controller->SetUserCount(2);
  ASSERT_TRUE(base::test::RunUntil(
      [&] { return controller->state() == SetupMdnsController::REGISTERED; }, base::Seconds(15)));
  // A failed update also returns to REGISTERED, so only the browser shows that the new count was
  // published.
  EXPECT_TRUE(BrowseUntil(";22;" + Printed(2), &line)) << line;

  // Destroying the controller in REGISTERED removes the service; the empty tail then waits until
  // the browser no longer lists it.
  controller.reset();
  EXPECT_TRUE(BrowseUntil("", &line)) << line;
}

}  // namespace
}  // namespace vocari_client
