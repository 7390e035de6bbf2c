#include "internal/vocari/controller/testing/turn_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/bind.h"
#include "contrib/internal/kiln/vocari_embedder.h"
#include "internal/sonderclient/proto/vocari.pb.h"
#include "internal/sonderclient/testing/response_builders.h"
#include "internal/vocari/config/config_string.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/controller/manager_collaborators.h"
#include "internal/vocari/controller/testing/whole_run_home.h"
#include "internal/vocari/monitoring/event_logger.h"
#include "internal/vocari/resources/resource_manager.h"
#include "speech/audio/base/audio_buffer.h"
#include "speech/audio/base/testing/audio_test_tools.h"

namespace vocari_client {
namespace test {
namespace {

constexpr int kRate = 16000;
// 10 ms: the capture's read size, so that every read of the pipe finds whole blocks.
constexpr int kBlockFrames = kRate / 100;
// 32-bit stereo.
constexpr int kFrameBytes = 8;
// What is kept of the captured stream before the current turn.
constexpr int64_t kKeptBeforeTurn = 5 * kRate;
constexpr int kNoiseAmplitude = 8;
// In the first request of the device's check-in.
constexpr char kCheckInMarker[] = "libvocari.BOOTUP";
constexpr char kSettingsQueryMarker[] = "configuration.QUERY_SETTINGS";

// The resources with the hotword model, which the reference platform's files do not
// have.
class HotwordModelResources : public ResourceManager {
 public:
  HotwordModelResources(std::string model, LibvocariRuntime* runtime, bool hotword_disabled,
                        ReconfigureCallback reconfigure)
      : ResourceManager(runtime, hotword_disabled, std::move(reconfigure)),
        model_(std::move(model)) {}

  bool GetResource(int id, std::string* out) override {
    if (id != kHotwordModelResource) return ResourceManager::GetResource(id, out);
    *out = model_;
    return true;
  }

 private:
  static constexpr int kHotwordModelResource = 2500;
  const std::string model_;
};

std::mutex g_instance_lock;
TurnHarness* g_instance = nullptr;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// Opus in Ogg to 48 kHz 16-bit samples (interleaved when there are several channels):
// libogg for the pages and packets, libopus for the audio, the header's pre-skip and
// gain applied, the end trimmed to the last page's granule position (the samples cut
// off there go to |*tail|), and each float sample converted the way the platform's
// audio path converts it. Empty with |*error| when the stream is not one this reads.
std::vector<int16_t> DecodeOggOpus(const std::string& bytes, std::vector<int16_t>* tail,
                                   std::string* error) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_ready = false;
  OpusDecoder* decoder = nullptr;
  int channels = 0;
  int pre_skip = 0;
  int64_t last_granule = -1;
  int packet_count = 0;
  std::vector<float> decoded;
  std::vector<float> frame(5760 * 2);
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!stream_ready) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_ready = true;
    }
    if (ogg_page_serialno(&page) != stream.serialno) continue;
    ogg_stream_pagein(&stream, &page);
    if (ogg_page_granulepos(&page) >= 0) last_granule = ogg_page_granulepos(&page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1) {
      ++packet_count;
      if (packet_count == 1) {
        if (packet.bytes < 19 || memcmp(packet.packet, "OpusHead", 8) != 0 ||
            packet.packet[18] != 0) {
          *error = "not a single-stream Opus head";
          break;
        }
        channels = packet.packet[9];
        pre_skip = packet.packet[10] | (packet.packet[11] << 8);
        const int16_t gain = static_cast<int16_t>(packet.packet[16] | (packet.packet[17] << 8));
        int status = 0;
        if (channels < 1 || channels > 2) {
          *error = "unexpected channel count";
          break;
        }
        decoder = opus_decoder_create(48000, channels, &status);
        if (!decoder || status != OPUS_OK) {
          *error = "opus_decoder_create failed";
          break;
        }
        opus_decoder_ctl(decoder, OPUS_SET_GAIN(gain));
        continue;
      }
      if (packet_count == 2) continue;  // The tags.
      const int frames = opus_decode_float(decoder, packet.packet,
                                           static_cast<opus_int32>(packet.bytes), frame.data(),
                                           5760, 0);
      if (frames < 0) {
        *error = std::string("opus_decode_float failed: ") + opus_strerror(frames);
        break;
      }
      decoded.insert(decoded.end(), frame.begin(), frame.begin() + frames * channels);
    }
    if (!error->empty()) break;
  }
  if (decoder) opus_decoder_destroy(decoder);
  if (stream_ready) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  if (!error->empty()) return {};
  if (channels == 0 || last_granule < pre_skip) {
    *error = "no Opus audio";
    return {};
  }
  const size_t first = static_cast<size_t>(pre_skip) * channels;
  const size_t end = std::min(decoded.size(), static_cast<size_t>(last_granule) * channels);
  std::vector<int16_t> samples;
  for (size_t i = first; i < end; ++i)
    samples.push_back(speech::audio::sample_conversion::FloatToInt16(decoded[i]));
  tail->clear();
  for (size_t i = end; i < decoded.size(); ++i)
    tail->push_back(speech::audio::sample_conversion::FloatToInt16(decoded[i]));
  return samples;
}

