/*
 * Turns the manager's calls and the play queue's replies into sources, handed out one at a time.
 * Next and Previous shift the held items locally where they can, then ask for a window; its reply
 * runs from GetItemWindowResponse through ParseItemWindow, which replaces the items, to
 * TryPlayingPending. The reply to a track report ends in TryPlayingPending as well, so a source
 * goes out when the later of the two conditions is met. GetCurrentSource only stores its
 * callbacks: the hand-out happens on a following window or report reply, not inside that call.
 */
#include "internal/vocari/media/tunewell/tunewell_media_provider.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "internal/vocari/media/tunewell/tunewell_media_source.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {
namespace media {
namespace {

constexpr char kRedacted[] = "[Redacted PII]";
// Counted from the arrival of one poll's reply to the sending of the next, so a slow reply
// stretches the period.
constexpr base::TimeDelta kPollInterval = base::Seconds(60);

const char* BoolText(bool value) { return value ? "true" : "false"; }
const char* CapitalBoolText(bool value) { return value ? "True" : "False"; }

// Only these two statuses end the queue. With anything else, such as a 500, the poll is scheduled
// again, a window body goes to the parser and a report counts as answered.
bool IsQueueGone(const vocari::HttpResponse& response) {
  return response.http_status == 403 || response.http_status == 404;
}

// The title (personal data) and whether the item may be skipped; "Nil" for none.
std::string Summary(const QueueItem* item) {
  if (!item) return "Nil";
  return (vocari::IsPiiLoggingEnabled() ? item->metadata.title : std::string(kRedacted)) + ": " +
         BoolText(item->can_skip);
}

// The report stores its times as 32-bit JSON integers. A start of 0, for instance, makes the
// elapsed time the whole Unix time, over a trillion ms, which is sent as 2147483647 instead of
// wrapping round.
int64_t ClampToInt32(int64_t value) {
  return std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
}

}  // namespace

std::unique_ptr<QueueItem> ParseTunewellItem(const base::Value::ListStorage& items,
                                             int64_t index) {
  // Callers ask for the neighbours of the current item without checking, so -1 and size() are
  // ordinary inputs and mean "no item there". The test must precede the cast to size_t.
  if (index < 0 || index >= static_cast<int64_t>(items.size())) return nullptr;
  const base::Value& element = items[static_cast<size_t>(index)];
  const std::string* item_id = element.FindStringKey("itemId");
  const std::string* track_url = element.FindStringKey("trackUrl");
  // Only the id and the track URL are required. The optional fields below keep their defaults when
  // they are missing or have the wrong type, and do not cost the item.
  if (!item_id || item_id->empty() || !track_url) return nullptr;
  auto item = std::make_unique<QueueItem>();
  item->item_id = *item_id;
  StreamInfo stream;
  stream.track_type = vocari::MEDIA_TRACK_CONTENT;
  stream.url = *track_url;
  // Each parsed item gets exactly one stream. TryPlayingPending relies on this to tell it from the
  // item made of the queue id alone, which has none.
  item->streams.push_back(stream);
  if (const std::string* title = element.FindStringKey("trackTitle")) {
    item->metadata.title = *title;
  }
  if (const std::string* artist = element.FindStringKey("trackArtist")) {
    item->metadata.artist = *artist;
  }
  if (const std::string* art = element.FindStringKey("albumArtUrl")) {
    item->metadata.album_art = *art;
  }
  if (const std::string* album = element.FindStringKey("albumTitle")) {
    item->metadata.album = *album;
  }
  if (const std::string* duration = element.FindStringKey("durationMillis")) {
    // 2147483647 also stands for overflow: only 1 .. 2147483646 are taken.
    int value = 0;
    // The return value counts as well as the range: "99999999999" overflows and " 7" has a leading
    // space, and both are refused, leaving the default duration.
    if (base::StringToInt(*duration, &value) && value > 0 &&
        value < std::numeric_limits<int32_t>::max()) {
      item->metadata.duration_ms = value;
    }
  }
  if (std::optional<bool> can_skip = element.FindBoolKey("canSkip")) item->can_skip = *can_skip;
  return item;
}

TunewellMediaProvider::TunewellMediaProvider(
    net::HttpConnectionFactory* http_factory,
    base::scoped_refptr<base::SequencedTaskRunner> task_runner, const std::string& item_id,
    const std::string& token, const MediaServiceOptions& options, const base::Clock* clock)
    : task_runner_(std::move(task_runner)),
      connection_factory_(std::make_shared<TunewellHttpConnectionFactory>(http_factory, token)),
      options_(options),
      clock_(clock ? clock : base::DefaultClock::GetInstance()) {
  // The member is checked, not the parameter, which has already been moved from.
  CHECK(task_runner_) << "task_runner_";
  CHECK(!item_id.empty()) << "!item_id.empty()";
  CHECK(!token.empty()) << "!token.empty()";
  // Because this is posted, the manager can call in before there is a current item: a track report
  // made right after construction leaves ahead of the first poll.
  task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("TunewellMediaProvider"),
                         base::BindOnce(&TunewellMediaProvider::InitializeOnThread,
                                        weak_factory_.GetWeakPtr(), item_id));
}

