#include "internal/vocari/controller/factory_reset_wait.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "internal/vocari/controller/tidewire/dovecote_tidewire_handler.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

namespace {

// Shared by the two ways the wait ends; both run on the same sequence, so the first
// one takes |then| and the second finds it empty.
struct WaitState {
  base::OnceClosure then;
};

void EndWait(std::shared_ptr<WaitState> state, bool timed_out) {
  if (!state->then) return;
  if (timed_out)
    LOG(WARNING) << "Unregistration did not finish in time; continuing the reset.";
  std::move(state->then).Run();
}

}  // namespace

void WaitForUnregistration(DovecoteTidewireHandler* handler,
                           const std::vector<vocari::AuthToken>& tokens,
                           base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                           base::TimeDelta timeout, base::OnceClosure then) {
  auto state = std::make_shared<WaitState>();
  state->then = std::move(then);
  task_runner->PostDelayedTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("UnregisterTimeout"),
                               base::BindOnce(&EndWait, state, true), timeout);
  handler->UnlinkUsersAndUnregister(
      tokens, /*factory_reset=*/true,
      BindToTaskRunner(task_runner, base::OnceClosure(base::BindOnce(&EndWait, state, false))));
}

}  // namespace vocari_client
