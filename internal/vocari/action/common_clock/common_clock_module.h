// The action module "common_clock": takes the cloud's choice of clock source
// ("common_clock.SET_SOURCE") and offers common time to the speech output, the
// synchronous-playback requester and the audio output. Its network side,
// CommonClockIo, asks the cloud for a source through the request sender, which runs
// on the module's thread.
//
// Created and destroyed on the manager's thread (the module's thread); the I/O part
// lives on the I/O thread and is deleted there. ConvertToCommonTime may be called
// from any thread.
#ifndef INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_MODULE_H_
#define INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "internal/vocari/action/action.h"
#include "internal/vocari/action/common_clock/common_clock_io.h"

namespace vocari_client {

class CommonClockModule : public ActionModule {
 public:
  // Sends one serialized vocari.api.Interaction as a voiceless interaction with its
  // description; the manager binds it to its voiceless-interaction entry.
  using VoicelessSender =
      base::RepeatingCallback<void(const std::string& interaction, const std::string& description)>;

  // |checker| and |tracker| are borrowed and must outlive the I/O part. A null
  // |factory| makes the real time-sync requester and responder.
  CommonClockModule(net::ConnectionStatusChecker* checker,
                    net::AddressTracker* tracker,
                    CommonClockIo::Clock clock,
                    base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner,
                    VoicelessSender voiceless_sender,
                    std::unique_ptr<CommonClockIo::Factory> factory = nullptr);
  CommonClockModule(const CommonClockModule&) = delete;
  CommonClockModule& operator=(const CommonClockModule&) = delete;
  ~CommonClockModule() override;

  // ActionModule:
  std::vector<ModuleContext> GetModuleContexts() override;
  std::string GetName() override;
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

  // Any thread; see CommonClockIo::ConvertToCommonTime.
  bool ConvertToCommonTime(int64_t local, int64_t* common, int64_t* error);
  void OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens);

 private:
  void SendRequestSource(const net::IPAddress& fragment, int reason);

  const base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner_;
  const VoicelessSender voiceless_sender_;
  std::unique_ptr<CommonClockIo> io_;
  base::WeakPtrFactory<CommonClockModule> weak_factory_{this};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_COMMON_CLOCK_COMMON_CLOCK_MODULE_H_
