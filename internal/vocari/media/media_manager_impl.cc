/*
 * Plays a provider's items one at a time on a private thread. DoStart installs a list and asks it
 * for a source, OnSourceReady turns the source into a running stream, and OnStreamDone reports the
 * end, advances the provider and asks again, until a null source closes the list. Skips do not
 * start streams themselves: they move the provider and stop the stream, whose done report then
 * fetches the next source. The provider is used on the manager's thread alone, while the stream
 * and its item change under the status lock because other threads read them. The entrypoint at the
 * end forwards public calls by posting them.
 */
#include "internal/vocari/media/media_manager_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/sequenced_task_runner_handle.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {
namespace media {

namespace {

// Linux keeps 15 characters of a thread name, so these 22 show up there as "MediaManagerImp".
constexpr char kThreadName[] = "MediaManagerImplThread";

}  // namespace

// The thread is stopped before any member is destroyed, so tasks bound to |this| by
// plain pointer never outlive it.
#define REPOST_IF_ELSEWHERE(name, ...)                                              \
  do {                                                                              \
    if (!RunsOnManagerThread()) {                                                   \
      task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name),               \
                              base::BindOnce(__VA_ARGS__));                         \
      return;                                                                       \
    }                                                                               \
  } while (0)

MediaManagerImpl::MediaManagerImpl(vocari::AudioOutputProvider* audio_provider,
                                   net::HttpConnectionFactory* http_factory,
                                   const base::Clock* clock)
    : thread_(kThreadName),
      stream_factory_(std::make_unique<MediaStreamFactory>(audio_provider, http_factory)),
      listeners_(base::MakeRefCounted<base::ObserverListThreadSafe<Listener>>()),
      clock_(clock ? clock : base::DefaultClock::GetInstance()) {
  // Started in the body, when the members already exist, because tasks may use them as soon as the
  // thread runs. A failed start is fatal.
  CHECK(thread_.Start());
}

// Called from another thread, the clearing only queues itself; Stop then runs what is queued and
// joins the thread. Listeners therefore still get a last IDLE, and the order of the two calls must
// stay.
MediaManagerImpl::~MediaManagerImpl() {
  StopAndClearPlaylist();
  thread_.Stop();
}

bool MediaManagerImpl::RunsOnManagerThread() const {
  return task_runner()->RunsTasksInCurrentSequence();
}

int64_t MediaManagerImpl::ToUnixMs(base::Time time) const { return time.ToUnixMillis(); }

// --- Status and reporting ------------------------------------------------------------------

vocari::MediaStatus MediaManagerImpl::GetMediaStatus() {
  // Held for the whole read: the manager's thread takes stream_ out under this lock before
  // destroying it, so the stream cannot vanish between the getters below.
  std::lock_guard<std::mutex> hold(status_lock_);
  // An external status hides the stream's own until DoStart drops it.
  if (external_status_) return *external_status_;
  vocari::MediaStatus status;
  if (stream_) {
    status.state = stream_->IsPlaying() ? vocari::PLAYING : vocari::PAUSED;
    status.metadata = current_item_.metadata;
    // Fills only the returned copy; current_item_ keeps its 0. An item without a duration, for
    // example, shows the 2000 ms its stream reports.
    if (status.metadata.duration_ms == 0) status.metadata.duration_ms = stream_->GetDurationMs();
    status.track_type = track_type_;
    status.position_ms = stream_->GetPositionMs();
    return status;
  }
  status.state = vocari::IDLE;
  status.track_type = vocari::MEDIA_TRACK_NONE;
  return status;
}

void MediaManagerImpl::SetStateAndNotify(PlaybackState state) {
  // The snapshot can say only PLAYING, PAUSED or IDLE for the manager's own playback, so the
  // caller's state replaces it; this is how NEW_TRACK and ERROR get out. The lock is free again
  // before the provider and the listeners are called.
  vocari::MediaStatus status = GetMediaStatus();
  status.state = state;
  if (provider_) provider_->OnPlaybackStateChanged(status);
  listeners_->Notify(FROM_HERE_WITH_EXPLICIT_FUNCTION("NotifyPlaybackStateListeners"),
                     &Listener::OnPlaybackStateChanged, status);
}