TunewellMediaProvider::~TunewellMediaProvider() = default;

std::string TunewellMediaProvider::ApiUrl(const std::string& path_template,
                                          const std::vector<std::string>& values) {
  // Values are percent-encoded: an id holding "&", "#" or a space must not change
  // the request. Ids of unreserved characters come out unchanged.
  std::vector<std::string> subst = {base::EscapeUnreserved(options_.music_queue_api_key)};
  // The key is $1, so the first value becomes $2. An id "a&b c" goes out as "a%26b%20c".
  for (const std::string& value : values) subst.push_back(base::EscapeUnreserved(value));
  return options_.music_queue_base_url + base::ReplaceStringPlaceholders(path_template, subst);
}

// The queue's own connection factory adds the authorization, and this is the one place that sets
// it. New kinds of request must go through here as well.
void TunewellMediaProvider::Send(vocari::HttpRequest request, vocari::HttpResponseCallback reply) {
  request.factory = connection_factory_.get();
  vocari::SendHttpRequest(request, std::move(reply));
}

void TunewellMediaProvider::InitializeOnThread(const std::string& item_id) {
  PollForVersion();
  // The item must exist before GetItemWindow, which gives up without one. It carries only the id,
  // used to find the entry in the first reply.
  current_item_ = std::make_unique<QueueItem>();
  current_item_->item_id = item_id;
  GetItemWindow("InitializeOnThread", false, false, false);
}

void TunewellMediaProvider::PollForVersion() {
  vocari::HttpRequest request;
  request.url = ApiUrl("/version?key=$1&updateToken=false", {});
  Send(request, base::BindOnce(&TunewellMediaProvider::PollForVersionResponse,
                               weak_factory_.GetWeakPtr()));
}

void TunewellMediaProvider::PollForVersionResponse(vocari::HttpResponse response) {
  // The next poll is scheduled only at the end of this method, so returning here stops polling for
  // good.
  if (IsQueueGone(response)) {
    RunPendingError();
    return;
  }
  // The body is not read: the poll exists for the refreshed authorization headers.
  task_runner_->PostDelayedTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("PollForVersionResponse"),
      base::BindOnce(&TunewellMediaProvider::PollForVersion, weak_factory_.GetWeakPtr()),
      kPollInterval);
}