// The first |channels| channels of a decoded FLAC stream, as 16-bit samples.
void AppendChannels(const speech::audio::test::DecodedFlac& decoded,
                    std::vector<std::vector<int16_t>>* channels) {
  if (channels->empty()) channels->resize(decoded.channels);
  if (static_cast<int>(channels->size()) != decoded.channels) return;
  for (size_t i = 0; i < decoded.samples.size(); ++i)
    (*channels)[i % decoded.channels].push_back(static_cast<int16_t>(decoded.samples[i]));
}

// The exchange's preamble and live audio, each its own FLAC stream, decoded in order.
// False when either does not decode.
bool DecodeUpload(const vocari::test::GrpcStandin::Exchange& exchange,
                  std::vector<std::vector<int16_t>>* channels) {
  channels->clear();
  for (const std::string* part : {&exchange.preamble_audio, &exchange.audio}) {
    if (part->empty()) continue;
    const auto decoded =
        speech::audio::test::DecodeFlac(std::vector<uint8_t>(part->begin(), part->end()));
    if (!decoded.ok && decoded.samples.empty()) return false;
    AppendChannels(decoded, channels);
    if (!decoded.ok) return false;
  }
  return true;
}

// How many frames the exchange's upload (preamble and live audio) holds so far,
// counted without keeping samples. The wait for the question asks each time the
// record changes, on the stand-in's script thread (a new one each exchange); decoding
// the whole upload into growing buffers there made allocations of up to 256 KiB, and
// glibc keeps the freed top of a per-thread arena resident (malloc_trim does not
// release it), so over many turns each arena that such a thread drew grew to about
// 640 KiB.
int64_t UploadFrames(const vocari::test::GrpcStandin::Exchange& exchange) {
  int64_t frames = 0;
  for (const std::string* part : {&exchange.preamble_audio, &exchange.audio}) {
    if (part->empty()) continue;
    frames += static_cast<int64_t>(
        speech::audio::test::CountFlacFrames(part->data(), part->size()).frames);
  }
  return frames;
}

// The start of a spoken turn's first request: its service field (a voiceless
// request's is "vocari-voiceless").
std::string TurnMarker() {
  speech::sonder::SonderRequest request;
  request.set_service("vocari");
  return request.SerializeAsString();
}

// The spoken answer's output, the last the service sends, with the conversation
// outputs of |outputs| merged into it.
speech::sonder::SonderResponse AnswerOutput(
    const std::vector<speech::sonder::SonderResponse>& outputs) {
  speech::sonder::SonderResponse answer =
      vocari::test::SpeechOutputResponse(TurnHarness::kAnswerText);
  for (const speech::sonder::SonderResponse& output : outputs) {
    answer.MutableExtension(speech::sonder::vocari_output)
        ->MergeFrom(output.GetExtension(speech::sonder::vocari_output));
  }
  return answer;
}