void MediaManagerImpl::AddListener(Listener* listener) {
  // Told before it is added, on the calling thread, so a new listener begins with the current
  // status instead of waiting for the next change.
  listener->OnPlaybackStateChanged(GetMediaStatus());
  // A thread without a sequence cannot be told later; the list needs its runner.
  if (base::SequencedTaskRunnerHandle::IsSet()) listeners_->AddObserver(listener);
}

// --- Lists and streams ---------------------------------------------------------------------

void MediaManagerImpl::Start(std::unique_ptr<MediaProvider> provider) {
  if (!RunsOnManagerThread()) {
    // Ownership of the provider moves into the task. Tasks run in posting order, so a
    // StopAndClearPlaylist queued earlier finishes before this list is installed.
    task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("Start"),
                            base::BindOnce(&MediaManagerImpl::DoStart, base::Unretained(this),
                                           std::move(provider)));
    return;
  }
  DoStart(std::move(provider));
}

void MediaManagerImpl::DoStart(std::unique_ptr<MediaProvider> provider) {
  // A null provider is allowed: the old list goes, and a running stream is still stopped below.
  RetireProvider();
  provider_ = std::move(provider);
  // Tokens may have arrived before there was a list; the provider gets them before its first
  // source request.
  if (provider_) provider_->SetAuthTokens(auth_tokens_);
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    external_status_.reset();
  }
  // The new provider is not told the previous list's status: it describes another
  // list's stream.
  PlayCurrentSource(/*ask_if_idle=*/true);
}

void MediaManagerImpl::PlayCurrentSource(bool ask_if_idle) {
  // Without a stream, Next and Previous pass false and ask nothing: the provider may still owe an
  // answer to an earlier request, and only one may be outstanding. DoStart passes true because a
  // fresh provider has not been asked yet.
  if (stream_) {
    // Its done report asks the provider for the source that plays next.
    stream_->Stop();
    return;
  }
  if (ask_if_idle) AskForSource();
}

void MediaManagerImpl::AskForSource() {
  if (!provider_) return;
  // Either callback may run before this call returns and may take provider_ out, so nothing after
  // it may use the provider.
  provider_->GetCurrentSource(
      base::BindOnce(&MediaManagerImpl::OnSourceReady, base::Unretained(this)),
      base::BindOnce(&MediaManagerImpl::OnProviderError, base::Unretained(this)));
}

void MediaManagerImpl::OnSourceReady(std::unique_ptr<MediaSource> source,
                                     const QueueItem& item) {
  if (!source) {
    // The list has ended.
    RetireProvider();
    // Comes after the provider was taken out, so listeners hear this IDLE and the provider does
    // not.
    SetStateAndNotify(vocari::IDLE);
    return;
  }
  // Must come before start_time_ is replaced below, since the provider is given the previous
  // item's start.
  if (provider_) provider_->OnNewTrack(item, ToUnixMs(start_time_));
  std::unique_ptr<MediaStream> old_stream;
  MediaStream* stream = nullptr;
  uint64_t serial = 0;
  {
    // Stream, item, track type and start time change in one hold of the lock, so a reader cannot
    // see the new stream with the old title. The old stream is only moved out here and is stopped
    // after the lock is released.
    std::lock_guard<std::mutex> hold(status_lock_);
    old_stream = std::move(stream_);
    stream_ = stream_factory_->CreateStream(source->http_factory);
    stream = stream_.get();
    // The first stream gets 1. The number travels with the done callback, so OnStreamDone can tell
    // a late report from a current one.
    serial = ++stream_serial_;
    current_item_ = item;
    track_type_ = source->GetInfo().track_type;
    start_time_ = clock_->Now();
  }
  if (old_stream) {
    // Only when a source arrives while a stream still plays; that stream's report is
    // no longer current.
    old_stream->Stop();
    old_stream.reset();
  }
  // Sent after the swap, so the status already carries the new item's metadata.
  SetStateAndNotify(vocari::NEW_TRACK);
  // The done callback is bound to this thread's task runner and so runs as a task of its own.
  // OnStreamDone destroys the stream, which must not happen inside one of the stream's own calls.
  stream->Start(std::move(source),
                base::BindOnce(&MediaManagerImpl::SetStateAndNotify, base::Unretained(this),
                               vocari::PLAYING),
                BindToCurrentTaskRunner(base::BindOnce(&MediaManagerImpl::OnStreamDone,
                                                       base::Unretained(this), serial)));
}

