// One downstream data message as the push client hands it to the connection of its
// application id. Plain value.
#ifndef INTERNAL_RELAYON_PUSH_MESSAGE_H_
#define INTERNAL_RELAYON_PUSH_MESSAGE_H_

#include <string>
#include <utility>
#include <vector>

namespace vocari_client {
namespace relayon {

struct PushMessage {
  std::string id;
  // The sender; the dispatchers check it against the sender registered for the app.
  std::string from;
  std::string to;
  // The application id the message is addressed to.
  std::string category;
  std::string raw_data;
  // Key/value pairs in wire order.
  std::vector<std::pair<std::string, std::string>> app_data;
};

}  // namespace relayon
}  // namespace vocari_client

#endif  // INTERNAL_RELAYON_PUSH_MESSAGE_H_
