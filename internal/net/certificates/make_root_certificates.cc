// Build-time tool: turns a PEM bundle of root certificates (Debian's
// ca-certificates file) into a C++ source that holds the bundle as text, with a
// comment line naming each certificate's subject before it, and a small header
// with the certificate count for the tests.
//
//   make_root_certificates <bundle.pem> <out.cc> <out_count.h>
//
// Every certificate is parsed and written back in canonical PEM form, so the
// library only ever carries certificates that parse. A bundle that is empty,
// oversized, truncated or holds anything the PEM reader rejects fails the build.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Debian's bundle is about 220 KB; anything far beyond that is not a CA bundle.
constexpr std::streamoff kMaxBundleBytes = 16 * 1024 * 1024;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using ScopedBio = std::unique_ptr<BIO, BioDeleter>;
using ScopedX509 = std::unique_ptr<X509, X509Deleter>;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "make_root_certificates: cannot open " << path << "\n";
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxBundleBytes) {
    std::cerr << "make_root_certificates: " << path << " has a bad size (" << size
              << " bytes)\n";
    return false;
  }
  in.seekg(0, std::ios::beg);
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(&(*out)[0], size)) {
    std::cerr << "make_root_certificates: cannot read " << path << "\n";
    return false;
  }
  return true;
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string SubjectOf(X509* cert) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::string();
  // RFC 2253 form, but UTF-8 kept as it is rather than escaped byte by byte.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::string subject = BioContents(bio.get());
  for (char& c : subject) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return subject;
}

// Writes |text| as a sequence of C++ string literals, one per line of text.
// Every byte that is not plain printable ASCII becomes a three-digit octal escape,
// so no escape can run into the following character.
void WriteStringLiterals(const std::string& text, std::ostream& out) {
  out << "    \"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out << "\\n\"\n";
      if (i + 1 < text.size()) out << "    \"";
      continue;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' avoids trigraphs.
      out << static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\%03o", c);
      out << escaped;
    }
  }
  if (!text.empty() && text.back() != '\n') out << "\"\n";
}

bool WriteFileAtomically(const std::string& path, const std::string& contents) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(contents.data(), static_cast<std::streamsize>(contents.size()))) {
      std::cerr << "make_root_certificates: cannot write " << tmp << "\n";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "make_root_certificates: cannot rename " << tmp << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_root_certificates <bundle.pem> <out.cc> <out_count.h>\n";
    return 2;
  }
  const std::string input_path = argv[1];
  std::string input;
  if (!ReadFile(input_path, &input)) return 1;

  ScopedBio in(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
  if (!in) {
    std::cerr << "make_root_certificates: out of memory\n";
    return 1;
  }

  std::string body;
  int count = 0;
  for (;;) {
    ERR_clear_error();
    ScopedX509 cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of input is the one failure that ends a good bundle.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        break;
      }
      char text[256];
      ERR_error_string_n(err, text, sizeof(text));
      std::cerr << "make_root_certificates: " << input_path << ": certificate "
                << count + 1 << " does not parse: " << text << "\n";
      return 1;
    }
    ScopedBio pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
      std::cerr << "make_root_certificates: cannot encode certificate " << count + 1 << "\n";
      return 1;
    }
    body += "# Subject: " + SubjectOf(cert.get()) + "\n";
    body += BioContents(pem.get());
    ++count;
  }
  if (count == 0) {
    std::cerr << "make_root_certificates: " << input_path << " holds no certificates\n";
    return 1;
  }

  std::string text = "# Public root certificates, generated at build time from " + input_path +
                     ".\n# Certificates: " + std::to_string(count) + "\n" + body;

  std::ostringstream cc;
  cc << "// Generated by make_root_certificates from " << input_path << ". Do not edit.\n"
     << "#include <string_view>\n\n"
     << "#include \"internal/net/certificates/cert_reader.h\"\n\n"
     << "namespace vocari_client {\nnamespace net {\nnamespace {\n\n"
     << "constexpr char kRootCertificatesPem[] =\n";
  WriteStringLiterals(text, cc);
  cc << "    ;\n\n}  // namespace\n\n"
     << "std::string_view GetRootCertificatesPem() {\n"
     << "  return std::string_view(kRootCertificatesPem, sizeof(kRootCertificatesPem) - 1);\n"
     << "}\n\n"
     << "// Both bundles come from the same system store; one copy serves both.\n"
     << "std::string_view GetGrpcRootCertificatesPem() { return GetRootCertificatesPem(); }\n\n"
     << "}  // namespace net\n}  // namespace vocari_client\n";

  std::ostringstream h;
  h << "// Generated by make_root_certificates from " << input_path << ". Do not edit.\n"
    << "#ifndef INTERNAL_NET_CERTIFICATES_ROOT_CERTIFICATE_COUNT_H_\n"
    << "#define INTERNAL_NET_CERTIFICATES_ROOT_CERTIFICATE_COUNT_H_\n\n"
    << "namespace vocari_client {\nnamespace net {\n\n"
    << "// Certificates in the built-in bundle, counted when it was generated.\n"
    << "constexpr int kGeneratedRootCertificateCount = " << count << ";\n\n"
    << "}  // namespace net\n}  // namespace vocari_client\n\n"
    << "#endif  // INTERNAL_NET_CERTIFICATES_ROOT_CERTIFICATE_COUNT_H_\n";

  if (!WriteFileAtomically(argv[2], cc.str()) || !WriteFileAtomically(argv[3], h.str())) {
    return 1;
  }
  return 0;
}