void MediaManagerImpl::OnStreamDone(uint64_t serial, int result) {
  // stream_ is null after a clear, but once a new list plays only the serial tells the streams
  // apart: report 1 arriving when stream_serial_ is 2 is dropped. Acting on it would end the new
  // track and ask for a source twice.
  if (!stream_ || serial != stream_serial_) {
    // A stream that StopAndClearPlaylist (or a newer source) already replaced.
    VLOG(1) << "Dropping the done report of an earlier stream (" << result << ")";
    return;
  }
  if (provider_) {
    // Reported while stream_ is still in place, because the played position is read from it. Both
    // a stop and an error count as not completed.
    provider_->ReportTrackEnd(current_item_, ToUnixMs(start_time_), stream_->GetPositionMs(),
                              result == MediaStream::kCompleted);
  }
  std::unique_ptr<MediaStream> done_stream;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    done_stream = std::move(stream_);
  }
  // Destroyed outside the lock and before AskForSource can lead to the next stream.
  done_stream.reset();
  if (!provider_) return;
  // A stopped stream was ended by a skip that has already moved the provider, or by a new list
  // that has not begun. Advancing here too would lose an item: in a list a, b, skipping from a
  // would pass over b.
  if (result != MediaStream::kStopped) {
    if (result == MediaStream::kError) {
      LOG(WARNING) << "A stream error occurred.";
      SetStateAndNotify(vocari::ERROR);
    }
    provider_->Next(/*from_skip=*/false);
  }
  AskForSource();
}

void MediaManagerImpl::OnProviderError() {
  // Reported before the provider is taken out, so the provider hears its own ERROR, unlike the
  // IDLE at a list's end.
  SetStateAndNotify(vocari::ERROR);
  LOG(WARNING) << "A provider error occurred.";
  RetireProvider();
}

void MediaManagerImpl::RetireProvider() {
  if (!provider_) return;
  // The caller may be running inside the provider: an empty list answers from GetCurrentSource,
  // which leads to OnSourceReady and then here. Deleting at once would destroy an object whose
  // method is still on the stack.
  task_runner()->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("RetireProvider"),
                            std::move(provider_));
}

// --- Transport -----------------------------------------------------------------------------

void MediaManagerImpl::Next() {
  REPOST_IF_ELSEWHERE("Next", &MediaManagerImpl::Next, base::Unretained(this));
  if (!provider_) {
    LOG(WARNING) << "Next" << ": Ignoring; no queue exists.";
    return;
  }
  // The provider moves first; if it refuses, the current stream plays on untouched.
  if (!provider_->Next(/*from_skip=*/true)) {
    LOG(WARNING) << "Next is not allowed.";
    return;
  }
  // The next stream starts playing by itself, so the end of a speech turn must not resume on
  // behalf of the skipped one.
  was_playing_ = false;
  PlayCurrentSource(/*ask_if_idle=*/false);
}

void MediaManagerImpl::Previous() {
  REPOST_IF_ELSEWHERE("Previous", &MediaManagerImpl::Previous, base::Unretained(this));
  if (!provider_) {
    LOG(WARNING) << "Previous" << ": Ignoring; no queue exists.";
    return;
  }
  // Same order as in Next: a refusal leaves both the stream and was_playing_ as they were.
  if (!provider_->Previous()) {
    LOG(WARNING) << "Previous is not allowed.";
    return;
  }
  was_playing_ = false;
  PlayCurrentSource(/*ask_if_idle=*/false);
}

