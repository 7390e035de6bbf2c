// Reads the stored token file ("vocari/auth_data") into its record. Internal to the
// auth manager; its own unit so the decoder of this outside data can be fuzzed alone.
#ifndef SHARED_AUTH_TOKEN_STORE_DECODER_H_
#define SHARED_AUTH_TOKEN_STORE_DECODER_H_

#include <string>

namespace vocari_client {
namespace auth {
class TokenStore;
}  // namespace auth
}  // namespace vocari_client

namespace vocari {

// Decodes |bytes| into |store|. When the whole does not decode, keeps every entry
// that decodes completely before the first fault (an entry cut short would carry a
// corrupted key id or token) and returns false. Unknown top-level fields of a damaged
// store are not kept. Never allocates from a length that is not there.
bool DecodeTokenStore(const std::string& bytes, vocari_client::auth::TokenStore* store);

}  // namespace vocari

#endif  // SHARED_AUTH_TOKEN_STORE_DECODER_H_
