/*
 * Drives the adapter through OpenSSL's own BIO calls, with a scripted socket below it and a
 * counting delegate above. Reads are fed from queued results or from CompleteRead(), and the bytes
 * the adapter sends collect in one string for comparison with the source. A pending operation
 * keeps its buffer and callback in the scripted socket until the test completes it, so the test
 * decides when the asynchronous half happens. Tests that loop over cases share one socket and
 * delegate between fresh adapters, so they reset the counters they check and leave no operation
 * pending for the next round.
 */
#include "internal/net/socket/socket_bio_adapter.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_log_capture.h"
#include "base/test/task_environment.h"
#include "internal/net/base/io_buffer.h"
#include "internal/net/base/net_errors_posix.h"
#include "internal/net/socket/socket_posix.h"

namespace vocari_client {
namespace net {
namespace {

constexpr int kCapacity = 17408;

// A stream socket whose reads and writes follow the test's script.
//
// Reads: a queued result is returned at once (bytes copied in); with nothing
// queued the read stays pending until CompleteRead(). Writes: |write_policy|
// decides each call from its length: a byte count (accepted at once), an error,
// or ERR_IO_PENDING, completed later by CompleteWrite() (WriteNow: nothing taken).
class ScriptedStreamSocket : public TcpStreamSocket {
 public:
  struct ReadResult {
    int result;        // Bytes (the size of |data|), 0 or an error.
    std::string data;
  };

  // The base gets no real socket, so calls this class does not override, such as WaitFor(), answer
  // ERR_SOCKET_NOT_CONNECTED.
  ScriptedStreamSocket() : TcpStreamSocket(nullptr) {}

  // A queued result must be final. ERR_IO_PENDING in the queue would be returned without keeping
  // the buffer and callback, and CompleteRead() would then have nothing to complete.
  int Read(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) override {
    ++read_calls;
    EXPECT_TRUE(read_callback_.is_null()) << "second read while one is pending";
    if (!reads.empty()) {
      ReadResult r = reads.front();
      reads.pop_front();
      return Fill(buf, buf_len, r);
    }
    read_buf_ = buf;
    read_len_ = buf_len;
    read_callback_ = std::move(callback);
    return ERR_IO_PENDING;
  }

  void CompleteRead(const ReadResult& r) {
    ASSERT_FALSE(read_callback_.is_null());
    const int rv = Fill(read_buf_.get(), read_len_, r);
    // The buffer is released before the callback runs, because the callback may start the next
    // read, whose buffer must not be cleared afterwards.
    read_buf_ = nullptr;
    std::move(read_callback_).Run(rv);
  }

  int Write(IOBuffer* buf, int buf_len, CompletionOnceCallback callback) override {
    ++write_calls;
    EXPECT_TRUE(write_callback_.is_null()) << "second write while one is pending";
    EXPECT_GT(buf_len, 0);
    const int rv = write_policy ? write_policy(buf_len) : ERR_IO_PENDING;
    if (rv == ERR_IO_PENDING) {
      write_buf_ = buf;
      write_len_ = buf_len;
      write_callback_ = std::move(callback);
      return rv;
    }
    if (rv > 0) {
      EXPECT_LE(rv, buf_len);
      written.append(buf->data(), rv);
    }
    return rv;
  }

  // The same policy, but nothing is kept: a pending answer takes no bytes.
  int WriteNow(const char* data, int len) override {
    ++write_now_calls;
    EXPECT_TRUE(write_callback_.is_null()) << "write at once while one is pending";
    EXPECT_GT(len, 0);
    const int rv = write_policy ? write_policy(len) : ERR_IO_PENDING;
    if (rv > 0) {
      EXPECT_LE(rv, len);
      written.append(data, rv);
    }
    return rv;
  }

  // Completes the pending write with |result|: a count of bytes taken from its
  // buffer (at most its length), or an error.
  void CompleteWrite(int result) {
    ASSERT_FALSE(write_callback_.is_null());
    if (result > 0) {
      // A count below the full length plays a partial write: only the first |result| bytes reach
      // |written|, and the rest is the adapter's to send again.
      ASSERT_LE(result, write_len_);
      written.append(write_buf_->data(), result);
    }
    write_buf_ = nullptr;
    std::move(write_callback_).Run(result);
  }

