// A shared object that exports only the first five of the ALSA functions the handle
// resolves, so a test can load a library that lacks one. None of them may ever run.
#include <cstdlib>

extern "C" {
__attribute__((visibility("default"))) int snd_pcm_open() { std::abort(); }
__attribute__((visibility("default"))) int snd_pcm_close() { std::abort(); }
__attribute__((visibility("default"))) int snd_pcm_start() { std::abort(); }
__attribute__((visibility("default"))) int snd_pcm_drop() { std::abort(); }
__attribute__((visibility("default"))) int snd_pcm_prepare() { std::abort(); }
}
