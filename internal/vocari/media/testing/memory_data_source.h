// Test and benchmark support: a MediaDataSource over bytes in memory. Open and every
// read answer in a task posted to the constructing sequence's runner, as a network
// source does; reads are counted.
#ifndef INTERNAL_VOCARI_MEDIA_TESTING_MEMORY_DATA_SOURCE_H_
#define INTERNAL_VOCARI_MEDIA_TESTING_MEMORY_DATA_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/media/media_decoder.h"

namespace vocari_client {
namespace media {
namespace test {

class MemoryDataSource : public MediaDataSource {
 public:
  // What the source did, readable after it is gone.
  struct Record {
    int reads = 0;
    int64_t bytes_served = 0;
  };

  // |content_length| is what Open answers; -1 answers the true size.
  MemoryDataSource(std::vector<uint8_t> bytes, int32_t content_length = -1,
                   std::shared_ptr<Record> record = nullptr);
  ~MemoryDataSource() override;

  // When set, Open answers with the error callback instead.
  void set_fail_open(bool fail) { fail_open_ = fail; }

  void Open(OpenCallback on_open, base::OnceClosure on_error) override;
  void Read(uint8_t* buffer, int size, ReadCallback done) override;

 private:
  void DoRead(uint8_t* buffer, int size, ReadCallback done);

  const std::vector<uint8_t> bytes_;
  const int32_t content_length_;
  std::shared_ptr<Record> record_;
  size_t position_ = 0;
  bool fail_open_ = false;
  base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<MemoryDataSource> weak_factory_{this};
};

// The whole file at |path|; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace test
}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_TESTING_MEMORY_DATA_SOURCE_H_
