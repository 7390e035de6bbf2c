/*
 * Formats a Location as text; a null file name selects the placeholder.
 */
#include "base/location.h"

namespace base {

std::string Location::ToString() const {
  if (!has_source_info()) return "pc:unknown";
  return std::string(function_name()) + "@" + file_name() + ":" + std::to_string(line_number_);
}

}  // namespace base