bool IsEndOfTurn(int code) {
  return code == VOCARI_EVENT_CONVERSATION_TURN_FINISHED ||
         code == VOCARI_EVENT_CONVERSATION_TURN_ERROR ||
         code == VOCARI_EVENT_CONVERSATION_TURN_TIMEOUT;
}

int64_t TotalPlaybackBytes() {
  int64_t total = 0;
  for (const std::string& file : WholeRunHome::Get().PlaybackFiles()) {
    struct stat info;
    if (stat(file.c_str(), &info) == 0) total += info.st_size;
  }
  return total;
}

}  // namespace

constexpr char TurnHarness::kRecognizedText[];
constexpr char TurnHarness::kAnswerText[];

TurnHarness::TurnHarness(Options options) : options_(options) {}

// static
std::unique_ptr<TurnHarness> TurnHarness::Create(std::string* error) {
  return Create(error, Options());
}

// static
std::unique_ptr<TurnHarness> TurnHarness::Create(std::string* error, Options options) {
  {
    std::lock_guard<std::mutex> hold(g_instance_lock);
    if (g_instance) {
      *error = "one turn harness per process";
      return nullptr;
    }
  }
  std::unique_ptr<TurnHarness> harness(new TurnHarness(options));
  const WholeRunHome& home = WholeRunHome::Get();
  home.ResetStores();
  // The answer plays at full volume, so the played samples are the decoded ones.
  WholeRunHome::WriteFile(home.root() + "/vocari/volume/system", "1.000000");

  harness->question_ = speech::audio::test::SpokenPcm16(kRecognizedText, kRate, 1, error);
  if (harness->question_.empty()) return nullptr;
  harness->answer_speech_ = vocari::test::SpeakOpus(kAnswerText, error);
  if (harness->answer_speech_.empty()) return nullptr;
  harness->decoded_answer_ =
      DecodeOggOpus(harness->answer_speech_, &harness->decoded_answer_tail_, error);
  if (harness->decoded_answer_.empty()) return nullptr;

  harness->service_ = vocari::test::GrpcStandin::Start("", "", error);
  if (!harness->service_) return nullptr;
  harness->port_ = harness->service_->port();

  // The capture reads the pipe.
  harness->pipe_ = home.OpenCapturePipe(error);
  if (harness->pipe_ < 0) return nullptr;
  {
    std::lock_guard<std::mutex> hold(g_instance_lock);
    g_instance = harness.get();
  }
  harness->feeder_ = std::thread(&TurnHarness::Feed, harness.get());
  return harness;
}

TurnHarness::~TurnHarness() {
  Free();
  if (feeder_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_feeding_ = true;
      changed_.notify_all();
    }
    feeder_.join();
  }
  if (pipe_ >= 0) close(pipe_);
  service_.reset();
  ManagerCollaborators::SetDefaultAdjustmentForTesting({});
  unsetenv("VOCARI_LOCAL_SPEECH_SERVICE");
  std::lock_guard<std::mutex> hold(g_instance_lock);
  if (g_instance == this) g_instance = nullptr;
}

