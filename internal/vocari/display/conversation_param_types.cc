#include "internal/vocari/display/conversation_param_types.h"

#include "base/no_destructor.h"

namespace vocari_client {

const std::map<std::string, std::string>& GetConversationParamTypes() {
  static const base::NoDestructor<std::map<std::string, std::string>> types(
      std::map<std::string, std::string>{
          {"vcri.request.logging.params", "vocari.api.params.RequestLoggingParams"},
          {"vcri.focus.params", "vocari.api.params.FocusParams"},
      });
  return *types;
}

namespace {
// Built while the library loads, before any thread asks for it.
const auto& kConversationParamTypesAtLoad = GetConversationParamTypes();
}  // namespace

}  // namespace vocari_client
