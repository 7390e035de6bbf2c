/*
 * Turns PEM text into parsed root certificates and puts them into TLS trust stores. The text is
 * the built-in bundle unless a test override is set. A reader copies the override under its lock,
 * parses once and can fill one context; the shared store uses a temporary reader and is then
 * handed out by reference count. Changing the override raises the version and drops the shared
 * store. Where both locks are needed, the store's lock is taken first and the override's second.
 */
#include "internal/net/certificates/cert_reader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace vocari_client {
namespace net {
namespace {

// The lock is created on first use, which C++ makes thread-safe, and is not destroyed, so it stays
// usable while the process shuts down.
base::Lock& OverrideLock() {
  static base::Lock* lock = new base::Lock();
  return *lock;
}

// Access needs OverrideLock(). An empty string counts as a set override and is different from no
// override at all.
std::optional<std::string>& RootCertificatesOverride() {
  static std::optional<std::string>* pem = new std::optional<std::string>();
  return *pem;
}

// Guarded by OverrideLock().
size_t g_roots_version = 0;

// The shared store and its build count, guarded by SharedStoreLock(). Never
// freed: TLS contexts may hold references until the process ends.
base::Lock& SharedStoreLock() {
  static base::Lock* lock = new base::Lock();
  return *lock;
}
X509_STORE* g_shared_store = nullptr;
size_t g_shared_store_builds = 0;

// Gives up this module's reference only; a store still held by a context or caller lives on.
// Freeing null does nothing, so no store need exist.
void DropSharedStore() {
  base::AutoLock lock(SharedStoreLock());
  X509_STORE_free(g_shared_store);
  g_shared_store = nullptr;
}

}  // namespace

std::string GetTrustedGrpcRootCertificatesPem() {
  {
    base::AutoLock lock(OverrideLock());
    // The copy is made while the lock is held, so a concurrent change cannot alter the text under
    // the caller.
    if (RootCertificatesOverride().has_value()) return *RootCertificatesOverride();
  }
  return std::string(GetGrpcRootCertificatesPem());
}

size_t TrustedRootsVersion() {
  base::AutoLock lock(OverrideLock());
  return g_roots_version;
}

CertReader::CertReader() {
  std::string override_pem;
  bool use_override = false;
  {
    base::AutoLock lock(OverrideLock());
    if (RootCertificatesOverride().has_value()) {
      override_pem = *RootCertificatesOverride();
      use_override = true;
    }
  }
  // The memory BIO reads this text in place, so |override_pem| has to outlive it; both last until
  // the end of the constructor.
  const std::string_view pem = use_override ? std::string_view(override_pem)
                                            : GetRootCertificatesPem();

  // A zero-length read-only BIO is valid; a null data pointer is not.
  BIO* bio = BIO_new_mem_buf(pem.empty() ? "" : pem.data(), static_cast<int>(pem.size()));
  if (!bio) {
    LOG(ERROR) << "Failed to write PEM file to BIO. Likely out of memory...";
    LOG(ERROR) << "Could not load any root certificates";
    return;
  }
  // Text between certificates is skipped. The first failed read ends the loop, so certificates
  // behind a damaged block are not loaded, while those before it are kept.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certificates_.push_back(cert);
  }
  // The read that ends the loop always leaves an error behind.
  ERR_clear_error();
  if (certificates_.empty()) LOG(ERROR) << "Could not load any root certificates";
  BIO_free(bio);
}

CertReader::~CertReader() {
  for (X509* cert : certificates_) X509_free(cert);
}

bool CertReader::AddRootCertificates(SSL_CTX* context) {
  X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
  if (!store) {
    LOG(ERROR) << "Failed to get x509 store, SSL context is invalid";
    return false;
  }
  size_t added = 0;
  for (X509* cert : certificates_) {
    // The store takes its own reference, so the reader may be destroyed while the context lives
    // on.
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    } else {
      LOG(ERROR) << "Could not add root certificate to SSL context";
    }
  }
  // OpenSSL keeps errors in a queue per thread; leftovers could be mistaken for the failure of a
  // later TLS call.
  ERR_clear_error();
  if (added == 0) {
    LOG(ERROR) << "Could not load any root certificates";
    return false;
  }
  return true;
}

// static
void CertReader::SetRootCertificatesForTesting(std::string pem) {
  {
    base::AutoLock lock(OverrideLock());
    RootCertificatesOverride() = std::move(pem);
    ++g_roots_version;
  }
  // Runs after OverrideLock() is released. AcquireSharedRootStore() takes the store's lock and
  // then, through the reader, the override's; nesting them the other way round here could
  // deadlock.
  DropSharedStore();
}

// static
void CertReader::ClearRootCertificatesForTesting() {
  {
    base::AutoLock lock(OverrideLock());
    RootCertificatesOverride().reset();
    ++g_roots_version;
  }
  DropSharedStore();
}

X509_STORE* AcquireSharedRootStore() {
  base::AutoLock lock(SharedStoreLock());
  if (!g_shared_store) {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
      LOG(ERROR) << "Failed to get x509 store, SSL context is invalid";
      return nullptr;
    }
    CertReader reader;
    // Counted before anything is added, so an attempt that yields no store counts too.
    ++g_shared_store_builds;
    size_t added = 0;
    for (size_t i = 0; i < reader.certificate_count(); ++i) {
      if (X509_STORE_add_cert(store, reader.certificate(i)) == 1) {
        ++added;
      } else {
        LOG(ERROR) << "Could not add root certificate to SSL context";
      }
    }
    ERR_clear_error();
    if (added == 0) {
      // Not kept: a later caller tries again.
      X509_STORE_free(store);
      // With no certificate parsed, the reader has already logged this line; the test keeps it to
      // one message per attempt.
      if (reader.certificate_count() > 0) LOG(ERROR) << "Could not load any root certificates";
      return nullptr;
    }
    VLOG(1) << "Built the shared root store: " << added << " certificates";
    g_shared_store = store;
  }
  // The reference is added under the lock, so a concurrent drop cannot free the store before the
  // caller owns its share.
  X509_STORE_up_ref(g_shared_store);
  return g_shared_store;
}

size_t SharedRootStoreBuildCountForTesting() {
  base::AutoLock lock(SharedStoreLock());
  return g_shared_store_builds;
}

}  // namespace net
}  // namespace vocari_client