bool TurnHarness::Start(std::string* error, base::TimeDelta bound) {
  if (handle_) {
    *error = "the handle is already made";
    return false;
  }
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  setenv("VOCARI_LOCAL_SPEECH_SERVICE", target.c_str(), 1);
  // Nothing leaves the machine: the push endpoints and the client-log address are
  // closed loopback ports. The overrides replace the speech address too, so they
  // carry the one the environment names.
  UserConfig::PushServerOverrides overrides;
  overrides.checkin_url.Set("https://127.0.0.1:1/checkin");
  overrides.registration_url.Set("https://127.0.0.1:1/register");
  overrides.kestrel_host.Set("127.0.0.1");
  overrides.kestrel_port.Set(1);
  overrides.device_group_base_url.Set("https://127.0.0.1:1/");
  overrides.sonder_grpc_server_uri.Set(target);
  ManagerCollaborators::SetDefaultAdjustmentForTesting(base::BindRepeating(
      [](const UserConfig::PushServerOverrides& overrides, const std::string& hotword_model,
         ManagerCollaborators* c) {
        c->push_server_overrides = overrides;
        if (!hotword_model.empty()) {
          c->create_resource_manager = base::BindRepeating(
              [](const std::string& model, LibvocariRuntime* runtime, bool hotword_disabled,
                 base::RepeatingCallback<void(base::OnceClosure)> reconfigure)
                  -> std::unique_ptr<ResourceManager> {
                return std::make_unique<HotwordModelResources>(model, runtime, hotword_disabled,
                                                               std::move(reconfigure));
              },
              hotword_model);
        }
        UseLocalConnectionStatus(c);
        auto create_logger = c->create_event_logger;
        if (create_logger) {
          c->create_event_logger = base::BindRepeating(
              [](decltype(create_logger) create, const InternalConfig& config,
                 net::HttpConnectionFactory* factory) {
                InternalConfig local = config;
                local.sheerlog_url = "http://127.0.0.1:1/log";
                return create.Run(local, factory);
              },
              create_logger);
        }
      },
      overrides, options_.hotword_model));

  // The service takes the check-in and the settings queries a new device may make.
  const Script accepts = {Step::WaitEndOfData(),
                          Step::SendStatus(speech::sonder::SONDER_STATUS_DONE_SUCCESS),
                          Step::Finish(0)};
  service_->AddScriptFor(kCheckInMarker, accepts);
  for (int i = 0; i < 3; ++i) service_->AddScriptFor(kSettingsQueryMarker, accepts);

  handle_ = vocari_new(&TurnHarness::Listen, "turn-harness-model",
                       WholeRunHome::Get().root().c_str());
  if (!handle_) {
    *error = "vocari_new made no handle";
    return false;
  }
  // No account: the check-in waits for a token list, and none is sent in plaintext.
  vocari_set_access_token(handle_, "", 0);
  vocari_start(handle_);
  std::unique_lock<std::mutex> hold(lock_);
  const bool started = changed_.wait_for(
      hold, std::chrono::microseconds(bound.InMicroseconds()), [this] {
        for (const Event& event : events_)
          if (event.code == VOCARI_EVENT_START_FINISHED) return true;
        return false;
      });
  if (!started) {
    *error = "no event 0 within " + std::to_string(bound.InSeconds()) + " s (" +
             std::to_string(service_->exchange_count()) + " exchanges, " +
             std::to_string(events_.size()) + " events)";
  }
  return started;
}

base::TimeDelta TurnHarness::Free() {
  if (!handle_) return base::TimeDelta();
  const Clock::time_point begin = Clock::now();
  vocari_free(handle_);
  const Clock::time_point end = Clock::now();
  handle_ = nullptr;
  return base::Microseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
}

// static
void TurnHarness::Listen(int event_code, char* json) {
  std::string text = json ? json : "";
  free(json);
  std::lock_guard<std::mutex> hold(g_instance_lock);
  if (g_instance) g_instance->OnEvent(event_code, std::move(text));
}

void TurnHarness::OnEvent(int code, std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back({code, std::move(text), Clock::now()});
  if (code == VOCARI_EVENT_CONVERSATION_TURN_STARTED && question_arms_ > 0) {
    --question_arms_;
    ResetQuestion();
    question_pending_ = true;
  }
  if (IsEndOfTurn(code)) {
    ended_questions_.push_back({question_at_, question_end_, first_output_});
    // A turn that follows waits for its own question (the service's script looks
    // for its end).
    if (question_arms_ > 0) ResetQuestion();
  }
  changed_.notify_all();
}

std::vector<TurnHarness::Event> TurnHarness::Events() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