  bool read_pending() const { return !read_callback_.is_null(); }
  bool write_pending() const { return !write_callback_.is_null(); }
  // Meaningful only while write_pending() is true: the length of the last pending write is not
  // cleared on completion.
  int pending_write_len() const { return write_len_; }

  std::deque<ReadResult> reads;
  std::function<int(int)> write_policy;
  std::string written;
  int read_calls = 0;
  int write_calls = 0;
  int write_now_calls = 0;

 private:
  // A positive |result| only says that there is data; the count returned is the size of |data|, so
  // {3, "xyz"} gives 3. Zero and errors pass through without touching the buffer.
  static int Fill(IOBuffer* buf, int buf_len, const ReadResult& r) {
    if (r.result > 0) {
      EXPECT_LE(static_cast<int>(r.data.size()), buf_len);
      memcpy(buf->data(), r.data.data(), r.data.size());
      return static_cast<int>(r.data.size());
    }
    return r.result;
  }

  base::scoped_refptr<IOBuffer> read_buf_;
  int read_len_ = 0;
  CompletionOnceCallback read_callback_;
  base::scoped_refptr<IOBuffer> write_buf_;
  int write_len_ = 0;
  CompletionOnceCallback write_callback_;
};

class CountingDelegate : public SocketBIOAdapter::Delegate {
 public:
  void OnReadReady() override {
    ++read_ready;
    if (on_read_ready) on_read_ready();
  }
  void OnWriteReady() override {
    ++write_ready;
    if (on_write_ready) on_write_ready();
  }
  int read_ready = 0;
  int write_ready = 0;
  std::function<void()> on_read_ready;
  std::function<void()> on_write_ready;
};

class SocketBIOAdapterTest : public ::testing::Test {
 protected:
  void MakeAdapter(int capacity = kCapacity) {
    // On a repeated call the new adapter is built before the assignment destroys the old one.
    // |bio_| is then replaced too, as the old pointer may have lost its last reference.
    adapter_ = std::make_unique<SocketBIOAdapter>(&socket_, capacity, capacity, &delegate_);
    bio_ = adapter_->bio();
  }

  int Read(char* out, int len) { return BIO_read(bio_, out, len); }
  int Write(const std::string& data) {
    return BIO_write(bio_, data.data(), static_cast<int>(data.size()));
  }

