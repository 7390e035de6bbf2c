/*
 * Turns the one supported action name into an action that sends a feedback report, or into one
 * that only returns an error status. CreateAction decodes and checks the arguments first, then
 * binds a copy of them to UploadCrashReport, which runs when the action is executed.
 * UploadCrashReport uploads audio if asked, then takes one of two paths: the display delegate, or
 * the runtime's Glint delegate. Apart from the three borrowed pointers the module holds no state,
 * so nothing carries over from one report to the next.
 */
#include "internal/vocari/action/feedback/feedback_module.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "internal/vocari/config/action_context.h"
#include "internal/vocari/config/build_info.h"
#include "internal/vocari/controller/glint_api_delegate.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/display/display_delegate.h"
#include "internal/vocari/users/user_info_manager.h"
#include "shared/proto/feedback_args.pb.h"
#include "shared/proto/upload_crash_report_properties.pb.h"

namespace vocari_client {

namespace {

using vocari::api::client_op::FeedbackArgs;

constexpr char kUploadCrashReport[] = "feedback.UPLOAD_CRASH_REPORT";

}  // namespace

// A failed conversion counts as staging even if some digits were read: "12x" and "" give true,
// while "190283" gives false.
bool ShouldUploadCrashReportToStaging(bool developer_build, const std::string& build_number) {
  if (developer_build)
    return true;
  int64_t number = 0;
  return !base::StringToInt64(build_number, &number) || number == 0;
}

FeedbackModule::FeedbackModule(LibvocariRuntime* runtime, DisplayDelegate* display_delegate,
                               UserInfoManager* user_info_manager)
    : runtime_(runtime),
      display_delegate_(display_delegate),
      user_info_manager_(user_info_manager) {
  CHECK(runtime_);
}

FeedbackModule::~FeedbackModule() = default;

std::string FeedbackModule::GetName() {
  return "feedback";
}

std::vector<ActionDescriptor> FeedbackModule::GetSupportedActions() {
  vocari::api::client_op::UploadCrashReportProperties properties;
  // A missing display delegate yields false. This flag is read separately from
  // SupportsPlatformFeedback(), which picks the path in UploadCrashReport.
  properties.set_display_feedback_supported(display_delegate_ &&
                                            display_delegate_->GetCapabilityFlag2());
  return {ActionDescriptor(kUploadCrashReport, 1, properties.GetTypeName(),
                           properties.SerializeAsString(), false)};
}

std::unique_ptr<Action> FeedbackModule::CreateAction(const std::string& action_name,
                                                     const ActionContext& context) {
  if (action_name != kUploadCrashReport) {
    LOG(WARNING) << "Unsupported action name: " << action_name;
    return CreateStatusAction(UNIMPLEMENTED, "");
  }
  FeedbackArgs args;
  // "feedback_args" wins; the completion key is read only when the first is absent or cannot be
  // parsed. Clear() drops any fields a failed parse left behind, so they cannot mix with the
  // second message.
  if (!GetActionArgs(context, "feedback_args", &args)) {
    args.Clear();
    if (!GetActionArgs(context, "feedback_completion_args", &args)) {
      LOG(WARNING) << "No feedback information in arguments";
      return CreateStatusAction(INVALID_ARGUMENT, "No feedback information in arguments.");
    }
  }
  // This tests presence, not content: an id that is set but empty passes.
  if (!args.has_crash_report_uuid()) {
    LOG(WARNING) << "No crash report UUID";
    return CreateStatusAction(INVALID_ARGUMENT, "No crash report UUID.");
  }
  // The bound copy of args lets the action outlive this call's locals, but Unretained keeps no
  // hold on the module, which must still exist when the action runs.
  return CreateCallbackAction(base::BindOnce(&FeedbackModule::UploadCrashReport,
                                             base::Unretained(this), args,
                                             context.GetInteractionId()));
}

ActionResult FeedbackModule::UploadCrashReport(const FeedbackArgs& args, int32_t interaction_id) {
  const std::string& report_id = args.crash_report_uuid();
  LOG(INFO) << "FeedbackModule: sending log report. uuid=" << report_id;
  // Comes before the path is chosen, so the audio goes out even when no delegate takes the report.
  if (args.send_audio_feedback()) {
    LOG(INFO) << "FeedbackModule: sending audio feedback...";
    runtime_->UploadFeedbackAudioData(report_id);
  }

  if (display_delegate_ && display_delegate_->SupportsPlatformFeedback()) {
    const bool upload_to_staging =
        ShouldUploadCrashReportToStaging(IsDeveloperBuild(), GetBuildNumber());
    std::string access_token;
    // With no manager or no tokens the token stays empty and the report is still sent.
    if (user_info_manager_) {
      const std::vector<std::string> tokens = user_info_manager_->GetAccessTokens();
      if (!tokens.empty())
        access_token = tokens.front();
    }
    LOG(INFO) << "Send display platform feedback. uuid=" << report_id
              << ", tracelyn_link_size=" << args.tracelyn_link_size()
              << ", country_code=" << args.country_code()
              << ", conversation_size=" << args.conversation_size()
              << ", upload_crash_report_to_staging=" << upload_to_staging
              << ", interaction_id=" << interaction_id;
    std::vector<DisplayDelegate::FeedbackLink> links;
    for (const FeedbackArgs::TracelynLink& link : args.tracelyn_link())
      links.emplace_back(link.field_1(), link.field_2());
    const std::vector<std::string> conversation(args.conversation().begin(),
                                                args.conversation().end());
    display_delegate_->SendPlatformFeedback(report_id, args.field_1(), links, access_token,
                                            args.field_10(), args.country_code(), conversation,
                                            upload_to_staging, args.send_audio_feedback(),
                                            interaction_id);
    // The display client answers the service itself.
    return ActionResult{IGNORE, ""};
  }

  // Without a Glint delegate nothing more is sent, yet the result is still OK.
  if (runtime_->HasGlintApiDelegate()) {
    LOG(INFO) << "Send glint log report.";
    runtime_->GetGlintApiDelegate()->SendLogReport(report_id, args.send_audio_feedback());
  }
  return ActionResult{OK, ""};
}

}  // namespace vocari_client