void TurnHarness::Feed() {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::microseconds(static_cast<int64_t>(10000 / options_.capture_speed)));
  Clock::time_point next = Clock::now();
  std::vector<int16_t> block(kBlockFrames);
  int64_t playback_at_question_end = -1;
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_feeding_) {
    if (changed_.wait_until(hold, next, [this] { return stop_feeding_; })) break;
    // The next block: a trigger while one is being fed, then the question while one
    // is being said, else the noise.
    bool from_question = false;
    bool from_trigger = false;
    if (trigger_fed_ < trigger_.size()) {
      const size_t count = std::min<size_t>(trigger_.size() - trigger_fed_, kBlockFrames);
      std::copy(trigger_.begin() + trigger_fed_, trigger_.begin() + trigger_fed_ + count,
                block.begin());
      for (size_t i = count; i < block.size(); ++i) block[i] = 0;
      from_trigger = true;
    } else if (question_pending_) {
      const size_t left = question_.size() - question_fed_;
      const size_t count = std::min<size_t>(left, kBlockFrames);
      std::copy(question_.begin() + question_fed_, question_.begin() + question_fed_ + count,
                block.begin());
      for (size_t i = count; i < block.size(); ++i) block[i] = 0;
      from_question = true;
    } else {
      for (int16_t& sample : block) {
        noise_state_ = noise_state_ * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(static_cast<int>((noise_state_ >> 16) %
                                                       (2 * kNoiseAmplitude + 1)) -
                                      kNoiseAmplitude);
      }
    }
    std::string bytes(kBlockFrames * kFrameBytes, '\0');
    for (int i = 0; i < kBlockFrames; ++i) {
      const int32_t wide = static_cast<int32_t>(static_cast<uint32_t>(
                                                    static_cast<uint16_t>(block[i]))
                                                << 16);
      memcpy(&bytes[i * kFrameBytes], &wide, 4);
      memcpy(&bytes[i * kFrameBytes + 4], &wide, 4);
    }
    // One block is less than PIPE_BUF: it goes in whole or not at all.
    const ssize_t written = write(pipe_, bytes.data(), bytes.size());
    if (written == static_cast<ssize_t>(bytes.size())) {
      if (from_trigger)
        trigger_fed_ += std::min<size_t>(trigger_.size() - trigger_fed_, kBlockFrames);
      if (from_question) {
        if (question_fed_ == 0) {
          question_at_ = captured_base_ + static_cast<int64_t>(captured_.size());
        }
        question_fed_ += std::min<size_t>(question_.size() - question_fed_, kBlockFrames);
        changed_.notify_all();
        if (question_fed_ >= question_.size()) {
          question_pending_ = false;
          question_end_ = Clock::now();
          playback_at_question_end = -1;
        }
      }
      captured_.insert(captured_.end(), block.begin(), block.end());
      next += period;
    } else {
      // The pipe is full (the capture is not reading now): the same block again soon.
      next = Clock::now() + std::chrono::milliseconds(2);
    }
    // After the question: the first time playback grows.
    if (question_end_ != Clock::time_point() && first_output_ == Clock::time_point()) {
      hold.unlock();
      const int64_t bytes_played = TotalPlaybackBytes();
      hold.lock();
      if (playback_at_question_end < 0) {
        playback_at_question_end = bytes_played;
      } else if (bytes_played > playback_at_question_end) {
        first_output_ = Clock::now();
      }
    }
    // Behind by more than a few blocks (a slow machine): catch up without a burst.
    const Clock::time_point now = Clock::now();
    if (next + 5 * period < now) next = now;
  }
}

std::vector<int16_t> TurnHarness::Captured(int64_t from) const {
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t start = std::max<int64_t>(0, from - captured_base_);
  if (start >= static_cast<int64_t>(captured_.size())) return {};
  return std::vector<int16_t>(captured_.begin() + start, captured_.end());
}

// static
int64_t TurnHarness::Find(const std::vector<int16_t>& haystack,
                          const std::vector<int16_t>& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return -1;
  const auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return found == haystack.end() ? -1 : found - haystack.begin();
}