// |is_from_skip| means that the reply releases skipping_; Next passes true for a natural end too.
// |use_next_as_base| affects only how the reply is read, while |is_explicit| only goes into the
// URL.
void TunewellMediaProvider::GetItemWindow(const std::string& reason, bool is_from_skip,
                                          bool use_next_as_base, bool is_explicit) {
  LOG(INFO) << "GetItemWindow" << "(is_from_skip: " << BoolText(is_from_skip)
            << ", use_next_as_base: " << BoolText(use_next_as_base) << ", "
            << BoolText(is_explicit) << ") from '" << reason << "'";
  if (!current_item_) {
    LOG(WARNING) << "Missing current cloud queue item when getting item window.";
    return;
  }
  // The number is bound into the reply, so only the latest request counts: if Next sends request 2
  // while 1 is outstanding, the reply to 1 is dropped. It is raised after the early return, so a
  // call that sends nothing does not invalidate a request under way.
  ++request_id_;
  vocari::HttpRequest request;
  request.url = ApiUrl(
      "/itemWindow?key=$1&itemId=$2&isExplicit=$3&previousWindowSize=1&upcomingWindowSize=1",
      {current_item_->item_id, BoolText(is_explicit)});
  Send(request, base::BindOnce(&TunewellMediaProvider::GetItemWindowResponse,
                               weak_factory_.GetWeakPtr(), reason, is_from_skip,
                               use_next_as_base, request_id_));
}

void TunewellMediaProvider::GetItemWindowResponse(const std::string& reason, bool is_from_skip,
                                                  bool use_next_as_base, int64_t request_id,
                                                  vocari::HttpResponse response) {
  // This comes before the status check, so an outdated 403 cannot fail the queue.
  if (request_id != request_id_) {
    LOG(WARNING) << "Aborting outdated request!";
    return;
  }
  if (IsQueueGone(response)) {
    RunPendingError();
    return;
  }
  // Released before parsing, so that an unreadable reply does not block later skips.
  if (is_from_skip) skipping_ = false;
  if (ParseItemWindow(response.body, use_next_as_base)) TryPlayingPending("GetItemWindowResponse");
}

bool TunewellMediaProvider::ParseItemWindow(const std::string& body, bool use_next_as_base) {
  base::JSONReader::ValueWithError parsed = base::JSONReader::ReadAndReturnValueWithError(body);
  if (!parsed.value || !parsed.value->is_dict()) {
    LOG(WARNING) << "Failed to parse ItemWindow JSON:"
                 << (vocari::IsPiiLoggingEnabled() ? "\n" + body : std::string(kRedacted))
                 << "\nError Msg: "
                 << (parsed.value ? std::string("not a JSON object") : parsed.error_message);
    return false;
  }
  const base::Value* items_value = parsed.value->FindListKey("items");
  if (!items_value) {
    LOG(WARNING) << "Failed to find 'items' as list.";
    return false;
  }
  const base::Value::ListStorage& items = items_value->GetList();

  // Without a current item the first entry is the base. Otherwise the first entry with the same id
  // is; entries without a string "itemId" are passed over.
  int64_t index = 0;
  if (current_item_) {
    index = -1;
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string* id = items[i].FindStringKey("itemId");
      if (id && *id == current_item_->item_id) {
        index = static_cast<int64_t>(i);
        break;
      }
    }
    if (index < 0) {
      LOG(WARNING) << "Failed to find item: " << current_item_->item_id;
      return false;
    }
  }

  // The exits above leave the held items untouched; from here on they change. With "a" current and
  // a window of a, b, c, the index is 0: read plainly, "a" stays current and "b" is next, while
  // with |use_next_as_base| the base is 1, giving a, b, c as previous, current and next.
  const int64_t base = use_next_as_base ? index + 1 : index;
  std::unique_ptr<QueueItem> new_current = ParseTunewellItem(items, base);
  previous_item_ = ParseTunewellItem(items, base - 1);
  next_item_ = ParseTunewellItem(items, base + 1);
  LOG(INFO) << "ItemWindow: [" << Summary(previous_item_.get()) << ", "
            << Summary(new_current.get()) << ", " << Summary(next_item_.get()) << "]";

  const std::optional<bool> report_skips = parsed.value->FindBoolKey("reportSkips");
  // Set afresh by each window that gets this far, so a missing key clears an earlier true. It
  // makes Previous refuse.
  is_fernhollow_ = report_skips.value_or(false);

  if (use_next_as_base && !new_current) {
    LOG(WARNING) << "Server did not provide a next track but |use_next_as_base| = True";
    return false;
  }
  // This only logs, and must run before current_item_ is replaced. A plain window finds the
  // current item by its id, so the ids can differ only with |use_next_as_base|.
  if (current_item_ && new_current && new_current->item_id != current_item_->item_id) {
    LOG(INFO) << "Report status skipped: " << BoolText(use_next_as_base)
              << " item: " << Summary(current_item_.get());
  }
  // Posted, not called: GetItemWindow puts the id of current_item_ into the URL, and that item is
  // replaced only below.
  if (use_next_as_base) {
    // Re-centre the window on the new current item.
    task_runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("ParseItemWindow"),
                           base::BindOnce(&TunewellMediaProvider::GetItemWindow,
                                          weak_factory_.GetWeakPtr(),
                                          std::string("ParseItemWindow"), false, false, false));
  }
  current_item_ = std::move(new_current);
  return true;
}

