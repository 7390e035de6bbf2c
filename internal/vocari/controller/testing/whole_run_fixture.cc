#include "internal/vocari/controller/testing/whole_run_fixture.h"

#include <algorithm>

#include "base/bind.h"
#include "contrib/internal/kiln/manager_cstructs.h"
#include "contrib/platform/platform_api_impl.h"
#include "internal/sonderclient/testing/grpc_standin.h"
#include "internal/tidewire/testing/push_stand_ins.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/testing/whole_run_home.h"
#include "internal/vocari/controller/vocari_manager.h"

namespace vocari_client {
namespace test {

WholeRunFixture::WholeRunFixture() : home_(WholeRunHome::Get().path()) {}

WholeRunFixture::~WholeRunFixture() = default;

std::string WholeRunFixture::ConfigDir() const { return WholeRunHome::Get().ConfigDir(); }

// static
std::string WholeRunFixture::ConfigText() {
  return R"({"device":{"model_id":"whole-run-model","model_revision":1,)"
         R"("embedder_build_info":"190283"},)"
         R"("internal":{"disable_log_files":true,"enable_log_timestamps":false,)"
         R"("sheerlog_url":"http://127.0.0.1:1/log"},)"
         R"("logging":{"output_type":[]}})";
}

void WholeRunFixture::SetUp() {
  // Each test starts from empty stores.
  WholeRunHome::Get().ResetStores();

  std::string error;
  push_ = PushStandIns::Start("whole_run", &error);
  ASSERT_TRUE(push_) << error;

  // The speech service on loopback, with the push stand-ins' certificate (its CA is
  // the one the process trusts while they live).
  const net::test::TestCertificate& certificate = push_->certificate();
  speech_ = vocari::test::GrpcStandin::Start(certificate.certificate_path, certificate.key_path,
                                             &error);
  ASSERT_TRUE(speech_) << error;

  journal_ = std::make_unique<std::vector<std::string>>();
  UserConfig::PushServerOverrides overrides = push_->overrides();
  overrides.sonder_grpc_server_uri.Set(speech_->target());
  ManagerCollaborators::SetDefaultAdjustmentForTesting(base::BindRepeating(
      [](std::vector<std::string>* journal, const UserConfig::PushServerOverrides& overrides,
         ManagerCollaborators* c) {
        c->journal = journal;
        // The push endpoints and the speech service's address: the stand-ins.
        c->push_server_overrides = overrides;
        UseLocalConnectionStatus(c);
      },
      journal_.get(), overrides));
}

void WholeRunFixture::TearDown() {
  DestroyManager();
  ManagerCollaborators::SetDefaultAdjustmentForTesting({});
  speech_.reset();
  push_.reset();
}

void WholeRunFixture::CreateManager() {
  platform_ = std::make_unique<vocari::PlatformApiImpl>(root().c_str());
  vocari::EntrypointWrapper entrypoint(NewLibvocariEntrypoint(nullptr));
  manager_ = entrypoint.CreateVocariManager(ConfigText(), platform_.get());
  ASSERT_TRUE(manager_);
}

void WholeRunFixture::DestroyManager() {
  manager_.reset();
  platform_.reset();
}

std::vector<std::string> WholeRunFixture::Journal() const {
  return journal_ ? CopyJournal(journal_.get()) : std::vector<std::string>();
}

bool WholeRunFixture::JournalHas(const std::string& entry) const {
  const std::vector<std::string> journal = Journal();
  return std::find(journal.begin(), journal.end(), entry) != journal.end();
}

// static
bool WholeRunFixture::WaitFor(const std::function<bool()>& condition, base::TimeDelta bound) {
  return WholeRunHome::WaitFor(condition, bound);
}

// static
std::multiset<std::string> WholeRunFixture::ThreadNames() { return WholeRunHome::ThreadNames(); }

}  // namespace test
}  // namespace vocari_client
