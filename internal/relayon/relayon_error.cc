/*
 * Builds the error records and links them into chains. Both factory functions go through one
 * helper that logs a warning and fills in the record, so an error is logged once, when it is made,
 * and not again when it is wrapped or cloned.
 */
#include "internal/relayon/relayon_error.h"

#include "base/logging.h"

namespace vocari_client {
namespace relayon {

namespace {

std::unique_ptr<RelayonError> MakeError(const base::Location& location,
                                        const std::string& domain,
                                        const std::string& code,
                                        const std::string& message) {
  // Uses LogMessage directly because the LOG macro would name this file and line instead of the
  // caller's.
  base::LogMessage(location.file_name(), location.line_number(), base::LOG_WARNING).stream()
      << location.function_name() << "(...): Domain=" << domain << ", Code=" << code
      << ", Message=" << message;
  auto error = std::make_unique<RelayonError>();
  error->domain = domain;
  error->code = code;
  error->message = message;
  error->location = location;
  return error;
}

}  // namespace

// static
std::unique_ptr<RelayonError> RelayonError::Create(const base::Location& location,
                                                   const std::string& domain,
                                                   const std::string& code,
                                                   const std::string& message) {
  return MakeError(location, domain, code, message);
}

// static
void RelayonError::AddTo(std::unique_ptr<RelayonError>* error_out,
                         const base::Location& location,
                         const std::string& domain,
                         const std::string& code,
                         const std::string& message) {
  std::unique_ptr<RelayonError> error = MakeError(location, domain, code, message);
  if (!error_out)
    return;
  // The old error has to move inside before the new one takes its place, or the assignment would
  // destroy it. If the pointer held A and B is added, it then holds B with A inside.
  error->inner_error = std::move(*error_out);
  *error_out = std::move(error);
}

std::unique_ptr<RelayonError> RelayonError::Clone() const {
  auto copy = std::make_unique<RelayonError>();
  // Recurses down the chain and stops at the error without an inner one.
  if (inner_error)
    copy->inner_error = inner_error->Clone();
  copy->domain = domain;
  copy->code = code;
  copy->message = message;
  copy->location = location;
  return copy;
}

}  // namespace relayon
}  // namespace vocari_client
