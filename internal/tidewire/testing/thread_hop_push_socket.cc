/*
 * Carries Connect, Read and Write from the caller's thread to a RelayonTlsSocket on the I/O thread
 * and brings each result back. A call stores its callback in a member and posts a task holding a
 * raw IoSide pointer and a weakly bound reply, which later runs OnConnected, OnRead or OnWritten
 * on the caller's thread. There is one callback slot per kind of call, so a second call of the
 * same kind must wait for the first to complete, while a read and a write may overlap.
 */
#include "internal/tidewire/testing/thread_hop_push_socket.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/thread_task_runner_handle.h"
#include "internal/tidewire/relayon_tls_socket.h"

namespace vocari_client {
namespace tidewire {
namespace test {

using relayon::RelayonError;

// Once built, this is touched only on the I/O thread, so it needs no lock. The buffers live here
// because the socket may still work on them after the posted task has returned.
struct ThreadHopPushSocket::IoSide {
  std::unique_ptr<RelayonTlsSocket> socket;
  std::vector<char> read_buffer;
  std::string write_data;
};

namespace {

using ConnectReply = base::OnceCallback<void(std::unique_ptr<RelayonError>)>;
using ReadReply = base::OnceCallback<void(std::string, int, std::unique_ptr<RelayonError>)>;

}  // namespace

// Must run on a thread that has a task runner, since completions are posted to that runner.
ThreadHopPushSocket::ThreadHopPushSocket(
    base::scoped_refptr<base::SingleThreadTaskRunner> io_runner)
    : io_runner_(std::move(io_runner)),
      caller_runner_(base::ThreadTaskRunnerHandle::Get()),
      io_side_(new IoSide) {}

// Deletion is queued behind the tasks already posted to the same single-thread runner, so their
// raw IoSide pointers are still valid when they run.
ThreadHopPushSocket::~ThreadHopPushSocket() {
  io_runner_->DeleteSoon(FROM_HERE, std::unique_ptr<IoSide>(io_side_));
}

void ThreadHopPushSocket::Connect(const std::string& host, int port, ConnectCallback callback) {
  connect_callback_ = std::move(callback);
  // The weak pointer only travels through the I/O thread; it is checked when the reply runs on the
  // caller's thread.
  ConnectReply reply =
      base::BindOnce(&ThreadHopPushSocket::OnConnected, weak_factory_.GetWeakPtr());
  io_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](IoSide* io, std::string host, int port,
             base::scoped_refptr<base::SingleThreadTaskRunner> caller, ConnectReply reply) {
            // Each Connect begins with a new socket, replacing one left by an earlier call.
            io->socket = std::make_unique<RelayonTlsSocket>();
            io->socket->Connect(
                host, port,
                base::BindOnce(
                    [](base::scoped_refptr<base::SingleThreadTaskRunner> caller,
                       ConnectReply reply, std::unique_ptr<RelayonError> error) {
                      caller->PostTask(FROM_HERE,
                                       base::BindOnce(std::move(reply), std::move(error)));
                    },
                    caller, std::move(reply)));
          },
          io_side_, host, port, caller_runner_, std::move(reply)));
}

void ThreadHopPushSocket::OnConnected(std::unique_ptr<RelayonError> error) {
  std::move(connect_callback_).Run(std::move(error));
}

void ThreadHopPushSocket::Read(char* buffer, int length, ReadCallback callback) {
  read_target_ = buffer;
  read_callback_ = std::move(callback);
  ReadReply reply = base::BindOnce(&ThreadHopPushSocket::OnRead, weak_factory_.GetWeakPtr());
  io_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](IoSide* io, int length, base::scoped_refptr<base::SingleThreadTaskRunner> caller,
             ReadReply reply) {
            io->read_buffer.assign(static_cast<size_t>(length), 0);
            auto done = base::BindOnce(
                [](IoSide* io, base::scoped_refptr<base::SingleThreadTaskRunner> caller,
                   ReadReply reply, int result, std::unique_ptr<RelayonError> error) {
                  std::string data;
                  // Only a positive result counts bytes: 5 from a 4096-byte read sends 5 bytes
                  // across, while zero or a negative result crosses with an empty string.
                  if (result > 0)
                    data.assign(io->read_buffer.data(), static_cast<size_t>(result));
                  caller->PostTask(FROM_HERE, base::BindOnce(std::move(reply), std::move(data),
                                                             result, std::move(error)));
                },
                io, caller, std::move(reply));
            if (!io->socket) {
              // Not connected: the real socket reports that itself.
              io->socket = std::make_unique<RelayonTlsSocket>();
            }
            io->socket->Read(io->read_buffer.data(), length, std::move(done));
          },
          io_side_, length, caller_runner_, std::move(reply)));
}

void ThreadHopPushSocket::OnRead(std::string data,
                                 int result,
                                 std::unique_ptr<RelayonError> error) {
  if (!data.empty())
    std::copy(data.begin(), data.end(), read_target_);
  // Cleared before the callback runs, because the callback may start another Read, which sets it
  // anew, or destroy this object.
  read_target_ = nullptr;
  std::move(read_callback_).Run(result, std::move(error));
}

void ThreadHopPushSocket::Write(const char* buffer, int length, WriteCallback callback) {
  write_callback_ = std::move(callback);
  ConnectReply reply = base::BindOnce(&ThreadHopPushSocket::OnWritten, weak_factory_.GetWeakPtr());
  io_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](IoSide* io, std::string data,
             base::scoped_refptr<base::SingleThreadTaskRunner> caller, ConnectReply reply) {
            // Moved into IoSide so that the memory outlasts this task; the lambda's own argument
            // is gone once it returns, perhaps before the write completes.
            io->write_data = std::move(data);
            if (!io->socket)
              io->socket = std::make_unique<RelayonTlsSocket>();
            io->socket->Write(
                io->write_data.data(), static_cast<int>(io->write_data.size()),
                base::BindOnce(
                    [](base::scoped_refptr<base::SingleThreadTaskRunner> caller,
                       ConnectReply reply, std::unique_ptr<RelayonError> error) {
                      caller->PostTask(FROM_HERE,
                                       base::BindOnce(std::move(reply), std::move(error)));
                    },
                    caller, std::move(reply)));
          },
          io_side_, std::string(buffer, static_cast<size_t>(length)), caller_runner_,
          std::move(reply)));
}

void ThreadHopPushSocket::OnWritten(std::unique_ptr<RelayonError> error) {
  std::move(write_callback_).Run(std::move(error));
}

ThreadHopSocketFactory::ThreadHopSocketFactory(
    base::scoped_refptr<base::SingleThreadTaskRunner> io_runner)
    : io_runner_(std::move(io_runner)) {}

// Call this on the thread that will use the socket, since the new socket takes the calling
// thread's runner for its replies.
std::unique_ptr<relayon::PushSocket> ThreadHopSocketFactory::CreateSocket() {
  ++sockets_created_;
  return std::make_unique<ThreadHopPushSocket>(io_runner_);
}

}  // namespace test
}  // namespace tidewire
}  // namespace vocari_client