std::string TurnHarness::AnswerMismatch(const std::vector<int16_t>& played) const {
  std::vector<int16_t> expected = decoded_answer_;
  expected.insert(expected.end(), decoded_answer_tail_.begin(), decoded_answer_tail_.end());
  if (played.size() < expected.size()) {
    return "played " + std::to_string(played.size()) + " samples, the answer has " +
           std::to_string(expected.size());
  }
  const auto differs = std::mismatch(expected.begin(), expected.end(), played.begin());
  if (differs.first != expected.end()) {
    return "the answer differs from sample " + std::to_string(differs.first - expected.begin());
  }
  const auto sound = std::find_if(played.begin() + expected.size(), played.end(),
                                  [](int16_t sample) { return sample != 0; });
  if (sound != played.end())
    return "sound after the answer at sample " + std::to_string(sound - played.begin());
  // Less than one 100 ms period at 48 kHz.
  if (played.size() - expected.size() >= 4800u) {
    return std::to_string(played.size() - expected.size()) + " samples of silence after the answer";
  }
  return "";
}

TurnHarness::Step TurnHarness::WaitForQuestion() const {
  // The upload is the capture after the recognition chain's filters, so it is not
  // searched for the question; instead: once the question's last block has gone into
  // the pipe, another 300 ms of upload.
  auto upload_at_question_end = std::make_shared<int64_t>(-1);
  const TurnHarness* self = this;
  return Step::WaitUntil([self, upload_at_question_end](
                             const vocari::test::GrpcStandin::Exchange& exchange) {
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      if (self->question_end_ == Clock::time_point()) return false;
    }
    const int64_t frames = UploadFrames(exchange);
    if (*upload_at_question_end < 0) *upload_at_question_end = frames;
    return frames >= *upload_at_question_end + 3 * kRate / 10;
  });
}

TurnHarness::Script TurnHarness::AnsweringScript(
    const std::vector<speech::sonder::SonderResponse>& outputs) const {
  namespace sonder = speech::sonder;
  const size_t half = answer_speech_.size() / 2;
  return {WaitForQuestion(),
          Step::Send(vocari::test::EndpointerResponse(0)),
          Step::Send(vocari::test::EndpointerResponse(1)),
          Step::WaitEndOfData(),
          Step::Send(vocari::test::FinalResponse(kRecognizedText)),
          Step::Send(AnswerOutput(outputs)),
          Step::Send(vocari::test::TtsResponse(answer_speech_.substr(0, half), false)),
          Step::Send(vocari::test::TtsResponse(answer_speech_.substr(half), true)),
          Step::SendStatus(sonder::SONDER_STATUS_DONE_SUCCESS),
          Step::Finish(0)};
}

void TurnHarness::StopService() { service_.reset(); }

bool TurnHarness::RestartService(std::string* error) {
  service_.reset();
  service_ = vocari::test::GrpcStandin::Start("", "", error, port_);
  return service_ != nullptr;
}

TurnHarness::Turn TurnHarness::RunTurn(Script script, base::TimeDelta bound) {
  return RunTurnWith(std::move(script), nullptr, bound);
}

TurnHarness::Turn TurnHarness::RunTurnWith(Script script, const std::function<void()>& during,
                                           base::TimeDelta bound) {
  std::vector<Script> scripts;
  scripts.push_back(std::move(script));
  return std::move(RunTurns(std::move(scripts), nullptr, during, bound).front());
}

TurnHarness::Turn TurnHarness::RunTurnOnTrigger(Script script, const std::vector<int16_t>& trigger,
                                                base::TimeDelta bound) {
  std::vector<Script> scripts;
  scripts.push_back(std::move(script));
  return std::move(RunTurns(std::move(scripts), &trigger, nullptr, bound).front());
}

std::vector<TurnHarness::Turn> TurnHarness::RunConversation(std::vector<Script> scripts,
                                                            base::TimeDelta bound) {
  return RunTurns(std::move(scripts), nullptr, nullptr, bound);
}

