// The home-automation push handler: carries out the execute commands that the cloud
// pushes for this device, of which the device supports one, starting media from the
// cloud play queue ("action.devices.commands.InitiateMedia"). It registers with the
// push dispatcher for its own application id and sender id for its whole life.
//
// Created, used and destroyed on the manager thread; listener calls arriving on
// another thread are re-posted there (bound to a weak pointer, dropped once the
// handler is gone). Malformed commands lead to no action; nothing is reported back.
// The Glint token that authorizes the media is never logged.
#ifndef INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_
#define INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_

#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/tidewire/tidewire_dispatcher.h"
#include "internal/vocari/media/media_service_options.h"

namespace vocari_client {

class LibvocariRuntime;

namespace media {
class MediaManagerEntrypoint;
}  // namespace media

class HaTidewireHandler : public TidewireDispatcher::Listener {
 public:
  static const char kAppId[];
  static const char kSenderId[];

  // All borrowed and outliving the handler. |options| go to the play-queue providers.
  HaTidewireHandler(LibvocariRuntime* runtime, TidewireDispatcher* dispatcher,
                    media::MediaManagerEntrypoint* media_manager,
                    const media::MediaServiceOptions& options = media::MediaServiceOptions());
  HaTidewireHandler(const HaTidewireHandler&) = delete;
  HaTidewireHandler& operator=(const HaTidewireHandler&) = delete;
  ~HaTidewireHandler() override;

  // TidewireDispatcher::Listener: only the app-data pairs keyed "request" are read.
  void OnMessageReceived(const std::string& app_id, const std::string& from,
                         const TidewireDispatcher::AppData& app_data,
                         const std::string& raw_data) override;
  void OnIidTokenReceived(const std::string& token) override;

 private:
  void HandleRequest(const std::string& request, const std::string& device_id);
  void StartMedia(const std::string& media_description);

  LibvocariRuntime* const runtime_;
  TidewireDispatcher* const dispatcher_;
  media::MediaManagerEntrypoint* const media_manager_;
  const media::MediaServiceOptions options_;
  const base::scoped_refptr<base::SequencedTaskRunner> task_runner_;
  base::WeakPtrFactory<HaTidewireHandler> weak_factory_{this};  // Last member.
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_TIDEWIRE_HA_TIDEWIRE_HANDLER_H_
