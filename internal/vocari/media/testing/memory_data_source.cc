/*
 * Serves a byte vector through the asynchronous source interface, reading forward from one
 * position. Open and Read only post tasks; DoRead does the copying, the counting and the
 * answering. The constructor takes the current sequence's runner, so it must run where one exists.
 */
#include "internal/vocari/media/testing/memory_data_source.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace vocari_client {
namespace media {
namespace test {

// bytes_ is declared before content_length_ and so is initialised first; its size is taken after
// the move, when the parameter no longer holds the data. A null record is replaced, which lets
// DoRead count without a check.
MemoryDataSource::MemoryDataSource(std::vector<uint8_t> bytes, int32_t content_length,
                                   std::shared_ptr<Record> record)
    : bytes_(std::move(bytes)),
      content_length_(content_length < 0 ? static_cast<int32_t>(bytes_.size())
                                         : content_length),
      record_(record ? std::move(record) : std::make_shared<Record>()),
      task_runner_(base::SequencedTaskRunnerHandle::Get()) {}

MemoryDataSource::~MemoryDataSource() = default;

void MemoryDataSource::Open(OpenCallback on_open, base::OnceClosure on_error) {
  if (fail_open_) {
    task_runner_->PostTask(FROM_HERE, std::move(on_error));
    return;
  }
  task_runner_->PostTask(FROM_HERE, base::BindOnce(std::move(on_open), content_length_));
}

void MemoryDataSource::Read(uint8_t* buffer, int size, ReadCallback done) {
  // The weak pointer drops the read if the source is destroyed first: done then never runs and the
  // buffer is not touched. Until then the buffer must stay valid.
  task_runner_->PostTask(FROM_HERE, base::BindOnce(&MemoryDataSource::DoRead,
                                                   weak_factory_.GetWeakPtr(), buffer, size,
                                                   std::move(done)));
}

void MemoryDataSource::DoRead(uint8_t* buffer, int size, ReadCallback done) {
  // With 1000 bytes, position 900 and size 512, n is 100, and the next read answers 0, the end. A
  // negative size is raised to 0 before the cast would make it huge.
  const size_t n = std::min(static_cast<size_t>(std::max(size, 0)), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  ++record_->reads;
  record_->bytes_served += static_cast<int64_t>(n);
  // Runs last, after the position and counts are updated, and no member is used afterwards.
  std::move(done).Run(static_cast<int>(n));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

}  // namespace test
}  // namespace media
}  // namespace vocari_client
