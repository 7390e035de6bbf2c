// Announces the device's setup service over mDNS with the signed-in user count in its
// text record. Created by the manager once the first registration attempt is done,
// owned by the manager and called on the manager thread.
//
// Only the operation the manager calls is declared so far; the class itself is filled
// in here later.
#ifndef INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_
#define INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_

namespace vocari_client {

class SetupMdnsController {
 public:
  virtual ~SetupMdnsController() = default;

  virtual void SetUserCount(int user_count) = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_SETUP_SETUP_MDNS_CONTROLLER_SETUP_MDNS_CONTROLLER_H_