void MediaManagerImpl::Resume() {
  REPOST_IF_ELSEWHERE("Resume", &MediaManagerImpl::Resume, base::Unretained(this));
  if (!stream_) return;
  stream_->Resume();
  // Sent without checking the earlier state, so resuming a playing stream reports PLAYING again.
  SetStateAndNotify(vocari::PLAYING);
}

void MediaManagerImpl::Pause() {
  REPOST_IF_ELSEWHERE("Pause", &MediaManagerImpl::Pause, base::Unretained(this));
  // A pause by the user outlasts a speech turn: with the flag cleared, OnSpeechTurnEnded leaves
  // the stream paused. OnSpeechTurnStarted calls PauseInternal directly because it must keep the
  // flag.
  was_playing_ = false;
  PauseInternal();
}

void MediaManagerImpl::PauseInternal() {
  if (!stream_) return;
  stream_->Pause();
  SetStateAndNotify(vocari::PAUSED);
}

void MediaManagerImpl::PlayPause() {
  REPOST_IF_ELSEWHERE("PlayPause", &MediaManagerImpl::PlayPause, base::Unretained(this));
  if (!stream_) return;
  if (stream_->IsPlaying()) {
    PauseInternal();
  } else {
    // Already on the manager's thread, so Resume acts at once instead of posting.
    Resume();
  }
}

void MediaManagerImpl::StopAndClearPlaylist() {
  REPOST_IF_ELSEWHERE("StopAndClearPlaylist", &MediaManagerImpl::StopAndClearPlaylist,
                      base::Unretained(this));
  // Taken out before the stream stops, so the provider gets neither a track end nor the final
  // IDLE.
  RetireProvider();
  if (stream_) {
    // The done report of this stop comes in a later task, and OnStreamDone drops it because
    // stream_ is then null or has a newer serial.
    stream_->Stop();
    // Declared outside the locked block, so the stream is destroyed only after the lock is
    // released.
    std::unique_ptr<MediaStream> stopped;
    {
      std::lock_guard<std::mutex> hold(status_lock_);
      stopped = std::move(stream_);
    }
  }
  // Sent even when nothing was playing.
  SetStateAndNotify(vocari::IDLE);
}

void MediaManagerImpl::SetExternalPlaybackState(const vocari::MediaStatus& status) {
  // The status is copied into the posted task, so the caller's object need not outlive the call.
  REPOST_IF_ELSEWHERE("SetExternalPlaybackState", &MediaManagerImpl::SetExternalPlaybackState,
                      base::Unretained(this), status);
  // Runs directly on this thread, so listeners get an IDLE before the external status.
  StopAndClearPlaylist();
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    external_status_ = std::make_unique<vocari::MediaStatus>(status);
    external_status_->track_type = vocari::MEDIA_TRACK_CONTENT;
  }
  // Bypasses SetStateAndNotify, since the state is the host's own and there is no provider left to
  // tell. GetMediaStatus takes the lock itself, so this has to follow the locked block.
  listeners_->Notify(FROM_HERE_WITH_EXPLICIT_FUNCTION("SetExternalPlaybackState"),
                     &Listener::OnPlaybackStateChanged, GetMediaStatus());
}

// --- Speech turns, tokens, fallback ----------------------------------------------------------

void MediaManagerImpl::OnSpeechTurnStarted() {
  REPOST_IF_ELSEWHERE("OnSpeechTurnStarted", &MediaManagerImpl::OnSpeechTurnStarted,
                      base::Unretained(this));
  // Read before the pause below, which would otherwise make it false. A stream that was already
  // paused gives false and stays paused when the turn ends.
  was_playing_ = stream_ && stream_->IsPlaying();
  PauseInternal();
}

