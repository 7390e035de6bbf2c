// MP3 bytes from the network as the decoder sees them: a source that hands out the
// input in reads of the decoder's size, then decodes until the end, an error, or a
// bound on the number of decode calls. Each input ends in exactly one outcome.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/test/task_environment.h"
#include "internal/vocari/media/mpeg_decoder.h"
#include "internal/vocari/media/mpg123_handle.h"

namespace {

using vocari_client::media::MediaDataSource;

// Answers every call on a later task, as a network source does.
class InputSource : public MediaDataSource {
 public:
  InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void Open(OpenCallback on_open, base::OnceClosure on_error) override {
    base::SequencedTaskRunner::GetCurrentDefault()->PostTask(
        FROM_HERE, base::BindOnce(std::move(on_open), static_cast<int32_t>(size_)));
  }
  void Read(uint8_t* buffer, int size, ReadCallback done) override {
    base::SequencedTaskRunner::GetCurrentDefault()->PostTask(
        FROM_HERE, base::BindOnce(&InputSource::DoRead, weak_factory_.GetWeakPtr(), buffer,
                                  size, std::move(done)));
  }

 private:
  void DoRead(uint8_t* buffer, int size, ReadCallback done) {
    const size_t n = std::min(static_cast<size_t>(std::max(size, 0)), size_ - position_);
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    std::move(done).Run(static_cast<int>(n));
  }

  const uint8_t* const data_;
  const size_t size_;
  size_t position_ = 0;
  base::WeakPtrFactory<InputSource> weak_factory_{this};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::test::TaskEnvironment* environment = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    CHECK(vocari_client::media::Mpg123Handle::Get()->IsLoaded()) << "libmpg123 is needed";
    return new base::test::TaskEnvironment();
  }();
  int starts = 0, errors = 0;
  bool finished = false;
  {
    vocari_client::media::MpegDecoder decoder;
    if (!decoder.Initialize()) return 0;
    decoder.Start(std::make_unique<InputSource>(data, size),
                  base::BindOnce([](int* starts, const vocari::OutputStreamFormat&,
                                    int) { ++*starts; }, &starts),
                  base::BindOnce([](int* errors) { ++*errors; }, &errors));
    environment->RunUntilIdle();
    std::vector<uint8_t> buffer(4096);
    for (int call = 0; starts == 1 && errors == 0 && call < 4000; ++call) {
      int answer = -1;
      decoder.Decode(buffer.data(), buffer.size(),
                     base::BindOnce([](int* out, int n) { *out = n; }, &answer));
      environment->RunUntilIdle();
      CHECK(answer >= 0 || errors == 1) << "a decode neither answered nor failed";
      CHECK_LE(answer, static_cast<int>(buffer.size()));
      if (answer == 0) {
        finished = true;
        break;
      }
    }
  }
  environment->RunUntilIdle();
  CHECK_LE(starts, 1);
  CHECK_LE(errors, 1);
  CHECK(!(finished && errors));
  return 0;
}