std::vector<TurnHarness::Turn> TurnHarness::RunTurns(std::vector<Script> scripts,
                                                     const std::vector<int16_t>* trigger,
                                                     const std::function<void()>& during,
                                                     base::TimeDelta bound) {
  for (const std::string& file : WholeRunHome::Get().PlaybackFiles())
    std::filesystem::remove(file);
  const size_t count = scripts.size();
  int next_exchange = service_ ? service_->exchange_count() : 0;
  if (service_) {
    for (Script& script : scripts) service_->AddScriptFor(TurnMarker(), std::move(script));
  }
  size_t from_event;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the current turns (and a little before them) are kept of the captured
    // stream.
    const int64_t keep = std::min<int64_t>(kKeptBeforeTurn, captured_.size());
    captured_base_ += static_cast<int64_t>(captured_.size()) - keep;
    captured_.erase(captured_.begin(), captured_.end() - keep);
    question_arms_ = static_cast<int>(count);
    ResetQuestion();
    ended_questions_.clear();
    if (trigger) trigger_ = *trigger;
    trigger_fed_ = 0;
    // The events of earlier turns are theirs: a device's thousands of turns keep no
    // record that grows with their number.
    events_.clear();
    from_event = 0;
  }
  Clock::time_point begin = Clock::now();
  const auto deadline = begin + std::chrono::microseconds(bound.InMicroseconds());
  if (!trigger && handle_) vocari_start_conversation(handle_);

  bool handle_gone = false;
  if (during) {
    // Once the question is being said and the service hears audio.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_until(hold, deadline, [this] { return question_fed_ > 0; });
    hold.unlock();
    if (service_) {
      // The records the condition sees begin with the oldest one kept.
      const int first_exchange = next_exchange - service_->first_kept();
      service_->WaitFor(
          [first_exchange](const std::vector<vocari::test::GrpcStandin::Exchange>& exchanges) {
            for (size_t i = std::max(first_exchange, 0); i < exchanges.size(); ++i)
              if (!exchanges[i].audio.empty() || !exchanges[i].preamble_audio.empty()) return true;
            return false;
          },
          base::Microseconds(std::max<int64_t>(
              0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                     .count())));
    }
    during();
    handle_gone = handle_ == nullptr;
  }

  std::vector<Turn> turns(count);
  for (size_t k = 0; k < count; ++k) {
    Turn& turn = turns[k];
    const bool last = k + 1 == count;
    // Each turn has the whole bound from the end of the one before.
    const auto turn_deadline =
        k == 0 ? deadline : Clock::now() + std::chrono::microseconds(bound.InMicroseconds());
    {
      std::unique_lock<std::mutex> hold(lock_);
      size_t end_at = events_.size();
      const auto ended = [&] {
        for (size_t i = from_event; i < events_.size(); ++i) {
          if (IsEndOfTurn(events_[i].code)) {
            end_at = i;
            return true;
          }
        }
        return false;
      };
      if (!handle_gone) changed_.wait_until(hold, turn_deadline, ended);
      const bool has_end = ended();
      if (last || !has_end) {
        question_arms_ = 0;
        question_pending_ = false;
        trigger_.clear();
      }
      // A turn followed by another holds its events up to its end; the last one
      // holds all that came.
      const size_t until = last || !has_end ? events_.size() : end_at + 1;
      turn.events.assign(events_.begin() + from_event, events_.begin() + until);
      from_event = until;
      if (has_end) {
        turn.end_event = events_[end_at].code;
        turn.duration = base::Microseconds(
            std::chrono::duration_cast<std::chrono::microseconds>(events_[end_at].at - begin)
                .count());
        begin = events_[end_at].at;
      }
      // What the feeder noted of this turn's question, as it was when the turn ended.
      const QuestionRecord record =
          k < ended_questions_.size() ? ended_questions_[k]
                                      : QuestionRecord{question_at_, question_end_, first_output_};
      turn.question_at = record.at;
      turn.question_end = record.end;
      turn.first_output = record.first_output;
    }

    if (service_) {
      // The turn's exchange: the next new one that carried audio, else the next new one.
      const int exchanges = service_->exchange_count();
      for (int i = next_exchange; i < exchanges && turn.exchange < 0; ++i) {
        const auto exchange = service_->exchange(i);
        if (!exchange.audio.empty() || !exchange.preamble_audio.empty()) turn.exchange = i;
      }
      if (turn.exchange < 0 && exchanges > next_exchange) turn.exchange = next_exchange;
      if (turn.exchange >= 0) next_exchange = turn.exchange + 1;
      CollectUpload(&turn);
    }
    CollectPlayback(&turn);
    if (turn.end_event < 0) {
      turns.resize(k + 1);
      break;
    }
  }
  return turns;
}

