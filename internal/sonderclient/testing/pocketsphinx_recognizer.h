// Test support: the gRPC stand-in's recognizer made of pocketsphinx (its C library)
// and its US-English acoustic model and dictionary. It listens for a small grammar
// of device questions ("what time is it", "turn on the kitchen light", ...): the
// general language model turns espeak-ng's voice into other words, and the stand-in
// only has to show that the audio it got is the question the host captured.
#ifndef INTERNAL_SONDERCLIENT_TESTING_POCKETSPHINX_RECOGNIZER_H_
#define INTERNAL_SONDERCLIENT_TESTING_POCKETSPHINX_RECOGNIZER_H_

#include <memory>

#include "internal/sonderclient/testing/grpc_standin.h"

namespace vocari {
namespace test {

// A new recognizer; each loads the model when its utterance begins (about a
// second). Begin fails when the model is not installed.
std::unique_ptr<GrpcStandin::Recognizer> CreatePocketsphinxRecognizer();

}  // namespace test
}  // namespace vocari

#endif  // INTERNAL_SONDERCLIENT_TESTING_POCKETSPHINX_RECOGNIZER_H_
