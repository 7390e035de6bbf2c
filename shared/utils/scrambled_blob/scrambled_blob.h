// The envelope in which stored protobuf records are kept on disk: a 20-byte header
// (a 12-byte signature, a little-endian int32 version, four reserved bytes) and the
// serialized message XOR-scrambled with a key. Readers also accept the plain form,
// the serialized message with no header, which is how an empty record and records
// written before the envelope existed look.
//
//   offset  size  content
//   0       12    "JKLMNOPQRSTU"
//   12      4     version, int32 little-endian; only 0 is written and unscrambled
//   16      4     reserved, written as zeros, never read
//   20      n     payload byte i XOR key byte (i mod key length)
//
// Every store that scrambles its file goes through these functions with the key of
// the root it stores in: the key a ScopedScrambledBlobKey binds to the root's file
// provider, or else the one process-wide key of ScrambledBlobKey. Any thread may
// call them; each store calls them under its own lock.
//
// Scrambling or unscrambling with an empty key (or, for the forms without a key,
// when none is bound or set) is a programming error (CHECK). Wrapping an empty
// payload and unwrapping a plain blob need no key.
#ifndef SHARED_UTILS_SCRAMBLED_BLOB_SCRAMBLED_BLOB_H_
#define SHARED_UTILS_SCRAMBLED_BLOB_SCRAMBLED_BLOB_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vocari {

class FileProvider;

constexpr char kScrambledBlobSignature[] = "JKLMNOPQRSTU";
constexpr size_t kScrambledBlobSignatureSize = 12;
constexpr size_t kScrambledBlobHeaderSize = 20;
constexpr int32_t kScrambledBlobVersion = 0;

// The enveloped form of |payload| scrambled with |key|; an empty payload is
// returned unchanged (an empty blob).
std::string WrapScrambledBlob(const std::string& payload, const std::string& key);

// The serialized message out of |blob|:
// - without the signature (shorter than 12 bytes, or other first bytes): |blob|
//   itself;
// - with the signature but shorter than the 20-byte header: empty;
// - version 0: the payload unscrambled with |key|;
// - any other version: prints "Version %d not supported.\n" on standard output and
//   returns the payload still scrambled, which its store then fails to parse.
std::string UnwrapScrambledBlob(const std::string& blob, const std::string& key);

// The same with the key bound to |files|, or the process-wide key when none is.
std::string WrapScrambledBlob(const std::string& payload, const FileProvider* files);
std::string UnwrapScrambledBlob(const std::string& blob, const FileProvider* files);

// The same with the process-wide key.
std::string WrapScrambledBlob(const std::string& payload);
std::string UnwrapScrambledBlob(const std::string& blob);

// Binds |key| to the stores that keep their files through |files| while it lives.
// Each root has a device id of its own and its files are scrambled with a key
// derived from it, so the manager binds its root's key to its root's file provider
// at start-up, before it creates any store, and unbinds it when it goes, after the
// last store: handles made one after the other (or side by side) over different
// roots in one process each read and write their own files. Made and destroyed on
// any thread; the stores may read the binding from any thread while it lives.
class ScopedScrambledBlobKey {
 public:
  // CHECKs that |files| is not null, that |key| is not empty and that no other
  // binding holds |files|. |files| must outlive this object.
  ScopedScrambledBlobKey(const FileProvider* files, const std::string& key);
  ScopedScrambledBlobKey(const ScopedScrambledBlobKey&) = delete;
  ScopedScrambledBlobKey& operator=(const ScopedScrambledBlobKey&) = delete;
  ~ScopedScrambledBlobKey();

 private:
  const FileProvider* const files_;
};

// The process-wide key of the scrambled stores, for stores whose file provider has
// no key bound (tests of a single store). It stays stable across releases so stored
// files remain readable; it is never changed once set. Set is called on one thread
// before any reader exists; Get may be called from any thread after.
class ScrambledBlobKey {
 public:
  // CHECKs that |key| is not empty and that no key was set before.
  static void Set(const std::string& key);
  static bool IsSet();
  // CHECKs that a key was set.
  static const std::string& Get();

  ScrambledBlobKey() = delete;
};

// The process-wide switch that decides whether stores write their values in the
// envelope (on, the default) or unchanged; readers accept both forms either way.
// Any thread may read it; it is set, if at all, before any store writes.
void SetScrambledBlobWritesEnabled(bool enabled);
bool ScrambledBlobWritesEnabled();

}  // namespace vocari

#endif  // SHARED_UTILS_SCRAMBLED_BLOB_SCRAMBLED_BLOB_H_
