// Small logging helpers shared across the library: a per-call-site counter that lets
// a line be logged only every n-th time, and the process-wide switch that allows
// personal data (query texts, tokens, device identifiers) in log lines.
#ifndef SHARED_UTILS_LOG_HELPERS_H_
#define SHARED_UTILS_LOG_HELPERS_H_

namespace vocari {

// True on the first call and then on every |n|-th call after it; always false (and
// |counter| left alone) when |n| is 0. |counter| belongs to one call site, usually a
// function-local static starting at 0. Not synchronised: a call site used from
// several threads may over- or under-count, which only changes how often it logs.
bool ShouldLogEveryN(unsigned* counter, unsigned n);

// False at load time. Set by the manager when the debug library is loaded; read from
// any thread. Code that would log personal data checks it and otherwise skips the
// line or prints "[Redacted PII]".
bool IsPiiLoggingEnabled();
void SetPiiLoggingEnabled(bool enabled);

}  // namespace vocari

#endif  // SHARED_UTILS_LOG_HELPERS_H_
