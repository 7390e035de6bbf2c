// Helpers of the auth provider's tests: a temporary store behind a real file
// provider, keys and certificates made with the openssl command line, and JWTs
// taken apart. Every tool run is bounded in time.
#ifndef CONTRIB_PLATFORM_AUTH_AUTH_TEST_SUPPORT_H_
#define CONTRIB_PLATFORM_AUTH_AUTH_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64url.h"
#include "base/time/time.h"
#include "contrib/platform/file/file_provider_impl.h"
#include "contrib/platform/platform_api.h"
#include "gtest/gtest.h"
#include "internal/net/testing/local_peer_process.h"

namespace vocari {
namespace test {

inline constexpr base::TimeDelta kToolTimeout = base::Seconds(60);

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs the openssl command line (or a shell pipeline of it); fails the test when
// it does not exit with 0.
inline std::string Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int status = vocari_client::net::test::RunProcess(argv, kToolTimeout, &output);
  EXPECT_EQ(status, 0) << output;
  return output;
}

inline void Shell(const std::string& command) {
  std::string output;
  EXPECT_EQ(vocari_client::net::test::RunProcess({"sh", "-c", command}, kToolTimeout, &output),
            0)
      << command << "\n" << output;
}

// An EC private key on |curve| ("prime256v1", "secp224r1", "secp384r1") as SEC1
// PEM text, made by openssl.
inline std::string MakeEcKeyPem(const std::string& dir, const std::string& curve) {
  const std::string path = dir + "/" + curve + ".pem";
  Openssl({"ecparam", "-genkey", "-name", curve, "-noout", "-out", path});
  return ReadWholeFile(path);
}

inline std::string Base64UrlDecodeOrEmpty(const std::string& text) {
  std::string out;
  base::Base64UrlDecode(text, base::Base64UrlDecodePolicy::DISALLOW_PADDING, &out);
  return out;
}

inline std::vector<std::string> SplitJwt(const std::string& jwt) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A bundle whose only provider is a real file provider rooted in a temporary
// directory.
class TestPlatform : public PlatformApi {
 public:
  explicit TestPlatform(const std::string& root)
      : files_("{\"platform_config\":{\"root_path\":\"" + root + "\"}}") {}
  AudioInputProvider* GetAudioInputProvider() override { return nullptr; }
  AudioOutputProvider* GetAudioOutputProvider() override { return nullptr; }
  AuthProvider* GetAuthProvider() override { return nullptr; }
  FileProvider* GetFileProvider() override { return &files_; }
  NetworkProvider* GetNetworkProvider() override { return nullptr; }
  SystemProvider* GetSystemProvider() override { return nullptr; }
  FileProviderImpl* files() { return &files_; }

 private:
  FileProviderImpl files_;
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "platform_auth_XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace vocari

#endif  // CONTRIB_PLATFORM_AUTH_AUTH_TEST_SUPPORT_H_
