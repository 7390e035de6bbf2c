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
// Every store that scrambles its file goes through these functions with the one
// process-wide key of ScrambledBlobKey. Plain functions without state: any thread
// may call them; each store calls them under its own lock.
//
// Scrambling or unscrambling with an empty key (or, for the one-argument forms,
// before the process-wide key is set) is a programming error (CHECK). Wrapping an
// empty payload and unwrapping a plain blob need no key.
#ifndef SHARED_UTILS_SCRAMBLED_BLOB_SCRAMBLED_BLOB_H_
#define SHARED_UTILS_SCRAMBLED_BLOB_SCRAMBLED_BLOB_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vocari {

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

// The same with the process-wide key.
std::string WrapScrambledBlob(const std::string& payload);
std::string UnwrapScrambledBlob(const std::string& blob);

// The process-wide key of the scrambled stores. The manager's start-up sets it once,
// before it creates any store, from a derivation that stays stable across releases
// so stored files remain readable; it is never changed afterwards. Set is called
// on one thread before any reader exists; Get may be called from any thread after.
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
