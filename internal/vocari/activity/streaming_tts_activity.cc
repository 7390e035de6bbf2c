/*
 * Fetches synthesized speech for one request and plays it once the activity is in the foreground.
 * Start() sends the request; the client's callbacks then fill |result_| with the answer or a
 * stored error response and ask for the foreground, where BecomeForeground() starts the player.
 * Playback completion, an empty result and a stop with nothing playing meet in Finish(), which
 * answers the callbacks and reports done.
 */
#include "internal/vocari/activity/streaming_tts_activity.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "internal/vocari/action/tts/tts_player.h"
#include "internal/vocari/audio_output/audio_output_manager.h"
#include "internal/vocari/audio_output/output_stream_types.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/resources/resource_manager.h"
#include "speech/audio/base/audio_buffer.h"

namespace vocari_client {

namespace {

constexpr char kDefaultLanguage[] = "en-US";

}  // namespace

StreamingTtsActivity::StreamingTtsActivity(const InternalConfig& config,
                                           const vocari::SonderClientConfig& client_config,
                                           const speech::sonder::TtsServiceRequest& tts_request,
                                           vocari::TransportFactory* transport_factory,
                                           AudioOutputManager* audio_output_manager,
                                           monitoring::MetricsManager* metrics_manager,
                                           ResourceManager* resource_manager,
                                           base::OnceCallback<void(bool)> done)
    : Activity(kName),
      client_config_(client_config),
      tts_request_(tts_request),
      transport_factory_(transport_factory),
      tts_player_(std::make_unique<TtsPlayer>(audio_output_manager, metrics_manager)),
      audio_output_manager_(audio_output_manager),
      resource_manager_(resource_manager),
      done_(std::move(done)) {
  // Replaces any encoding the caller chose.
  tts_request_.set_audio_encoding(speech::sonder::TTS_AUDIO_OPUS_IN_OGG);
  tts_request_.set_flag_18(true);
  if (tts_request_.text_4().empty())
    tts_request_.set_flag_19(true);
  // The request's own language wins, then the configured locale, then "en-US".
  if (tts_request_.language_code().empty())
    tts_request_.set_language_code(config.locale.empty() ? kDefaultLanguage : config.locale);
}

StreamingTtsActivity::~StreamingTtsActivity() {
  // The caller waits for an answer in every case.
  if (done_)
    std::move(done_).Run(false);
}

void StreamingTtsActivity::Start() {
  LOG(INFO) << "Starting Sonder connection";
  // Destroys an earlier client before the next is built; assignment alone would build the new one
  // first.
  client_.reset();
  client_ = std::make_unique<vocari::SonderClient>(weak_factory_.GetWeakPtr(), transport_factory_,
                                                   client_config_, nullptr);
  client_->SendTtsServiceRequest(tts_request_);
  client_->SendEndOfData();
}

// While audio plays, the end comes later through OnPlaybackDone(). Finishing here as well would
// invalidate the weak pointer that completion is bound to.
void StreamingTtsActivity::Stop(StopReason reason) {
  LOG(INFO) << "Stopping activity: " << reason;
  if (client_)
    client_->Cancel();
  if (tts_player_->IsPlaying()) {
    // The stopped stream's completion finishes the activity.
    tts_player_->Stop();
    return;
  }
  Finish(false);
}

void StreamingTtsActivity::Abort() { Stop(StopReason::OTHER); }

void StreamingTtsActivity::BecomeForeground(AnswerCallback done) {
  // Releases a held focus before requesting another, not after.
  focus_holder_.reset();
  focus_holder_ = audio_output_manager_->RequestFocus(OutputStreamType::TTS);
  tts_player_->Play(result_, base::BindOnce(&StreamingTtsActivity::OnPlaybackDone,
                                            weak_factory_.GetWeakPtr()));
  std::move(done).Run(true);
}

void StreamingTtsActivity::Pause(AnswerCallback done) {
  // Stored before Stop(), which may run Finish() directly and answer it there.
  pause_callback_ = std::move(done);
  Stop(StopReason::OTHER);
}

void StreamingTtsActivity::OnCompleteTtsResult(const vocari::TtsResult& result) {
  if (result.audio.empty()) {
    LOG(ERROR) << "TTS from Sonder was empty.";
    Finish(false);
    return;
  }
  LOG(INFO) << "Got TTS from Sonder.";
  result_.audio = result.audio;
  result_.timepoints = result.timepoints;
  ReadyForForeground();
}

// Success alone proves nothing: without audio in |result_| the error response is played.
void StreamingTtsActivity::OnSonderDoneSuccess() {
  if (!result_.audio.empty())
    return;
  LOG(ERROR) << "Sonder returned no TTS.";
  PlayErrorResponse();
}

void StreamingTtsActivity::OnSonderError(int error_code) {
  LOG(ERROR) << "Sonder error: " << error_code;
  PlayErrorResponse();
}

void StreamingTtsActivity::OnCommunicationError(const std::string& error_code,
                                                const std::string& message) {
  LOG(ERROR) << "Commucation error: " << error_code << ": " << message;
  PlayErrorResponse();
}

void StreamingTtsActivity::PlayErrorResponse() {
  LOG(INFO) << "Playing error TTS.";
  // Sets up the player before the foreground request, since BecomeForeground() starts playback.
  tts_player_->SetErrorResponse();
  if (!resource_manager_->GetResource(kGeneralErrorResource, &result_.audio))
    LOG(ERROR) << "Failed to load error TTS.";
  ReadyForForeground();
}

void StreamingTtsActivity::OnPlaybackDone(bool completed) { Finish(completed); }

void StreamingTtsActivity::Finish(bool completed) {
  // Callbacks of the client still queued must not act on a finished activity.
  weak_factory_.InvalidateWeakPtrs();
  client_.reset();
  // Running the callback empties it, so the destructor does not answer a second time.
  if (done_)
    std::move(done_).Run(completed);
  // True whatever |completed| says, as playback is over either way.
  if (pause_callback_)
    std::move(pause_callback_).Run(true);
  // Stays last: the manager owns this object and may let it go once it is done.
  ReportDone();
}

}  // namespace vocari_client