void TunewellMediaProvider::TryPlayingPending(const std::string& reason) {
  // Keeps a later window around the same track from handing it out again. Previous clears the
  // remembered id to make the same track count as new.
  const bool item_updated = current_item_ && current_item_->item_id != last_played_item_id_;
  LOG(INFO) << "TryPlayingPending" << "(pending_on_source: " << BoolText(!pending_on_source_.is_null())
            << " is_reported: " << BoolText(is_reported_)
            << " has_current: " << BoolText(current_item_ != nullptr)
            << " item_updated: " << BoolText(item_updated) << ")" << " from '" << reason << "'";
  // The first current item holds only the queue id and no stream: it waits for the
  // first window, also when a track report is answered before it.
  if (pending_on_source_.is_null() || !is_reported_ || !item_updated ||
      current_item_->streams.empty()) {
    return;
  }
  last_played_item_id_ = current_item_->item_id;
  // Holds back the next source until OnTrackEndResponse sets it again. Both fields are written
  // before the callback runs, so a call made from within it finds them up to date.
  is_reported_ = false;
  auto source = std::make_unique<TunewellMediaSource>(
      connection_factory_, current_item_->streams.front(), options_.music_queue_api_key);
  // Only the source callback is used up. pending_on_error_ stays, so a 403 during playback still
  // reaches the manager.
  std::move(pending_on_source_).Run(std::move(source), *current_item_);
}

void TunewellMediaProvider::GetCurrentSource(SourceCallback on_source,
                                             base::OnceClosure on_error) {
  CHECK(pending_on_source_.is_null()) << "!pending_on_source_";
  pending_on_source_ = std::move(on_source);
  pending_on_error_ = std::move(on_error);
}

bool TunewellMediaProvider::Next(bool from_skip) {
  if (skipping_) {
    LOG(INFO) << "Ignoring next;" << " skipping: " << BoolText(skipping_);
    return false;
  }
  // The limit binds only a user's skip; a track that ends by itself moves on regardless.
  if (from_skip && (!current_item_ || !current_item_->can_skip)) {
    LOG(INFO) << "Ignoring skip, currently at the skip limit.";
    return false;
  }
  skipping_ = true;
  // The neighbour is already known, so it becomes current at once and can be handed out as soon as
  // the old track's report is answered, even before the new window arrives.
  if (next_item_) {
    previous_item_ = std::move(current_item_);
    current_item_ = std::move(next_item_);
    // The suffix lasts only until the window's reply, which replaces the item with a freshly
    // parsed one.
    if (from_skip && !current_item_->streams.empty()) current_item_->streams.front().url += "&pt=e";
    GetItemWindow("Next", true, false, from_skip);
  } else {
    // The service's reply is read with the item after the current one as current.
    GetItemWindow("Next", true, true, from_skip);
  }
  return true;
}

