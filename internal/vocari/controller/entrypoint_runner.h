// Serializes the named public calls of the manager facade: each call becomes an
// `Invocation` (a one-shot operation bound to the manager implementation, plus the
// call's name), and the runner executes them on the manager thread strictly one at a
// time, in arrival order. The next invocation starts only in a fresh task after the
// previous one reported done. `Shutdown` drops what is still waiting, lets the running
// invocation finish and then hands control back to the facade.
//
// Owned by the facade. Schedule and Shutdown may be called on any thread and only
// post; everything else runs on the manager thread, so the runner takes no lock. The
// runner is deleted on the manager thread once shutdown finished, with an empty queue
// and nothing running (CHECKed).
//
// Invocations dropped at or after shutdown are destroyed unrun and silently: a
// reporting invocation then releases the caller's callback record without calling its
// result function.
#ifndef INTERNAL_VOCARI_CONTROLLER_ENTRYPOINT_RUNNER_H_
#define INTERNAL_VOCARI_CONTROLLER_ENTRYPOINT_RUNNER_H_

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "contrib/platform/portable_callback.h"

namespace vocari_client {

class EntrypointRunner {
 public:
  // One scheduled call. Run on the manager thread; |done| (one-shot, callable from any
  // thread) reports that the call finished.
  class Invocation {
   public:
    explicit Invocation(std::string name) : name_(std::move(name)) {}
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    virtual ~Invocation() = default;

    virtual void Run(base::OnceClosure done) = 0;
    const std::string& name() const { return name_; }

   private:
    const std::string name_;
  };

  // Finished as soon as its operation returns.
  class ClosureInvocation : public Invocation {
   public:
    ClosureInvocation(std::string name, base::OnceClosure operation)
        : Invocation(std::move(name)), operation_(std::move(operation)) {}
    void Run(base::OnceClosure done) override {
      std::move(operation_).Run();
      std::move(done).Run();
    }

   private:
    base::OnceClosure operation_;
  };

  // Finished when its operation runs the completion it was handed: the caller's
  // result function gets the result(s) (then its release function, for non-null user
  // data), then the invocation reports done. A completion destroyed unrun (its
  // implementation is gone) also ends the invocation, so later calls and the shutdown
  // never wait for it; the caller's record is then released, its result function
  // never called. Destroying an invocation whose record was not used releases it.
  template <typename... Results>
  class CallbackInvocation : public Invocation {
   public:
    using Completion = base::OnceCallback<void(Results...)>;
    using Operation = base::OnceCallback<void(Completion)>;

    CallbackInvocation(std::string name, Operation operation,
                       vocari::PortableCallback<Results...> callback)
        : Invocation(std::move(name)),
          operation_(std::move(operation)),
          callback_(std::move(callback)) {}

    void Run(base::OnceClosure done) override {
      auto state = std::make_unique<CompletionState>(this, std::move(done));
      std::move(operation_)
          .Run(base::BindOnce(&CallbackInvocation::Complete, base::Owned(std::move(state))));
    }

   private:
    // Owned by the completion; reports done however the completion ends.
    struct CompletionState {
      CompletionState(CallbackInvocation* invocation, base::OnceClosure done)
          : invocation(invocation), done(std::move(done)) {}
      ~CompletionState() {
        if (done) std::move(done).Run();  // Dropped unrun: end the invocation anyway.
      }
      CallbackInvocation* const invocation;
      base::OnceClosure done;
    };

    // On whatever thread the operation finishes.
    static void Complete(CompletionState* state, Results... results) {
      CallbackInvocation* invocation = state->invocation;
      // A record without result function keeps its user data until destruction.
      if (invocation->callback_.run) invocation->callback_.RunOnce(results...);
      std::move(state->done).Run();
    }

    Operation operation_;
    vocari::PortableCallback<Results...> callback_;  // Released unused on destruction.
  };

  // |task_runner| is the manager thread's (CHECK "task_runner_").
  explicit EntrypointRunner(base::scoped_refptr<base::SequencedTaskRunner> task_runner);
  EntrypointRunner(const EntrypointRunner&) = delete;
  EntrypointRunner& operator=(const EntrypointRunner&) = delete;
  ~EntrypointRunner();

  // Any thread. The record is moved out of the caller's variable.
  void Schedule(base::OnceClosure operation, const std::string& name);
  template <typename R>
  void Schedule(base::OnceCallback<void(base::OnceCallback<void(R)>)> operation,
                vocari::PortableCallback<R>&& callback, const std::string& name) {
    PostInvocation(std::make_unique<CallbackInvocation<R>>(name, std::move(operation),
                                                           std::move(callback)));
  }
  template <typename R1, typename R2>
  void Schedule(base::OnceCallback<void(base::OnceCallback<void(R1, R2)>)> operation,
                vocari::PortableCallback<R1, R2>&& callback, const std::string& name) {
    PostInvocation(std::make_unique<CallbackInvocation<R1, R2>>(name, std::move(operation),
                                                                std::move(callback)));
  }

  // Any thread; called once. |done| is posted to the manager thread once the running
  // invocation (if any) finished; queued invocations are dropped.
  void Shutdown(base::OnceClosure done);

 private:
  void PostInvocation(std::unique_ptr<Invocation> invocation);
  void EnqueueInvocation(std::unique_ptr<Invocation> invocation);
  void RunNextInvocation();
  void OnInvocationDone();
  void ShutdownOnSequence(base::OnceClosure done);
  void FinishShutdown();

  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  std::deque<std::unique_ptr<Invocation>> queue_;
  std::unique_ptr<Invocation> current_invocation_;
  base::OnceClosure shutdown_callback_;
  bool shutting_down_ = false;
  base::WeakPtr<EntrypointRunner> weak_this_;
  base::WeakPtrFactory<EntrypointRunner> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_ENTRYPOINT_RUNNER_H_
