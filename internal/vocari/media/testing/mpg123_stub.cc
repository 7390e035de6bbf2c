// A stand-in for the MP3 library, built as shared objects for the loader's and the
// decoder's tests. Compile-time switches leave out or change single functions:
//   STUB_NO_FEATURE    no "mpg123_feature"
//   STUB_FEATURE_ZERO  "mpg123_feature" answers 0 for every feature
//   STUB_NO_FILESIZE   no "mpg123_set_filesize" ("mpg123_set_filesize_64" on 32-bit)
// Its decode answers the sequence set with mpg123_stub_set_script; after the script it
// asks for more input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <utility>

namespace {

struct Step {
  int result;
  size_t done;
};

struct StubState {
  std::deque<Step> script;
  long rate = 44100;
  int channels = 2;
  int encoding = 0xD0;
  int getformat_result = 0;
  int64_t length = -1;
  int calls_init = 0;
  std::deque<size_t> fed;  // Input sizes given to decode with input.
  int64_t feedseek_result = 0;
  int64_t feedseek_input_offset = 0;
};

StubState& State() {
  static StubState state;
  return state;
}

int g_dummy_handle = 0;
char g_error_text[64];

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void mpg123_stub_set_script(
    const int* results, const size_t* done, int count, long rate, int channels, int encoding,
    int getformat_result, int64_t length) {
  StubState& state = State();
  state.script.clear();
  state.fed.clear();
  for (int i = 0; i < count; ++i) state.script.push_back({results[i], done[i]});
  state.rate = rate;
  state.channels = channels;
  state.encoding = encoding;
  state.getformat_result = getformat_result;
  state.length = length;
}

// Copies at most |capacity| of the recorded input sizes; returns how many.
__attribute__((visibility("default"))) size_t mpg123_stub_fed_sizes(size_t* out,
                                                                    size_t capacity) {
  size_t n = 0;
  for (size_t size : State().fed) {
    if (n == capacity) break;
    out[n++] = size;
  }
  return n;
}

// What feedseek answers from now on: its result and the input offset it names.
__attribute__((visibility("default"))) void mpg123_stub_set_feedseek(int64_t result,
                                                                     int64_t input_offset) {
  State().feedseek_result = result;
  State().feedseek_input_offset = input_offset;
}

#if !defined(STUB_NO_FEATURE)
__attribute__((visibility("default"))) int mpg123_feature(int feature) {
#if defined(STUB_FEATURE_ZERO)
  return 0;
#else
  return feature == 8 ? 1 : 0;
#endif
}
#endif

__attribute__((visibility("default"))) int mpg123_init() { return ++State().calls_init, 0; }
__attribute__((visibility("default"))) void mpg123_delete(void*) {}
__attribute__((visibility("default"))) void* mpg123_new(const char*, int* error) {
  if (error) *error = 0;
  return &g_dummy_handle;
}
__attribute__((visibility("default"))) const char* mpg123_plain_strerror(int code) {
  std::snprintf(g_error_text, sizeof(g_error_text), "stub error %d", code);
  return g_error_text;
}
__attribute__((visibility("default"))) int mpg123_open_feed(void*) { return 0; }
__attribute__((visibility("default"))) int mpg123_decode(void*, const unsigned char* in,
                                                         size_t in_size, unsigned char* out,
                                                         size_t out_size, size_t* done) {
  StubState& state = State();
  if (in && in_size > 0) state.fed.push_back(in_size);
  if (state.script.empty()) {
    *done = 0;
    return -10;
  }
  const Step step = state.script.front();
  state.script.pop_front();
  *done = out ? (step.done < out_size ? step.done : out_size) : 0;
  for (size_t i = 0; i < *done; ++i) out[i] = static_cast<unsigned char>(i);
  return step.result;
}
__attribute__((visibility("default"))) const char* mpg123_strerror(void*) { return ""; }
__attribute__((visibility("default"))) int mpg123_getformat(void*, long* rate, int* channels,
                                                            int* encoding) {
  StubState& state = State();
  *rate = state.rate;
  *channels = state.channels;
  *encoding = state.encoding;
  return state.getformat_result;
}
// The offset-taking functions take 64-bit offsets; where the library's plain names
// take a 32-bit long, these are its "_64" names, the ones the loader asks for there.
#if defined(__LP64__)
#define STUB_OFFSET_NAME(name) name
#else
#define STUB_OFFSET_NAME(name) name##_64
#endif
__attribute__((visibility("default"))) int64_t STUB_OFFSET_NAME(mpg123_feedseek)(
    void*, int64_t, int, int64_t* input_offset) {
  *input_offset = State().feedseek_input_offset;
  return State().feedseek_result;
}
__attribute__((visibility("default"))) int mpg123_getparam(void*, int, long* value, double*) {
  *value = 0;
  return 0;
}
__attribute__((visibility("default"))) int mpg123_param(void*, int, long, double) { return 0; }
#if !defined(STUB_NO_FILESIZE)
__attribute__((visibility("default"))) int STUB_OFFSET_NAME(mpg123_set_filesize)(void*, int64_t) {
  return 0;
}
#endif
__attribute__((visibility("default"))) int64_t STUB_OFFSET_NAME(mpg123_length)(void*) {
  return State().length;
}
__attribute__((visibility("default"))) int mpg123_feed(void*, const unsigned char*, size_t) {
  return 0;
}

}  // extern "C"