  // Members are destroyed in reverse order, so the adapter goes first, while the socket and
  // delegate it borrows still exist; the task environment outlives them all.
  base::test::TaskEnvironment env_;
  ScriptedStreamSocket socket_;
  CountingDelegate delegate_;
  std::unique_ptr<SocketBIOAdapter> adapter_;
  BIO* bio_ = nullptr;
};

TEST_F(SocketBIOAdapterTest, SmallReadsUseOneSocketReadUntilItIsConsumed) {
  MakeAdapter();
  const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
  socket_.reads.push_back({100, hundred});

  char out[100];
  ASSERT_EQ(Read(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "aaaaa");
  EXPECT_EQ(socket_.read_calls, 1);
  std::string rest;
  // The 95 bytes left come as 30, 30, 30 and 5: the last read is cut short at the end of the
  // buffered data and does not go to the socket for more.
  while (rest.size() < 95) {
    const int rv = Read(out, 30);
    ASSERT_GT(rv, 0);
    rest.append(out, rv);
  }
  EXPECT_EQ(rest, hundred.substr(5));
  EXPECT_EQ(socket_.read_calls, 1);

  // Only now does the next socket read start; it asks for the whole capacity.
  EXPECT_EQ(Read(out, 5), -1);
  EXPECT_TRUE(BIO_should_retry(bio_));
  EXPECT_TRUE(BIO_should_read(bio_));
  EXPECT_EQ(socket_.read_calls, 2);
  EXPECT_TRUE(socket_.read_pending());

  socket_.CompleteRead({3, "xyz"});
  EXPECT_EQ(delegate_.read_ready, 1);
  ASSERT_EQ(Read(out, 10), 3);
  EXPECT_EQ(std::string(out, 3), "xyz");
}

TEST_F(SocketBIOAdapterTest, PeerCloseIsAStickyReadError) {
  // End of stream becomes ERR_CONNECTION_CLOSED; a stream socket that already saw
  // the peer gone answers ERR_SOCKET_NOT_CONNECTED.
  const struct Case {
    const char* name;
    bool async;
    int socket_result;
    const char* logged;
  } cases[] = {
      {"closed, at once", false, 0, "BIORead failed with net error code=-100"},
      {"closed, later", true, 0, "BIORead failed with net error code=-100"},
      {"already closed", false, ERR_SOCKET_NOT_CONNECTED, "BIORead failed with net error code=-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket_.reads.clear();
    socket_.read_calls = 0;
    MakeAdapter();
    base::test::ScopedLogCapture capture;
    char out[16];
    if (c.async) {
      EXPECT_EQ(Read(out, 16), -1);
      EXPECT_TRUE(BIO_should_retry(bio_));
      socket_.CompleteRead({c.socket_result, ""});
    } else {
      socket_.reads.push_back({c.socket_result, ""});
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Read(out, 16), -1);
      EXPECT_FALSE(BIO_should_retry(bio_));
    }
    // Two failed calls give two log lines but one socket read: the error is kept in the adapter
    // and the socket is not asked again.
    EXPECT_EQ(capture.CountContaining(c.logged), 2);
    EXPECT_EQ(socket_.read_calls, 1);
  }
}

TEST_F(SocketBIOAdapterTest, FullRingAsksForRetryUntilTheSocketWriteCompletes) {
  MakeAdapter();
  const std::string data(20000, 'w');
  // Of 20000 bytes the ring takes 17408, and the remaining 2592 are offered again below.
  EXPECT_EQ(Write(data), kCapacity);
  EXPECT_EQ(socket_.write_calls, 1);
  ASSERT_TRUE(socket_.write_pending());
  EXPECT_EQ(socket_.pending_write_len(), kCapacity);

  EXPECT_EQ(Write(data.substr(kCapacity)), -1);
  EXPECT_TRUE(BIO_should_retry(bio_));
  EXPECT_TRUE(BIO_should_write(bio_));
  EXPECT_EQ(delegate_.write_ready, 0);

  socket_.write_policy = [](int len) { return len; };
  socket_.CompleteWrite(kCapacity);
  EXPECT_EQ(delegate_.write_ready, 1);
  // The ring is empty again: a socket that takes everything at once gets the
  // bytes without a pending write.
  EXPECT_EQ(Write(data.substr(kCapacity)), 20000 - kCapacity);
  // The count stays at 1, since these 2592 bytes go out through WriteNow() and not through
  // Write().
  EXPECT_EQ(socket_.write_calls, 1);
  EXPECT_FALSE(socket_.write_pending());
  EXPECT_EQ(socket_.written, data);
}

TEST_F(SocketBIOAdapterTest, WriteErrorWakesAndFailsAWaitingRead) {
  // A write that fails later calls OnReadReady at once; one that fails at once
  // posts it, since OpenSSL is inside the BIO call.
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "write fails later" : "write fails at once");
    MakeAdapter();
    delegate_.read_ready = 0;
    base::test::ScopedLogCapture capture;
    char out[16];
    ASSERT_EQ(Read(out, 16), -1);
    ASSERT_TRUE(socket_.read_pending());

    socket_.write_policy = [async](int) { return async ? ERR_IO_PENDING : ERR_CONNECTION_RESET; };
    // The write still reports 5 bytes even when the socket fails at once: the BIO has taken them,
    // and the error shows on the next BIO call.
    EXPECT_EQ(Write("hello"), 5);
    if (async) {
      socket_.CompleteWrite(ERR_CONNECTION_RESET);
      EXPECT_EQ(delegate_.read_ready, 1);
    } else {
      EXPECT_EQ(delegate_.read_ready, 0);
      env_.RunUntilIdle();
      EXPECT_EQ(delegate_.read_ready, 1);
    }

    EXPECT_EQ(Read(out, 16), -1);
    EXPECT_FALSE(BIO_should_retry(bio_));
    EXPECT_TRUE(capture.Contains("BIORead: Found previously observed Write() error"));
    EXPECT_EQ(Write("again"), -1);
    EXPECT_TRUE(capture.Contains("BIOWrite: Found previous write failure. net error code=-101"));

    // The adapter goes before its socket; the socket's late completion is dropped.
    adapter_.reset();
    // Completing the read also clears the script's pending slot, which the next round needs for a
    // read of its own.
    socket_.CompleteRead({3, "late"});
    socket_.write_policy = nullptr;
  }
}

TEST_F(SocketBIOAdapterTest, DetachedBioFailsWithoutAdapter) {
  MakeAdapter();
  BIO_up_ref(bio_);  // As an SSL would hold it.
  adapter_.reset();
  base::test::ScopedLogCapture capture;
  char out[4];
  EXPECT_EQ(BIO_read(bio_, out, 4), -1);
  EXPECT_EQ(BIO_write(bio_, "abcd", 4), -1);
  EXPECT_FALSE(BIO_should_retry(bio_));
  EXPECT_TRUE(capture.Contains("BIOReadWrapper: Failed to get SocketBIOAdapter"));
  EXPECT_TRUE(capture.Contains("BIOWriteWrapper: Failed to get SocketBIOAdapter"));
  BIO_free(bio_);
}

TEST_F(SocketBIOAdapterTest, CtrlCommands) {
  MakeAdapter();
  base::test::ScopedLogCapture capture;
  EXPECT_EQ(BIO_flush(bio_), 1);
  for (int cmd : {BIO_CTRL_EOF, BIO_CTRL_PUSH, BIO_CTRL_POP}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(BIO_ctrl(bio_, cmd, 0, nullptr), 0);
  }
#ifdef BIO_CTRL_GET_KTLS_SEND
  EXPECT_EQ(BIO_get_ktls_send(bio_), 0);
  EXPECT_EQ(BIO_get_ktls_recv(bio_), 0);
#endif
  EXPECT_TRUE(capture.messages().empty());

  EXPECT_EQ(BIO_ctrl(bio_, BIO_CTRL_RESET, 0, nullptr), 0);
  // The text holds the full signature of BIOCtrlWrapper, so changing its name, class or parameters
  // changes what must be matched here.
  EXPECT_TRUE(capture.Contains(
      "Not implemented reached in static long "
      "vocari_client::net::SocketBIOAdapter::BIOCtrlWrapper(BIO *, int, long, void *)"));
}

TEST_F(SocketBIOAdapterTest, RandomWritesArriveExactAcrossRingWraps) {
  // Random BIO write sizes against a socket that takes random parts, at once or
  // later: every byte must leave the ring once and in order.
  for (int capacity : {kCapacity, 1000, 7}) {
    SCOPED_TRACE(capacity);
    socket_.written.clear();
    socket_.write_calls = 0;
    socket_.write_now_calls = 0;
    MakeAdapter(capacity);
    // Seeded with the capacity, so a round draws the same numbers when the test is run again and a
    // failure can be repeated.
    std::mt19937 rng(capacity);
    auto uniform = [&rng](int lo, int hi) {
      return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    socket_.write_policy = [&](int len) {
      return uniform(0, 2) == 0 ? ERR_IO_PENDING : uniform(1, len);
    };

    std::string source(300 * 1000, '\0');
    for (char& c : source) c = static_cast<char>(uniform(0, 255));
    size_t offset = 0;
    while (offset < source.size()) {
      // Up to three times the capacity, so that some writes are larger than the ring: with
      // capacity 7 a chunk has 1 to 21 bytes.
      const int chunk = std::min<int>(uniform(1, 3 * capacity), source.size() - offset);
      const int rv = BIO_write(bio_, source.data() + offset, chunk);
      if (rv > 0) {
        offset += rv;
      } else {
        ASSERT_TRUE(BIO_should_write(bio_));
      }
      // After a refused write the pending one has to complete, or the loop would never advance.
      // After an accepted one a coin decides, so that unsent bytes pile up and the ring wraps. The
      // count is random too, so writes often finish only in part.
      if (socket_.write_pending() && (rv <= 0 || uniform(0, 1) == 0)) {
        socket_.CompleteWrite(uniform(1, socket_.pending_write_len()));
      }
    }
    // The random policy refers to locals of this round, so it is replaced before they go away;
    // from here the socket takes everything and the ring drains.
    socket_.write_policy = [](int len) { return len; };
    while (socket_.write_pending()) socket_.CompleteWrite(socket_.pending_write_len());
    ASSERT_EQ(socket_.written.size(), source.size());
    EXPECT_TRUE(socket_.written == source);
    EXPECT_GT(socket_.write_calls, 0);
    EXPECT_GT(socket_.write_now_calls, 0);
    // The bound is 17 for capacity 17408, 300 for 1000 and 42857 for 7.
    EXPECT_GT(socket_.write_calls + socket_.write_now_calls,
              static_cast<int>(source.size()) / capacity);
  }
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
