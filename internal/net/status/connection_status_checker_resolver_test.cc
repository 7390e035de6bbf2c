// ConnectionStatusCheckerImpl with the libcurl factory while name resolution hangs:
// the process runs in private network and mount namespaces where the only name
// server takes queries and never answers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "internal/net/curl/curl_http_connection.h"
#include "internal/net/status/connection_status_checker_impl.h"
#include "internal/net/testing/network_namespace.h"
#include "shared/utils/power/power_manager.h"

namespace vocari_client {
namespace net {
namespace {

// Entered before main, while the process has one thread.
const std::string* const g_namespace_error =
    new std::string(test::EnterPrivateNetworkAndMountNamespaces());

class UnknownPlatform : public vocari::NetworkProvider {
 public:
  vocari::MdnsResponder* GetMdnsResponder() override { return nullptr; }
  vocari::ConnectivityState GetConnectivityState() override {
    return vocari::ConnectivityState::UNKNOWN;
  }
};

TEST(ConnectionStatusCheckerResolverTest, CloseDoesNotWaitForAHungNameLookup) {
  if (!g_namespace_error->empty()) GTEST_SKIP() << *g_namespace_error;
  // Longer than the close may take, short enough to bound the test when it does
  // wait for the lookup.
  const base::TimeDelta lookup_hang = base::Seconds(4);
  std::string error;
  auto name_server = test::SilentNameServer::Start(lookup_hang, &error);
  ASSERT_TRUE(name_server) << error;

  vocari_client::PowerManager power_manager(nullptr);
  vocari_client::PowerTaskRunnerFactory power(&power_manager);
  CurlHttpConnectionFactory factory(&power);
  UnknownPlatform platform;
  auto checker = std::make_unique<ConnectionStatusCheckerImpl>(nullptr, &platform, &factory,
                                                               "check.never-answers.test.");
  // The first check starts at once; its lookup now waits on the silent server.
  ASSERT_TRUE(name_server->WaitForQuery(base::Seconds(10)));
  const base::TimeTicks closing = base::TimeTicks::Now();
  checker.reset();
  EXPECT_LT(base::TimeTicks::Now() - closing, base::Seconds(1));
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
