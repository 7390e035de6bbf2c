/*
 * Turns media action names into actions that drive the media manager, and reports the playback
 * state as context for requests. CreateAction only prepares work: the transport commands bind a
 * manager method, and the play command parses its playlist first, but nothing reaches the manager
 * until the action is executed. A playlist arrives as JSON, becomes queue items of one or more
 * streams, and is handed over inside a provider. When the JSON yields no items, the play arguments
 * go to the manager's fallback instead. Actions hold the manager as a raw pointer, so it must
 * outlive them.
 */
#include "internal/vocari/media/media_action_module.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/values.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/media/media_manager_impl.h"
#include "internal/vocari/media/media_provider_impl.h"
#include "internal/vocari/media/proto/progress_sync.pb.h"
#include "shared/proto/media_args.pb.h"
#include "shared/proto/media_params.pb.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {
namespace {

constexpr char kPlayMedia[] = "media.PLAY_MEDIA";
constexpr char kRedacted[] = "[Redacted PII]";

// The member |key| of |dict| when it is an integer within int32 (a double with an
// integral value counts), else nothing: 1e30 or 2.5 never reach an integer conversion.
std::optional<int32_t> FindInt32Key(const base::Value& dict, const char* key) {
  const base::Value* value = dict.FindKey(key);
  if (!value) return std::nullopt;
  if (value->is_int()) {
    const int64_t number = value->GetInt();
    if (number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(number);
  }
  if (value->is_double()) {
    const double number = value->GetDouble();
    // These tests must come before the cast, because converting a double outside the target range
    // to an integer is undefined behaviour. Both int32 limits are exact as doubles, so the range
    // comparison loses nothing.
    if (!std::isfinite(number) || std::trunc(number) != number ||
        number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(number);
  }
  return std::nullopt;
}

// The string member |key|, or null when absent or of another type.
const std::string* FindString(const base::Value& dict, const char* key) {
  return dict.FindStringKey(key);
}

// Follows customData, then param, to the first entry whose key is "podcast_metadata" and whose
// value holds both protobufType and protobufData as strings. Entries of any other shape are passed
// over, and the item is left untouched when none fits.
void ReadProgressFromCustomData(const base::Value& data, QueueItem* item) {
  const base::Value* custom = data.FindDictKey("customData");
  if (!custom) return;
  const base::Value* params = custom->FindListKey("param");
  if (!params) return;
  for (const base::Value& entry : params->GetList()) {
    if (!entry.is_dict()) continue;
    const std::string* key = FindString(entry, "key");
    if (!key || *key != "podcast_metadata") continue;
    const base::Value* value = entry.FindDictKey("value");
    if (!value) continue;
    const std::string* type = FindString(*value, "protobufType");
    const std::string* encoded = FindString(*value, "protobufData");
    if (!type || !encoded) continue;
    item->progress_type = *type;
    std::string decoded;
    // The data is base64 text in the JSON and is stored as raw bytes. It goes through a local
    // string, so a failed decode leaves progress_data as it was.
    if (base::Base64Decode(*encoded, &decoded)) item->progress_data = std::move(decoded);
    return;
  }
}

// One element of "data", or nothing when it carries no stream.
std::optional<QueueItem> ParseDataItem(const base::Value& data, int32_t feature) {
  // Streams are added in playing order: the spoken intro first, then the news segments. An intro
  // without segments is still a valid item.
  QueueItem item;
  const std::string* intro = FindString(data, "introTts");
  if (intro && !intro->empty()) {
    StreamInfo stream;
    stream.track_type = vocari::MEDIA_TRACK_TTS;
    stream.url = ConvertOpusUrlToMpeg(*intro);
    item.streams.push_back(stream);
  }
  // A negative offset would ask for a seek some 49 days in: it counts as 0.
  const int32_t offset_ms = std::max<int32_t>(FindInt32Key(data, "offsetMs").value_or(0), 0);
  if (const base::Value* segments = data.FindListKey("newsAudioData")) {
    for (const base::Value& segment : segments->GetList()) {
      if (!segment.is_string() || segment.GetString().empty()) continue;
      StreamInfo stream;
      stream.track_type = vocari::MEDIA_TRACK_CONTENT;
      stream.url = segment.GetString();
      stream.offset_ms = offset_ms;
      item.streams.push_back(stream);
    }
  }
  // Tested before the descriptive fields are read, as a title or picture without a stream gives
  // nothing to play.
  if (item.streams.empty()) return std::nullopt;

  if (const std::string* guid = FindString(data, "guid")) item.item_id = *guid;
  if (const std::string* title = FindString(data, "title")) item.metadata.title = *title;
  if (const std::string* art = FindString(data, "hiresImageUrl")) item.metadata.album_art = *art;
  if (const std::string* album = FindString(data, "albumName")) item.metadata.album = *album;
  // The smaller imageUrl is only a fallback, used when hiresImageUrl is absent, of another type or
  // empty.
  if (item.metadata.album_art.empty()) {
    if (const std::string* art = FindString(data, "imageUrl")) item.metadata.album_art = *art;
  }

  // Feature 1 builds its progress message here from the feed address, and every other feature
  // takes a ready-made one from customData. Both end as a type name plus serialized bytes, so
  // later code need not know which way was taken. The title and item id must already be set,
  // because the request copies them.
  if (feature == 1) {
    if (const std::string* feed = FindString(data, "feedUrl")) {
      indexing::speech::ProgressSyncRequest request;
      request.set_feed_id("News:" + *feed);
      request.set_title(item.metadata.title);
      request.add_update()->set_item_id(item.item_id);
      item.progress_type = request.GetTypeName();
      item.progress_data = request.SerializeAsString();
    }
  } else {
    ReadProgressFromCustomData(data, &item);
  }
  return item;
}

}  // namespace

MediaAction::MediaAction(base::OnceClosure call) : call_(std::move(call)) {}

MediaAction::~MediaAction() = default;

void MediaAction::Execute(ActionDoneCallback done) {
  // The call is consumed on the first run, so a repeated Execute does nothing more yet still
  // reports OK. That result says the call was made, not that playback succeeded.
  if (call_) std::move(call_).Run();
  done.Run(ActionResult{OK, ""});
}

std::string ConvertOpusUrlToMpeg(const std::string& url) {
  std::string converted = url;
  // Only the first match is replaced, wherever it stands: "/tts/opus/1" becomes "/tts/mpeg/1". A
  // URL without "opus" comes back unchanged.
  const size_t at = converted.find("opus");
  if (at != std::string::npos) converted.replace(at, 4, "mpeg");
  return converted;
}

// Returns true only with at least one item, and writes to the playlist only then, so a caller can
// fall back after false without clearing anything. Elements that are not objects or carry no
// stream are dropped without failing the rest.
bool ParsePlayMediaJson(const std::string& json, MediaPlaylist* playlist) {
  base::JSONReader::ValueWithError parsed = base::JSONReader::ReadAndReturnValueWithError(json);
  if (!parsed.value || !parsed.value->is_dict()) {
    // The full text may hold personal data, so it is logged only when that is allowed; the line
    // after it gives just the reason.
    if (vocari::IsPiiLoggingEnabled()) LOG(WARNING) << "Failed to parse JSON: " << json;
    LOG(WARNING) << "Failed to parse JSON: "
                 << (parsed.value ? std::string("not an object") : parsed.error_message);
    return false;
  }
  const base::Value& root = *parsed.value;
  const base::Value* data = root.FindListKey("data");
  if (!data) {
    LOG(WARNING) << "Failed to find 'data' as list.";
    return false;
  }
  // A missing or unusable feature counts as 0, which selects the customData route for progress.
  const int32_t feature = FindInt32Key(root, "feature").value_or(0);

  std::vector<QueueItem> items;
  for (const base::Value& element : data->GetList()) {
    if (!element.is_dict()) continue;
    std::optional<QueueItem> item = ParseDataItem(element, feature);
    if (!item) continue;
    if (vocari::IsPiiLoggingEnabled()) {
      LOG(INFO) << "Adding: " << *item;
    } else {
      LOG(INFO) << "Adding: " << kRedacted;
    }
    items.push_back(std::move(*item));
  }

  // A negative index is taken as the first item rather than an empty list.
  const int32_t start_index = std::max<int32_t>(FindInt32Key(root, "startIndex").value_or(0), 0);
  // Counted before the closing announcement is added, so that a start index cannot select it while
  // other items exist. With three items, startIndex 2 is kept, but 3 falls back to 0 instead of
  // starting at the announcement.
  const int64_t count = static_cast<int64_t>(items.size());

  // The announcement is an item of its own at the end of the list, and it is enough to make a
  // playlist even when "data" gave no items.
  if (const std::string* closing = FindString(root, "closingTtsUrl")) {
    QueueItem item;
    item.item_id = "closingTts";
    StreamInfo stream;
    stream.track_type = vocari::MEDIA_TRACK_TTS;
    stream.url = ConvertOpusUrlToMpeg(*closing);
    item.streams.push_back(stream);
    items.push_back(std::move(item));
  }
  if (items.empty()) return false;
  playlist->items = std::move(items);
  playlist->start_index = start_index < count ? start_index : 0;
  return true;
}

MediaActionModule::MediaActionModule(MediaManagerImpl* media_manager,
                                     net::HttpConnectionFactory* http_factory,
                                     const MediaServiceOptions& options)
    : media_manager_(media_manager), http_factory_(http_factory), options_(options) {
  CHECK(http_factory_) << "http_factory_";
  CHECK(media_manager_) << "media_manager_";
}

MediaActionModule::~MediaActionModule() = default;

std::vector<ModuleContext> MediaActionModule::GetModuleContexts() {
  const vocari::MediaStatus status = media_manager_->GetMediaStatus();
  vocari::api::params::MediaParams params;
  vocari::api::params::MediaParams::MediaSession* session = params.add_media_session();
  // An idle player reports only its state; title and position are sent just when there is a
  // current track.
  if (status.state == vocari::IDLE) {
    session->set_playback_state(vocari::api::params::MediaParams::MediaSession::PLAYBACK_STATE_NONE);
  } else {
    session->mutable_metadata()->set_title(status.metadata.title);
    // A track that is just starting counts as playing, and any state other than these two and idle
    // is reported as paused.
    session->set_playback_state(status.state == vocari::NEW_TRACK ||
                                        status.state == vocari::PLAYING
                                    ? vocari::api::params::MediaParams::MediaSession::PLAYING
                                    : vocari::api::params::MediaParams::MediaSession::PAUSED);
    session->set_position_ms(status.position_ms);
  }
  return {ModuleContext::FromMessage("media", params)};
}

std::string MediaActionModule::GetName() { return "media"; }

std::vector<ActionDescriptor> MediaActionModule::GetSupportedActions() {
  std::vector<ActionDescriptor> actions;
  // Each name here needs a matching branch in CreateAction, which otherwise logs a warning and
  // returns null for it.
  for (const char* name : {"media.NEXT", "media.PAUSE", kPlayMedia, "media.PREVIOUS",
                           "media.RESUME", "media.STOP"}) {
    actions.emplace_back(name, 1, "", "", false);
  }
  return actions;
}

std::unique_ptr<Action> MediaActionModule::CreateAction(const std::string& action_name,
                                                        const ActionContext& context) {
  LOG(INFO) << "Received |action_name|: " << action_name;
  MediaManager* manager = media_manager_;
  // The branches only choose a method; the call itself is made by the shared action at the end,
  // when it is executed.
  void (MediaManager::*operation)() = nullptr;
  if (action_name == "media.RESUME") {
    operation = &MediaManager::Resume;
  } else if (action_name == "media.PAUSE") {
    operation = &MediaManager::Pause;
  } else if (action_name == "media.NEXT") {
    operation = &MediaManager::Next;
  } else if (action_name == "media.PREVIOUS") {
    operation = &MediaManager::Previous;
  } else if (action_name == "media.STOP") {
    operation = &MediaManager::StopAndClearPlaylist;
  } else if (action_name == kPlayMedia) {
    return CreatePlayMediaAction(context);
  } else {
    LOG(WARNING) << action_name << " was unable to be handled.";
    return nullptr;
  }
  return std::make_unique<MediaAction>(
      base::BindOnce([](MediaManager* m, void (MediaManager::*op)()) { (m->*op)(); }, manager,
                     operation));
}

std::unique_ptr<Action> MediaActionModule::CreatePlayMediaAction(const ActionContext& context) {
  vocari::api::client_op::PlayMediaArgs args;
  if (!GetActionArgs(context, "play_media_args", &args)) {
    // Unreadable arguments still produce an action, one that carries the error as its status,
    // whereas an unknown name gives null.
    return CreateStatusAction(INVALID_ARGUMENT, "Unable to parse |args| as PlayMediaArgs.");
  }
  MediaPlaylist playlist;
  // Only the first media item is looked at. The size test comes first because reading index 0 of
  // an empty repeated field is not allowed.
  if (args.media_item_size() > 0 && ParsePlayMediaJson(args.media_item(0).playlist_json(), &playlist)) {
    // The provider exists from here on; it dies with the action if that never runs.
    auto provider = std::make_unique<MediaProviderImpl>(http_factory_, std::move(playlist.items),
                                                        playlist.start_index, options_);
    // The callback owns the provider and passes it to the manager when run, which is why it can
    // run only once.
    return std::make_unique<MediaAction>(base::BindOnce(
        [](MediaManagerImpl* manager, std::unique_ptr<MediaProviderImpl> list) {
          manager->Start(std::move(list));
        },
        media_manager_, std::move(provider)));
  }
  // Reached with no media item or with a playlist that gave no items. The arguments are serialized
  // again so that the action keeps its own copy and does not depend on the context after this
  // call.
  return std::make_unique<MediaAction>(base::BindOnce(
      [](MediaManagerImpl* manager, const std::string& bytes) {
        manager->RunPlayMediaArgsFallback(bytes);
      },
      media_manager_, args.SerializeAsString()));
}

}  // namespace media
}  // namespace vocari_client