void TurnHarness::ResetQuestion() {
  question_pending_ = false;
  question_fed_ = 0;
  question_at_ = -1;
  question_end_ = Clock::time_point();
  first_output_ = Clock::time_point();
}

void TurnHarness::CollectUpload(Turn* turn) {
  if (turn->exchange < 0) return;
  const auto exchange = service_->exchange(turn->exchange);
  turn->upload_decoded = DecodeUpload(exchange, &turn->uploaded);
  if (turn->uploaded.empty() || turn->uploaded[0].empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t at = AlignByEnvelope(captured_, turn->uploaded[0], &turn->upload_match);
  turn->upload_at = at < 0 ? -1 : captured_base_ + at;
}

// static
int64_t TurnHarness::AlignByEnvelope(const std::vector<int16_t>& haystack,
                                     const std::vector<int16_t>& needle, double* match) {
  *match = 0;
  auto envelope = [](const std::vector<int16_t>& samples) {
    std::vector<double> levels(samples.size() / kBlockFrames);
    for (size_t i = 0; i < levels.size(); ++i) {
      double energy = 0;
      for (int k = 0; k < kBlockFrames; ++k) {
        const double x = samples[i * kBlockFrames + k];
        energy += x * x;
      }
      levels[i] = 10 * std::log10(1 + energy / kBlockFrames);
    }
    return levels;
  };
  const std::vector<double> outer = envelope(haystack);
  const std::vector<double> inner = envelope(needle);
  if (inner.size() < 2 || inner.size() > outer.size()) return -1;
  const size_t n = inner.size();
  double inner_mean = 0;
  for (double v : inner) inner_mean += v / n;
  double inner_norm = 0;
  for (double v : inner) inner_norm += (v - inner_mean) * (v - inner_mean);
  int64_t best = -1;
  for (size_t lag = 0; lag + n <= outer.size(); ++lag) {
    double mean = 0;
    for (size_t i = 0; i < n; ++i) mean += outer[lag + i] / n;
    double cross = 0, norm = 0;
    for (size_t i = 0; i < n; ++i) {
      cross += (outer[lag + i] - mean) * (inner[i] - inner_mean);
      norm += (outer[lag + i] - mean) * (outer[lag + i] - mean);
    }
    const double correlation = norm > 0 && inner_norm > 0 ? cross / std::sqrt(norm * inner_norm) : 0;
    if (best < 0 || correlation > *match) {
      *match = correlation;
      best = static_cast<int64_t>(lag) * kBlockFrames;
    }
  }
  return best;
}

void TurnHarness::CollectPlayback(Turn* turn) {
  // A stream still writing its last period settles within a few milliseconds.
  int64_t last = -1;
  WholeRunHome::WaitFor(
      [&last] {
        const int64_t now = TotalPlaybackBytes();
        const bool settled = now == last;
        last = now;
        return settled;
      },
      base::Seconds(2));
  for (const std::string& file : WholeRunHome::Get().PlaybackFiles()) {
    PlayedStream stream;
    stream.path = file;
    std::string bytes;
    if (ReadFile(file, &bytes) && bytes.size() >= 2) {
      stream.samples.resize(bytes.size() / 2);
      memcpy(stream.samples.data(), bytes.data(), stream.samples.size() * 2);
    }
    turn->played.push_back(std::move(stream));
    std::filesystem::remove(file);
  }
}

}  // namespace test
}  // namespace vocari_client
