/*
 * Creates a throwaway certificate authority and server certificates for tests by running the
 * openssl command line tool. Create makes a temporary directory, writes a configuration there and
 * has openssl produce a self-signed CA; IssueServerCertificate then makes a key and a signing
 * request for each call and signs it with that CA. File names go through PathOf, which records
 * them so that the destructor can delete them and then the directory. The paths handed out are
 * therefore good only while the object lives.
 */
#include "internal/net/testing/test_certificate_authority.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/time/time.h"
#include "internal/net/testing/local_peer_process.h"

namespace vocari_client {
namespace net {
namespace test {
namespace {

// Applies to each openssl run separately; issuing one server certificate takes two runs.
constexpr base::TimeDelta kOpensslTimeout = base::Seconds(60);

std::vector<std::string> NewKeyArgs(TestKeyType key_type) {
  if (key_type == TestKeyType::kRsa2048) return {"-newkey", "rsa:2048"};
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
}

bool IsIpLiteral(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Names go into openssl configuration text; refuse anything that could change it.
bool IsSafeName(const std::string& name) {
  // Commas and line breaks are refused because they would start another alternative name or
  // another configuration line. The colon is needed for IPv6 addresses and the asterisk for
  // wildcard names.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == ' ' || c == '_' || c == '*';
  });
}

// Returns "" for a file that cannot be opened, which callers treat as openssl having written
// nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// static
std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::Create(
    TestKeyType key_type, const std::string& common_name, std::string* error) {
  if (!IsSafeName(common_name)) {
    *error = "unusable CA name";
    return nullptr;
  }
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so |templ|
  // then holds the real directory name.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vocari_test_ca_XXXXXX";
  if (!mkdtemp(&templ[0])) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  // From here the object owns the directory, so each early return below also removes it and its
  // files.
  std::unique_ptr<TestCertificateAuthority> ca(new TestCertificateAuthority(templ));

  const std::string config = ca->WriteFile(
      "ca.cnf",
      "[req]\ndistinguished_name = dn\nprompt = no\n"
      "[dn]\nCN = " + common_name + "\n"
      "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
      "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
  // Registered before openssl runs, so files left by a failed run are deleted too.
  ca->ca_.key_path = ca->PathOf("ca.key");
  ca->ca_.certificate_path = ca->PathOf("ca.pem");
  // With -x509, req writes a self-signed certificate instead of a signing request; -nodes leaves
  // the key unencrypted, so no passphrase is asked for.
  std::vector<std::string> args = {"req", "-x509"};
  for (const std::string& a : NewKeyArgs(key_type)) args.push_back(a);
  for (const std::string& a :
       {std::string("-nodes"), std::string("-keyout"), ca->ca_.key_path, std::string("-out"),
        ca->ca_.certificate_path, std::string("-days"), std::string("2"),
        std::string("-config"), config, std::string("-extensions"), std::string("v3_ca")}) {
    args.push_back(a);
  }
  if (!ca->Openssl(args, error)) return nullptr;
  ca->ca_.certificate_pem = ReadFile(ca->ca_.certificate_path);
  if (ca->ca_.certificate_pem.empty()) {
    *error = "openssl wrote no CA certificate";
    return nullptr;
  }
  return ca;
}

TestCertificateAuthority::TestCertificateAuthority(std::string directory)
    : directory_(std::move(directory)) {}

TestCertificateAuthority::~TestCertificateAuthority() {
  // The files go first because rmdir removes only an empty directory. A file created there without
  // PathOf would keep the directory alive.
  for (const std::string& file : files_) unlink(file.c_str());
  rmdir(directory_.c_str());
}

bool TestCertificateAuthority::IssueServerCertificate(const std::vector<std::string>& names,
                                                      TestKeyType key_type,
                                                      TestCertificate* out,
                                                      std::string* error) {
  if (names.empty() || !std::all_of(names.begin(), names.end(), IsSafeName)) {
    *error = "unusable server names";
    return false;
  }
  // The counter gives each certificate its own file names and serial number: the first is
  // "server1" with serial 1001. It also advances when issuing fails later on.
  const std::string stem = "server" + std::to_string(++issued_);
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  // One file serves both commands below: req reads the subject from it, and x509 reads the
  // v3_server extensions.
  const std::string config = WriteFile(
      stem + ".cnf",
      "[req]\ndistinguished_name = dn\nprompt = no\n"
      "[dn]\nCN = " + names[0] + "\n"
      "[v3_server]\nbasicConstraints = critical,CA:FALSE\n"
      "keyUsage = critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage = serverAuth\nsubjectAltName = " + alt_names + "\n"
      "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
  const std::string key = PathOf(stem + ".key");
  const std::string csr = PathOf(stem + ".csr");
  const std::string cert = PathOf(stem + ".pem");

  std::vector<std::string> req = {"req", "-new"};
  for (const std::string& a : NewKeyArgs(key_type)) req.push_back(a);
  for (const std::string& a : {std::string("-nodes"), std::string("-keyout"), key,
                               std::string("-out"), csr, std::string("-config"), config}) {
    req.push_back(a);
  }
  if (!Openssl(req, error)) return false;
  // The extensions are supplied at signing, since the request made above carries only the subject
  // and the key.
  if (!Openssl({"x509", "-req", "-in", csr, "-CA", ca_.certificate_path, "-CAkey", ca_.key_path,
                "-set_serial", std::to_string(1000 + issued_), "-days", "2", "-out", cert,
                "-extfile", config, "-extensions", "v3_server"},
               error)) {
    return false;
  }
  // |out| is filled only once both commands have succeeded.
  out->certificate_path = cert;
  out->key_path = key;
  out->certificate_pem = ReadFile(cert);
  if (out->certificate_pem.empty()) {
    *error = "openssl wrote no server certificate";
    return false;
  }
  return true;
}

std::string TestCertificateAuthority::PathOf(const std::string& name) {
  const std::string path = directory_ + "/" + name;
  // A name used twice is listed once, so it is deleted once.
  if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
  return path;
}

std::string TestCertificateAuthority::WriteFile(const std::string& name,
                                                const std::string& contents) {
  const std::string path = PathOf(name);
  // The stream is closed when this function returns, so the contents are written out before
  // openssl is started on the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return path;
}

bool TestCertificateAuthority::Openssl(const std::vector<std::string>& args,
                                       std::string* error) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  // |args| must not be empty: its first element, the openssl subcommand, names the failed step in
  // the message.
  if (RunProcess(argv, kOpensslTimeout, &output) != 0) {
    *error = "openssl " + args[0] + " failed: " + output;
    return false;
  }
  return true;
}

}  // namespace test
}  // namespace net
}  // namespace vocari_client
