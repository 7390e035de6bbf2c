// The host's call communication objects, which the manager only uses: the
// communication entrypoint that the host hands in with SetCommunicationEntrypoint,
// and the call controller that the entrypoint returns. Both are host objects and
// borrowed; the host keeps them alive as long as the manager. The manager calls
// them on its own thread (call activities call SetPaused on the activity thread).
//
// The operations sit at fixed slots of the host's tables; the unnamed slots are
// placeholders that the library never calls.
#ifndef INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_ENTRYPOINT_H_
#define INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_ENTRYPOINT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vocari {
class AudioInput;
struct AuthToken;
}  // namespace vocari

namespace vocari_client {

struct AudioInputSettings;

// The call controller.
class CommunicationManager {
 public:
  // A call activity lost (true) or regained (false) the foreground.
  virtual void SetPaused(bool paused) = 0;                                    // 0
  virtual void Unused1() {}                                                   // 1
  virtual void Unused2() {}                                                   // 2
  virtual bool HasOngoingCall() = 0;                                          // 3
  virtual void Unused4() {}                                                   // 4
  virtual void Unused5() {}                                                   // 5
  virtual void Unused6() {}                                                   // 6
  virtual void Unused7() {}                                                   // 7
  virtual void Unused8() {}                                                   // 8
  virtual void Unused9() {}                                                   // 9
  // Ends the call: (3, 2) when the top interaction stops, (3, 0) for all of them.
  virtual void StopCall(int32_t reason, int32_t detail) = 0;                  // 10
  virtual void Unused11() {}                                                  // 11
  virtual void Unused12() {}                                                  // 12
  virtual void Unused13() {}                                                  // 13
  virtual void Unused14() {}                                                  // 14
  virtual void Unused15() {}                                                  // 15
  virtual void Unused16() {}                                                  // 16
  virtual void Unused17() {}                                                  // 17
  virtual void Unused18() {}                                                  // 18
  virtual void Unused19() {}                                                  // 19
  virtual void Unused20() {}                                                  // 20
  virtual void Unused21() {}                                                  // 21
  virtual void Unused22() {}                                                  // 22
  virtual void Unused23() {}                                                  // 23
  virtual void Unused24() {}                                                  // 24
  virtual void Unused25() {}                                                  // 25
  virtual void Unused26() {}                                                  // 26
  virtual void Unused27() {}                                                  // 27
  // The signed-in users' tokens after every change.
  virtual void UpdateAuthTokens(const std::vector<vocari::AuthToken>& tokens) = 0;  // 28
  virtual ~CommunicationManager() = default;
};

// The communication entrypoint.
class CommunicationEntrypoint {
 public:
  virtual void Unused0() {}                                                   // 0
  virtual void Unused1() {}                                                   // 1
  // The call controller, or null; asked once.
  virtual CommunicationManager* GetCallController() = 0;                      // 2
  virtual void Unused3() {}                                                   // 3
  virtual void Unused4() {}                                                   // 4
  virtual void Unused5() {}                                                   // 5
  virtual void Unused6() {}                                                   // 6
  // A serialized device configuration, after every change of the options.
  virtual void SetDeviceConfig(const std::string& serialized_device_config) = 0;  // 7
  virtual void Unused8() {}                                                   // 8
  virtual void Unused9() {}                                                   // 9
  // The audio input settings of every committed configuration, while a call
  // controller exists.
  virtual void SetAudioInputSettings(const AudioInputSettings& settings) = 0;  // 10
  // The audio input handed in for debugging; borrowed.
  virtual void SetDebugAudioInput(vocari::AudioInput* audio_input) = 0;       // 11
  virtual ~CommunicationEntrypoint() = default;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONTROLLER_COMMUNICATION_ENTRYPOINT_H_