void MediaManagerImpl::OnSpeechTurnEnded() {
  REPOST_IF_ELSEWHERE("OnSpeechTurnEnded", &MediaManagerImpl::OnSpeechTurnEnded,
                      base::Unretained(this));
  if (was_playing_) Resume();
}

void MediaManagerImpl::OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  REPOST_IF_ELSEWHERE("OnNewAuthTokens", &MediaManagerImpl::OnNewAuthTokens,
                      base::Unretained(this), tokens);
  // Kept for lists installed later, which receive them in DoStart.
  auth_tokens_ = tokens;
  if (provider_) provider_->SetAuthTokens(auth_tokens_);
}

void MediaManagerImpl::SetPlayMediaArgsFallback(PlayMediaArgsFallback fallback) {
  CHECK(fallback) << "play_media_args_fallback";
  std::lock_guard<std::mutex> hold(status_lock_);
  // Checked and set under one hold of the lock; a second fallback ends the process.
  CHECK(!play_media_args_fallback_);
  play_media_args_fallback_ = std::move(fallback);
}

void MediaManagerImpl::RunPlayMediaArgsFallback(const std::string& bytes) {
  PlayMediaArgsFallback fallback;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    fallback = play_media_args_fallback_;
  }
  // Host code runs outside the lock: it may read the status.
  if (fallback) fallback.Run(bytes);
}

#undef REPOST_IF_ELSEWHERE

// --- Entrypoint ----------------------------------------------------------------------------

MediaManagerEntrypoint::MediaManagerEntrypoint(vocari::AudioOutputProvider* audio_provider,
                                               net::HttpConnectionFactory* http_factory,
                                               const base::Clock* clock)
    : media_manager_(std::make_unique<MediaManagerImpl>(audio_provider, http_factory, clock)) {}

// Destroying the implementation joins its thread, so this must not run on that thread.
MediaManagerEntrypoint::~MediaManagerEntrypoint() { media_manager_.reset(); }

MediaManagerImpl* MediaManagerEntrypoint::GetMediaManager() {
  CHECK(media_manager_);
  return media_manager_.get();
}

// Posts even when the caller is already on the manager's thread, so a call made through the
// entrypoint takes effect after it returns.
#define POST_TO_IMPL(name, ...)                                                      \
  GetMediaManager()->task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name),  \
                                             base::BindOnce(__VA_ARGS__))

void MediaManagerEntrypoint::AddListener(Listener* listener) {
  // The listener is registered on the manager's thread, so its first status and later ones are
  // delivered there, not on the caller's thread. It must stay alive for as long as the manager may
  // notify it.
  POST_TO_IMPL("AddListener", &MediaManagerImpl::AddListener,
               base::Unretained(media_manager_.get()), base::Unretained(listener));
}
void MediaManagerEntrypoint::Next() {
  POST_TO_IMPL("Next", &MediaManagerImpl::Next, base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::Previous() {
  POST_TO_IMPL("Previous", &MediaManagerImpl::Previous, base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::Resume() {
  POST_TO_IMPL("Resume", &MediaManagerImpl::Resume, base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::Pause() {
  POST_TO_IMPL("Pause", &MediaManagerImpl::Pause, base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::PlayPause() {
  POST_TO_IMPL("PlayPause", &MediaManagerImpl::PlayPause,
               base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::StopAndClearPlaylist() {
  POST_TO_IMPL("StopAndClearPlaylist", &MediaManagerImpl::StopAndClearPlaylist,
               base::Unretained(media_manager_.get()));
}
void MediaManagerEntrypoint::SetExternalPlaybackState(const vocari::MediaStatus& status) {
  // The task holds its own copy of the status.
  POST_TO_IMPL("SetExternalPlaybackState", &MediaManagerImpl::SetExternalPlaybackState,
               base::Unretained(media_manager_.get()), status);
}

#undef POST_TO_IMPL

}  // namespace media
}  // namespace vocari_client
