// Test support: an in-memory FileProvider whose writes can be made to fail, and
// a SystemProvider whose ProcessAuthData answers inside the call or from another
// thread, optionally held back, and optionally marks the data it transforms.
// Both are thread-safe and record what they were asked.
#ifndef SHARED_AUTH_TESTING_FAKE_STORAGE_H_
#define SHARED_AUTH_TESTING_FAKE_STORAGE_H_

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contrib/platform/file_provider.h"
#include "contrib/platform/system_provider.h"
#include "shared/auth/testing/answer_queue.h"

namespace vocari {
namespace test {

class FakeFileProvider : public FileProvider {
 public:
  void set_fail_writes(bool fail);
  // The stored bytes ("" when missing) and whether the file exists.
  std::string Content(const std::string& path) const;
  bool Exists(const std::string& path) const;
  void Put(const std::string& path, const std::string& content);
  int write_count() const;

  // FileProvider: secure files are kept as given; empty content removes a file.
  std::string ReadFile(const std::string& path) override;
  bool WriteFile(const std::string& path, const std::string& content) override;
  std::string ReadSecureFile(const std::string& path) override;
  bool WriteSecureFile(const std::string& path, const std::string& content) override;
  bool GetResource(int id, std::string* out) override;
  void DeleteAllData() override;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> files_;
  bool fail_writes_ = false;
  int writes_ = 0;
};

class FakeSystemProvider : public SystemProvider {
 public:
  // With marking on, mode 1 prefixes "T:" and mode 2 strips it (data without it
  // passes unchanged), so a test sees that both directions went through here.
  void set_mark(bool mark);
  AnswerQueue& answers() { return answers_; }
  // (mode, data) of every ProcessAuthData call.
  std::vector<std::pair<int, std::string>> calls() const;

  // SystemProvider:
  bool IsMicMuted() override { return false; }
  void RegisterMicStateObserver(PortableCallback<>) override {}
  SystemProviderChild* GetPowerDelegate() override { return nullptr; }
  bool GetBatteryState(BatteryState*) override { return false; }
  void SetTimeZoneAndLocale(const std::string&, const std::string&) override {}
  void ProcessAuthData(int mode, const std::string& data,
                       PortableCallback<const std::string&> done) override;

 private:
  AnswerQueue answers_;
  mutable std::mutex lock_;
  bool mark_ = false;
  std::vector<std::pair<int, std::string>> calls_;
};

}  // namespace test
}  // namespace vocari

#endif  // SHARED_AUTH_TESTING_FAKE_STORAGE_H_
