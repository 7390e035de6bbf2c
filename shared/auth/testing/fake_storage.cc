/*
 * Keeps files in one map and answers auth data requests through an answer queue. Plain and secure
 * calls end in the same entries, so content written by one can be read by the other. The system
 * side logs each request and works out its result at the call, so a later set_mark does not alter
 * an answer still held.
 */
#include "shared/auth/testing/fake_storage.h"

#include <memory>

namespace vocari {
namespace test {

void FakeFileProvider::set_fail_writes(bool fail) {
  std::lock_guard<std::mutex> hold(lock_);
  fail_writes_ = fail;
}

std::string FakeFileProvider::Content(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

bool FakeFileProvider::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> hold(lock_);
  return files_.count(path) > 0;
}

// Sets up content past the write failure switch and the write count; empty content stays as an
// existing file here.
void FakeFileProvider::Put(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> hold(lock_);
  files_[path] = content;
}

int FakeFileProvider::write_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return writes_;
}

std::string FakeFileProvider::ReadFile(const std::string& path) { return Content(path); }

bool FakeFileProvider::WriteFile(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the failure check, so refused writes show up in write_count too.
  ++writes_;
  if (fail_writes_) return false;
  if (content.empty()) {
    files_.erase(path);
  } else {
    files_[path] = content;
  }
  return true;
}

std::string FakeFileProvider::ReadSecureFile(const std::string& path) { return ReadFile(path); }

bool FakeFileProvider::WriteSecureFile(const std::string& path, const std::string& content) {
  return WriteFile(path, content);
}

bool FakeFileProvider::GetResource(int, std::string*) { return false; }

void FakeFileProvider::DeleteAllData() {
  std::lock_guard<std::mutex> hold(lock_);
  files_.clear();
}

void FakeSystemProvider::set_mark(bool mark) {
  std::lock_guard<std::mutex> hold(lock_);
  mark_ = mark;
}

std::vector<std::pair<int, std::string>> FakeSystemProvider::calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void FakeSystemProvider::ProcessAuthData(int mode, const std::string& data,
                                         PortableCallback<const std::string&> done) {
  std::string result = data;
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.emplace_back(mode, data);
    // Mode 1 turns "abc" into "T:abc" and mode 2 turns that back into "abc"; with other modes the
    // data passes unchanged.
    if (mark_ && mode == 1) result = "T:" + data;
    if (mark_ && mode == 2 && data.compare(0, 2, "T:") == 0) result = data.substr(2);
  }
  auto shared = std::make_shared<PortableCallback<const std::string&>>(std::move(done));
  answers_.Answer([shared, result] { shared->RunOnce(result); });
}

}  // namespace test
}  // namespace vocari
