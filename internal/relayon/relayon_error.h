// The error record every failure of the push library travels in: a domain naming the
// component, an upper-case code, a text, where it was made, and the earlier error it
// wraps. A chain is owned through one pointer; callbacks get the error as a pointer
// that is null on success. Plain value; used on the push client's thread.
#ifndef INTERNAL_RELAYON_RELAYON_ERROR_H_
#define INTERNAL_RELAYON_RELAYON_ERROR_H_

#include <memory>
#include <string>

#include "base/location.h"

namespace vocari_client {
namespace relayon {

struct RelayonError {
  std::string domain;
  std::string code;
  std::string message;
  base::Location location;
  std::unique_ptr<RelayonError> inner_error;

  // A new error without an inner error. Writes one WARNING line attributed to
  // |location|'s file and line.
  static std::unique_ptr<RelayonError> Create(const base::Location& location,
                                              const std::string& domain,
                                              const std::string& code,
                                              const std::string& message);

  // Wraps what |error_out| held (possibly nothing) in a new error and stores the new
  // one there. With a null |error_out| only the WARNING line is written.
  static void AddTo(std::unique_ptr<RelayonError>* error_out,
                    const base::Location& location,
                    const std::string& domain,
                    const std::string& code,
                    const std::string& message);

  // A deep copy of this error and its whole inner chain.
  std::unique_ptr<RelayonError> Clone() const;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_RELAYON_ERROR_H_
