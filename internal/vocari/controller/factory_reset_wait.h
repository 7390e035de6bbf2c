// The factory reset's wait for the home-device service: the reset must not delete
// the registration handler (and with it the HTTP requests in flight) before the
// unlink and unregister requests ended, yet it must end even if they never do.
#ifndef INTERNAL_VOCARI_CONTROLLER_FACTORY_RESET_WAIT_H_
#define INTERNAL_VOCARI_CONTROLLER_FACTORY_RESET_WAIT_H_

#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class DovecoteTidewireHandler;

// On |task_runner|'s sequence. Asks |handler| to unlink the users of |tokens| and to
// unregister the device (factory reset), and runs |then| on |task_runner| exactly
// once: when the handler reports that its requests ended, or |timeout| after this
// call, whichever comes first. A report that arrives later, or a report dropped
// unrun, is ignored. |then| may delete |handler|.
void WaitForUnregistration(DovecoteTidewireHandler* handler,
                           const std::vector<vocari::AuthToken>& tokens,
                           base::scoped_refptr<base::SequencedTaskRunner> task_runner,
                           base::TimeDelta timeout, base::OnceClosure then);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_FACTORY_RESET_WAIT_H_
