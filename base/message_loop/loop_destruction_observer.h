// Lets an object that lives on a thread's message loop hear that the loop is about
// to go, so that it can release what it holds elsewhere (a worker thread, a socket)
// instead of being stranded when its last task is dropped.
//
//   class Request : public base::LoopDestructionObserver {
//     Request() { base::AddLoopDestructionObserver(this); }
//     void Done() { base::RemoveLoopDestructionObserver(this); delete this; }
//     void WillDestroyCurrentMessageLoop() override { delete this; }
//   };
//
// Observers are told on the loop's thread, after the loop has dropped its pending
// tasks and while posts to it are refused, its task runner still installed. Each
// observer is told once, in reverse order of adding, and is no longer registered
// when told; it may delete itself or remove another observer of the same loop.
#ifndef BASE_MESSAGE_LOOP_LOOP_DESTRUCTION_OBSERVER_H_
#define BASE_MESSAGE_LOOP_LOOP_DESTRUCTION_OBSERVER_H_

namespace base {

class LoopDestructionObserver {
 public:
  virtual void WillDestroyCurrentMessageLoop() = 0;

 protected:
  virtual ~LoopDestructionObserver() = default;
};

// Registers |observer| with the calling thread's message loop. False, and nothing
// registered, when the thread runs none (say, a mock-time test runner).
bool AddLoopDestructionObserver(LoopDestructionObserver* observer);
// Unregisters |observer| from the calling thread's loop; no-op when not registered.
void RemoveLoopDestructionObserver(LoopDestructionObserver* observer);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_LOOP_DESTRUCTION_OBSERVER_H_
