// The stored token file through the decoder the auth manager restores users with,
// damaged and truncated files included.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/auth/token_store.pb.h"
#include "shared/auth/token_store_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vocari_client::auth::TokenStore store;
  vocari::DecodeTokenStore(std::string(reinterpret_cast<const char*>(data), size), &store);
  // Whatever was kept must be whole records that write and read back.
  vocari_client::auth::TokenStore again;
  if (!again.ParseFromString(store.SerializeAsString())) __builtin_trap();
  return 0;
}
