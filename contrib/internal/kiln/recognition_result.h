// The recognition that travels with every recognition-state change the host hears
// about. Produced by the speech-service response handling, carried on the monitoring
// bus inside speech events and handed to the host's conversation-state listener.
// A plain value; copies are independent.
#ifndef CONTRIB_INTERNAL_KILN_RECOGNITION_RESULT_H_
#define CONTRIB_INTERNAL_KILN_RECOGNITION_RESULT_H_

#include <string>

namespace vocari {

struct RecognitionResult {
  // Intermediate results: every partial text of the event, concatenated in order;
  // final results: the final text.
  std::string text;
  // Intermediate results only: the leading partial texts whose stability is at least
  // 0.9, concatenated; empty for final results.
  std::string stable_text;
  // Intermediate results only: the partial texts from the first less stable one on.
  std::string unstable_text;
  // A text of the recognizer event that carried the result.
  std::string event_text;
  // For a final result a value of the recognizer event; intermediate results keep 1.0.
  float event_value = 1.0f;
};

}  // namespace vocari

#endif  // CONTRIB_INTERNAL_KILN_RECOGNITION_RESULT_H_
