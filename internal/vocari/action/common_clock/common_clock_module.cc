/*
 * Connects the assistant's action system to CommonClockIo, which does the network work on the I/O
 * thread. Inbound, a SET_SOURCE action is checked, its host fragment is parsed when the action
 * runs, and the address is passed to the I/O part. Outbound, the I/O part asks for a source
 * through a callback that hops back to the constructing thread, where the request is serialized
 * and given to the voiceless sender. Weak pointers guard both directions, so an action or request
 * that arrives after the module is gone does not touch it.
 */
#include "internal/vocari/action/common_clock/common_clock_module.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "shared/proto/common_clock_input.pb.h"
#include "shared/proto/common_clock_source_args.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/typed_value.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

namespace {

constexpr char kModuleName[] = "common_clock";
// SET_SOURCE comes in as an action, while REQUEST_SOURCE only goes out as a client input;
// CreateAction therefore rejects the latter as unsupported.
constexpr char kSetSource[] = "common_clock.SET_SOURCE";
constexpr char kRequestSource[] = "common_clock.REQUEST_SOURCE";
constexpr char kSourceArgsKey[] = "common_clock_source_args";
constexpr char kRequestSourceParamsKey[] = "common_clock_request_source_params";

}  // namespace

CommonClockModule::CommonClockModule(
    net::ConnectionStatusChecker* checker,
    net::AddressTracker* tracker,
    CommonClockIo::Clock clock,
    base::scoped_refptr<base::SingleThreadTaskRunner> io_task_runner,
    VoicelessSender voiceless_sender,
    std::unique_ptr<CommonClockIo::Factory> factory)
    : io_task_runner_(std::move(io_task_runner)), voiceless_sender_(std::move(voiceless_sender)) {
  // The I/O part calls back on the I/O thread; the request is built and sent here.
  CommonClockIo::RequestSourceCallback request_source = BindToCurrentTaskRunner(
      base::BindRepeating(&CommonClockModule::SendRequestSource, weak_factory_.GetWeakPtr()));
  // Takes the runner from the member, because the parameter of nearly the same name was already
  // moved from in the initialiser list.
  io_ = std::make_unique<CommonClockIo>(checker, tracker, std::move(clock), io_task_runner_,
                                        std::move(request_source), std::move(factory));
}

CommonClockModule::~CommonClockModule() {
  // The I/O part must be destroyed on its own thread, so ownership goes to a task there. It can
  // outlive this destructor for a while, and the checker and tracker have to stay valid until that
  // task has run.
  io_task_runner_->DeleteSoon(FROM_HERE_WITH_EXPLICIT_FUNCTION("~CommonClockModule"),
                              std::move(io_));
  weak_factory_.InvalidateWeakPtrs();
}

std::vector<ModuleContext> CommonClockModule::GetModuleContexts() {
  return {};
}

std::string CommonClockModule::GetName() {
  return kModuleName;
}

std::vector<ActionDescriptor> CommonClockModule::GetSupportedActions() {
  return {ActionDescriptor(kSetSource, 1, "", "", false)};
}

// Problems are reported through an action that yields an error status, not through a null pointer.
// Missing arguments or a missing fragment are found here; whether the text is an address is found
// out when the action runs.
std::unique_ptr<Action> CommonClockModule::CreateAction(const std::string& action_name,
                                                        const ActionContext& context) {
  if (action_name != kSetSource) {
    LOG(WARNING) << "Unsupported action name: " << action_name;
    return CreateStatusAction(UNIMPLEMENTED, "");
  }
  vocari::api::client_op::CommonClockSourceArgs args;
  if (!GetActionArgs(context, kSourceArgsKey, &args))
    return CreateStatusAction(INVALID_ARGUMENT, "No clock source information in arguments.");
  if (!args.has_host_ip_fragment())
    return CreateStatusAction(INVALID_ARGUMENT, "No host IP fragment for clock source.");
  return CreateCallbackAction(base::BindOnce(
      [](base::WeakPtr<CommonClockModule> module, const std::string& text) {
        ActionResult result;
        net::IPAddress fragment;
        const bool valid = fragment.AssignFromIPLiteral(text);
        // Text that does not parse still reaches the I/O part, as an empty address meaning no
        // source. A fragment such as 0.0.0.x thus clears the current source as well as returning
        // INVALID_ARGUMENT.
        if (module)
          module->io_->SetClockSource(valid ? fragment : net::IPAddress());
        if (!valid) {
          result.status = INVALID_ARGUMENT;
          result.message = "Invalid host IP fragment for clock source.";
        }
        return result;
      },
      weak_factory_.GetWeakPtr(), args.host_ip_fragment()));
}

// Returns false with the outputs untouched when there is no I/O part.
bool CommonClockModule::ConvertToCommonTime(int64_t local, int64_t* common, int64_t* error) {
  return io_ && io_->ConvertToCommonTime(local, common, error);
}

void CommonClockModule::OnNewAuthTokens(const std::vector<vocari::AuthToken>& tokens) {
  io_->OnNewAuthTokens(tokens);
}

void CommonClockModule::SendRequestSource(const net::IPAddress& fragment, int reason) {
  vocari::api::Interaction interaction;
  vocari::api::ClientInput* input =
      interaction.mutable_client_interaction()->mutable_client_input();
  input->set_input_name(kRequestSource);
  vocari::api::client_input::CommonClockRequestSourceParam param;
  // The reason is cast by number, so CommonClockIo's values 1 and 2 must stay equal to the numbers
  // of the proto enum.
  param.set_request_reason(
      static_cast<vocari::api::client_input::CommonClockRequestSourceParam::RequestReason>(reason));
  param.set_host_ip_fragment(fragment.ToString());
  // Has to precede serialization below, since input points into the interaction being sent.
  vocari::AddClientInputParam(kRequestSourceParamsKey, param, input);
  if (voiceless_sender_)
    voiceless_sender_.Run(interaction.SerializeAsString(), kRequestSource);
}

}  // namespace vocari_client
