#include "internal/sonderclient/testing/pocketsphinx_recognizer.h"

#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include <mutex>
#include <string>

namespace vocari {
namespace test {

namespace {

// The questions the stand-in understands.
constexpr char kGrammar[] =
    "#JSGF V1.0;\n"
    "grammar questions;\n"
    "public <question> = what time is it | what day is it | what is the weather |\n"
    "  turn on the kitchen light | turn off the kitchen light | play some music |\n"
    "  stop | hello | tell me a joke;\n";

class PocketsphinxRecognizer : public GrpcStandin::Recognizer {
 public:
  ~PocketsphinxRecognizer() override {
    if (decoder_) ps_free(decoder_);
    if (config_) cmd_ln_free_r(config_);
  }

  bool Begin(int sample_rate, std::string* error) override {
    static std::once_flag quiet;
    // The library logs every setting it reads; the stand-in's own output is enough.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const std::string model = POCKETSPHINX_MODEL_DIR "/en-us";
    const std::string rate = std::to_string(sample_rate);
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-dict",
                          (model + "/cmudict-en-us.dict").c_str(), "-samprate", rate.c_str(),
                          nullptr);
    if (!config_) {
      *error = "bad recognizer settings";
      return false;
    }
    decoder_ = ps_init(config_);
    if (!decoder_) {
      *error = "cannot load the US-English model from " + model;
      return false;
    }
    if (ps_set_jsgf_string(decoder_, "questions", kGrammar) != 0 ||
        ps_set_search(decoder_, "questions") != 0 || ps_start_utt(decoder_) != 0) {
      *error = "cannot start the recognizer";
      return false;
    }
    return true;
  }

  void Process(const int16_t* samples, size_t count) override {
    ps_process_raw(decoder_, samples, count, FALSE, FALSE);
  }

  bool InSpeech() override { return ps_get_in_speech(decoder_) != 0; }

  std::string End() override {
    ps_end_utt(decoder_);
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(decoder_, &score);
    return hypothesis ? hypothesis : "";
  }

 private:
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* decoder_ = nullptr;
};

}  // namespace

std::unique_ptr<GrpcStandin::Recognizer> CreatePocketsphinxRecognizer() {
  return std::make_unique<PocketsphinxRecognizer>();
}

}  // namespace test
}  // namespace vocari

// The grammar parser of the pocketsphinx libraries keeps a few allocations it
// never frees; the leak checker of the sanitizer build looks past them only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so\n"; }
