// HeaderBuilder: writes the header fields of a speech-service exchange into a
// request: who asks, for which service and application, in which language, with
// which audio format, on which device, for which signed-in users, with which hotword
// and speaker-identification evidence and with which conversation input.
//
// The client makes one builder per header and calls Build once, either on an empty
// request (the header travels alone) or on the first real request (the header is
// merged into it). A payload the caller already put into the request is added to,
// never replaced. Build cannot fail. Used on one thread; no state is shared.
#ifndef INTERNAL_SONDERCLIENT_HEADER_BUILDER_H_
#define INTERNAL_SONDERCLIENT_HEADER_BUILDER_H_

#include "internal/sonderclient/sonder_client_config.h"

namespace speech {
namespace sonder {
class SonderRequest;
}  // namespace sonder
}  // namespace speech

namespace vocari {

class HeaderBuilder {
 public:
  // |has_preamble|: the client holds non-empty preamble bytes for this exchange.
  // |with_access_tokens| false leaves the access tokens out of the header (the
  // exchange goes in plaintext to a local stand-in, which never receives a token);
  // everything else is written as usual.
  HeaderBuilder(const SonderClientConfig& config, bool has_preamble,
                bool with_access_tokens = true);
  HeaderBuilder(const HeaderBuilder&) = delete;
  HeaderBuilder& operator=(const HeaderBuilder&) = delete;
  ~HeaderBuilder();

  // Fills |request| (not null). Every call makes a new session id.
  void Build(speech::sonder::SonderRequest* request) const;

 private:
  void AddSpeakerIdSelection(speech::sonder::SonderRequest* request, bool all_scores_non_positive,
                             bool any_user_id) const;

  const SonderClientConfig config_;
  const bool has_preamble_;
  const bool with_access_tokens_;
};

// The OAuth scope URL sent with every access token for |host| ("https://host").
std::string SonderOAuthScope(const std::string& host);

}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_HEADER_BUILDER_H_
