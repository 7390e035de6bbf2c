#include "shared/utils/scrambled_blob/scrambled_blob.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/little_endian.h"
#include "base/logging.h"

namespace vocari {
namespace {

static_assert(sizeof(kScrambledBlobSignature) == kScrambledBlobSignatureSize + 1,
              "the signature is twelve characters");

// Byte i XOR key byte (i mod key length), in place; its own inverse.
void Scramble(const std::string& key, std::string* data) {
  if (data->empty())
    return;
  CHECK(!key.empty()) << "scrambled blobs need a non-empty key";
  const size_t key_size = key.size();
  for (size_t i = 0, k = 0; i < data->size(); ++i) {
    (*data)[i] = static_cast<char>((*data)[i] ^ key[k]);
    if (++k == key_size)
      k = 0;
  }
}

// Set once and never freed: readers on any thread may hold the reference for the
// life of the process.
std::atomic<const std::string*> g_key{nullptr};

// The keys bound to file providers. Never destroyed: a binding may be dropped by a
// handle freed while the process exits.
std::mutex& BoundKeysLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<const FileProvider*, std::string>& BoundKeys() {
  static auto* keys = new std::map<const FileProvider*, std::string>;
  return *keys;
}

// The key bound to |files|, else the process-wide key, else empty. A copy: the
// binding may go while the caller uses it.
std::string KeyFor(const FileProvider* files) {
  {
    std::lock_guard<std::mutex> hold(BoundKeysLock());
    const auto it = BoundKeys().find(files);
    if (it != BoundKeys().end())
      return it->second;
  }
  return ScrambledBlobKey::IsSet() ? ScrambledBlobKey::Get() : std::string();
}

// A signature and a whole header: only then may the payload need the key.
bool HasEnvelope(const std::string& blob) {
  return blob.size() >= kScrambledBlobHeaderSize &&
         memcmp(blob.data(), kScrambledBlobSignature, kScrambledBlobSignatureSize) == 0;
}

}  // namespace

std::string WrapScrambledBlob(const std::string& payload, const std::string& key) {
  if (payload.empty())
    return std::string();
  std::string blob(kScrambledBlobHeaderSize, '\0');
  memcpy(&blob[0], kScrambledBlobSignature, kScrambledBlobSignatureSize);
  base::LittleEndianWriter writer(&blob[kScrambledBlobSignatureSize],
                                  kScrambledBlobHeaderSize - kScrambledBlobSignatureSize);
  CHECK(writer.WriteI32(kScrambledBlobVersion));
  std::string scrambled = payload;
  Scramble(key, &scrambled);
  blob += scrambled;
  return blob;
}

std::string UnwrapScrambledBlob(const std::string& blob, const std::string& key) {
  if (blob.size() < kScrambledBlobSignatureSize ||
      memcmp(blob.data(), kScrambledBlobSignature, kScrambledBlobSignatureSize) != 0) {
    return blob;
  }
  // A signature without a whole header: nothing past the signature can be trusted,
  // so it reads as the empty message instead of past its end.
  if (blob.size() < kScrambledBlobHeaderSize)
    return std::string();
  base::LittleEndianReader reader(blob.data() + kScrambledBlobSignatureSize,
                                  blob.size() - kScrambledBlobSignatureSize);
  int32_t version = 0;
  CHECK(reader.ReadI32(&version));
  std::string payload = blob.substr(kScrambledBlobHeaderSize);
  if (version != kScrambledBlobVersion) {
    printf("Version %d not supported.\n", version);
    fflush(stdout);
    return payload;
  }
  Scramble(key, &payload);
  return payload;
}

std::string WrapScrambledBlob(const std::string& payload, const FileProvider* files) {
  if (payload.empty())
    return std::string();
  return WrapScrambledBlob(payload, KeyFor(files));
}

std::string UnwrapScrambledBlob(const std::string& blob, const FileProvider* files) {
  // Only an enveloped payload needs the key; everything else is decided by the header.
  return UnwrapScrambledBlob(blob, HasEnvelope(blob) ? KeyFor(files) : std::string());
}

std::string WrapScrambledBlob(const std::string& payload) {
  if (payload.empty())
    return std::string();
  return WrapScrambledBlob(payload, ScrambledBlobKey::Get());
}

std::string UnwrapScrambledBlob(const std::string& blob) {
  return UnwrapScrambledBlob(blob, static_cast<const FileProvider*>(nullptr));
}

ScopedScrambledBlobKey::ScopedScrambledBlobKey(const FileProvider* files, const std::string& key)
    : files_(files) {
  CHECK(files_) << "a scrambled-blob key is bound to a file provider";
  CHECK(!key.empty()) << "the scrambled-blob key must not be empty";
  std::lock_guard<std::mutex> hold(BoundKeysLock());
  CHECK(BoundKeys().emplace(files_, key).second)
      << "a file provider has one scrambled-blob key at a time";
}

ScopedScrambledBlobKey::~ScopedScrambledBlobKey() {
  std::lock_guard<std::mutex> hold(BoundKeysLock());
  BoundKeys().erase(files_);
}

// static
void ScrambledBlobKey::Set(const std::string& key) {
  CHECK(!key.empty()) << "the scrambled-blob key must not be empty";
  const std::string* expected = nullptr;
  const std::string* value = new std::string(key);
  CHECK(g_key.compare_exchange_strong(expected, value, std::memory_order_acq_rel))
      << "the scrambled-blob key is set once";
}

// static
bool ScrambledBlobKey::IsSet() {
  return g_key.load(std::memory_order_acquire) != nullptr;
}

// static
const std::string& ScrambledBlobKey::Get() {
  const std::string* key = g_key.load(std::memory_order_acquire);
  CHECK(key) << "the scrambled-blob key is not set";
  return *key;
}

namespace {
std::atomic<bool> g_writes_enabled{true};
}  // namespace

void SetScrambledBlobWritesEnabled(bool enabled) {
  g_writes_enabled.store(enabled, std::memory_order_release);
}

bool ScrambledBlobWritesEnabled() {
  return g_writes_enabled.load(std::memory_order_acquire);
}

}  // namespace vocari
