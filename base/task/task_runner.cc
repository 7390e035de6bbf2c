#include "base/task/task_runner.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {
namespace {

// Carries a task to the target runner and its reply back to the origin. Whatever it
// still holds when it dies is destroyed on the origin sequence where possible, because
// the reply's bound arguments (weak pointers, for example) belong there.
class PostTaskAndReplyRelay {
 public:
  PostTaskAndReplyRelay(const Location& from_here, OnceClosure task, OnceClosure reply,
                        scoped_refptr<SequencedTaskRunner> origin)
      : from_here_(from_here),
        task_(std::move(task)),
        reply_(std::move(reply)),
        origin_(std::move(origin)) {}
  PostTaskAndReplyRelay(PostTaskAndReplyRelay&&) = default;
  PostTaskAndReplyRelay& operator=(PostTaskAndReplyRelay&&) = delete;

  ~PostTaskAndReplyRelay() {
    if (!reply_ || !origin_ || origin_->RunsTasksInCurrentSequence()) return;
    // Dropped on the target side: send the reply home to be destroyed there. If the
    // origin refuses, it is destroyed here with the posting closure.
    scoped_refptr<SequencedTaskRunner> origin = std::move(origin_);
    origin->PostTask(from_here_, BindOnce([](OnceClosure) {}, std::move(reply_)));
  }

  static void RunTaskAndPostReply(PostTaskAndReplyRelay relay) {
    std::move(relay.task_).Run();
    scoped_refptr<SequencedTaskRunner> origin = relay.origin_;
    const Location from_here = relay.from_here_;
    origin->PostTask(from_here, BindOnce(&PostTaskAndReplyRelay::RunReply, std::move(relay)));
  }

 private:
  static void RunReply(PostTaskAndReplyRelay relay) { std::move(relay.reply_).Run(); }

  Location from_here_;
  OnceClosure task_;
  OnceClosure reply_;
  scoped_refptr<SequencedTaskRunner> origin_;
};

}  // namespace

bool TaskRunner::PostTaskAndReply(const Location& from_here, OnceClosure task,
                                  OnceClosure reply) {
  CHECK(task) << "PostTaskAndReply needs a task";
  CHECK(reply) << "PostTaskAndReply needs a reply";
  return PostTask(from_here,
                  BindOnce(&PostTaskAndReplyRelay::RunTaskAndPostReply,
                           PostTaskAndReplyRelay(from_here, std::move(task), std::move(reply),
                                                 SequencedTaskRunnerHandle::Get())));
}

}  // namespace base
