// The action module "media": turns the speech service's media operations into calls of
// the media manager. The transport operations map one to one onto manager operations;
// "media.PLAY_MEDIA" carries a JSON playlist that becomes a list provider started in
// the manager, or, when no playlist can be read from it, goes whole to the host's
// fallback. Every request carries the current media session as the context "media".
//
// Owned by the manager of the whole system; every module operation runs on the action
// processor's thread. The module keeps no state besides its borrowed pointers: the
// manager operations it binds re-post themselves to the media thread, so an action's
// OK means the request was handed over.
#ifndef INTERNAL_VOCARI_MEDIA_MEDIA_ACTION_MODULE_H_
#define INTERNAL_VOCARI_MEDIA_MEDIA_ACTION_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "internal/net/http/http_connection.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/media/media_manager.h"
#include "internal/vocari/media/media_service_options.h"

namespace vocari_client {
namespace media {

class MediaManagerImpl;

// Runs one bound call when executed and reports {OK, ""} at once.
class MediaAction : public Action {
 public:
  explicit MediaAction(base::OnceClosure call);
  ~MediaAction() override;

  void Execute(ActionDoneCallback done) override;

 private:
  base::OnceClosure call_;
};

// The playlist of a PLAY_MEDIA JSON text.
struct MediaPlaylist {
  std::vector<QueueItem> items;
  int32_t start_index = 0;
};

// Reads the JSON text of a PLAY_MEDIA media item into a playlist. False, with its
// WARNING, when the text is not a JSON object or has no "data" list, and (silently)
// when it yields no playable item. Numbers that are not integers within int32 count as
// absent; a negative "startIndex" or "offsetMs" counts as 0.
bool ParsePlayMediaJson(const std::string& json, MediaPlaylist* playlist);

// A copy of |url| with its first "opus" replaced by "mpeg".
std::string ConvertOpusUrlToMpeg(const std::string& url);

class MediaActionModule : public ActionModule {
 public:
  // Both borrowed, non-null and outliving the module and its actions. |options| go to
  // every list provider the module makes.
  MediaActionModule(MediaManagerImpl* media_manager, net::HttpConnectionFactory* http_factory,
                    const MediaServiceOptions& options = MediaServiceOptions());
  MediaActionModule(const MediaActionModule&) = delete;
  MediaActionModule& operator=(const MediaActionModule&) = delete;
  ~MediaActionModule() override;

  // {"media", "vocari.api.params.MediaParams", the current session}.
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  // Null, with a WARNING, for a name the module does not serve.
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  std::unique_ptr<Action> CreatePlayMediaAction(const ActionContext& context);

  MediaManagerImpl* const media_manager_;
  net::HttpConnectionFactory* const http_factory_;
  const MediaServiceOptions options_;
};

}  // namespace media
}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_MEDIA_MEDIA_ACTION_MODULE_H_