bool TunewellMediaProvider::Previous() {
  if (skipping_) {
    LOG(INFO) << "Ignoring previous;" << " skipping: " << BoolText(skipping_);
    return false;
  }
  if (!current_item_ || !current_item_->can_skip || is_fernhollow_) {
    LOG(INFO) << "Ignoring previous; can_skip: "
              << CapitalBoolText(current_item_ && current_item_->can_skip)
              << " is_fernhollow: " << CapitalBoolText(is_fernhollow_);
    return false;
  }
  if (!previous_item_) {
    LOG(INFO) << "No previous item, restarting song.";
    // No request is sent and skipping_ stays false. The unchanged current item now counts as
    // updated and is handed out again once its report is answered and a source is asked for.
    last_played_item_id_.clear();
    return true;
  }
  skipping_ = true;
  next_item_ = std::move(current_item_);
  current_item_ = std::move(previous_item_);
  if (!current_item_->streams.empty()) current_item_->streams.front().url += "&pt=e";
  GetItemWindow("Previous", true, false, true);
  return true;
}

// The queue's authorization comes from the constructor's value and from replies, so tokens given
// here have no effect.
void TunewellMediaProvider::SetAuthTokens(const std::vector<vocari::AuthToken>& tokens) {}

void TunewellMediaProvider::OnNewTrack(const QueueItem& item, int64_t start_ms) {}

void TunewellMediaProvider::OnPlaybackStateChanged(const vocari::MediaStatus& status) {}

void TunewellMediaProvider::ReportTrackEnd(const QueueItem& item, int64_t start_ms,
                                           int64_t played_ms, bool completed) {
  base::Value report(base::Value::Type::DICTIONARY);
  report.SetStringKey("itemId", item.item_id);
  report.SetStringKey("trackUrl", item.streams.empty() ? std::string() : item.streams.front().url);
  report.SetIntKey("durationPlayedMillis", ClampToInt32(played_ms));
  // Wall-clock time since the start, pauses included, whereas |played_ms| is the caller's figure:
  // a track started 8000 ms ago may report 7500 played.
  report.SetIntKey("timeSincePlaybackMillis",
                   ClampToInt32(clock_->Now().ToUnixMillis() - start_ms));
  report.SetBoolKey("skipped", !completed);
  base::Value list(base::Value::Type::LIST);
  list.Append(std::move(report));
  base::Value body(base::Value::Type::DICTIONARY);
  body.SetKey("items", std::move(list));

  vocari::HttpRequest request;
  request.url = ApiUrl("/timePlayed?key=$1", {});
  request.method = net::HttpConnection::POST;
  request.content_type = "application/json";
  request.body = base::JSONWriter::Write(body);
  Send(request, base::BindOnce(&TunewellMediaProvider::OnTrackEndResponse,
                               weak_factory_.GetWeakPtr(), item));
}

void TunewellMediaProvider::OnTrackEndResponse(const QueueItem& item,
                                               vocari::HttpResponse response) {
  if (IsQueueGone(response)) {
    RunPendingError();
    return;
  }
  // Other failures count as reported: nothing is retried.
  LOG(INFO) << "Reported track: " << Summary(&item);
  // Must be set before the call below, which tests it.
  is_reported_ = true;
  TryPlayingPending("OnTrackEndResponse");
}

void TunewellMediaProvider::RunPendingError() {
  // Running the callback empties it, so several 403 replies notify the manager once. Callers
  // return straight after this without touching a member; keep it so, as the callback may lead to
  // the provider's destruction.
  if (pending_on_error_.is_null()) return;
  std::move(pending_on_error_).Run();
}

}  // namespace media
}  // namespace vocari_client
