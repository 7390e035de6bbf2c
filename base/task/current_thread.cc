/*
 * Finds the calling thread's IO pump through its current MessageLoop and wraps it in a handle,
 * failing a CHECK without one.
 */
#include "base/task/current_thread.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"

namespace base {

// static
bool CurrentIOThread::IsSet() {
  MessageLoop* loop = MessageLoop::current();
  return loop && loop->io_pump();
}

// static
CurrentIOThread CurrentIOThread::Get() {
  CHECK(IsSet()) << "this thread runs no IO message loop";
  return CurrentIOThread(MessageLoop::current()->io_pump());
}

}  // namespace base
