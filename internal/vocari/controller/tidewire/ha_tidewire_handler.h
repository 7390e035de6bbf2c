// The home-automation push handler: pushed media requests go to the media manager.
// Created by the manager's start-up when media is supported and owned by the manager.
//
// Nothing of it is called by the manager; the handler itself is filled in here later.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_

namespace vocari_client {

class HaTidewireHandler {
 public:
  virtual ~HaTidewireHandler() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_
