// The built-in action module "feedback": "feedback.UPLOAD_CRASH_REPORT" uploads the
// device's side of a voice feedback report. With a display client that handles
// platform feedback the report goes to it, with the first signed-in user's access
// token; otherwise the host's Glint API delegate, when there is one, sends a log
// report. When the report asks for it, the recorded speech audio of the last turns is
// uploaded first, under the same report id.
//
// Created by hosts that register it (the manager's own start-up does not). The
// runtime registry, the display delegate (may be null) and the user-info manager
// (may be null: no signed-in users) are borrowed and outlive the module and its
// actions. Runs on the action processor's thread; the delegates are called
// synchronously from there and their outcomes are not awaited. Logs carry the report
// id and counts, never the token or the conversation.
#ifndef INTERNAL_VOCARI_ACTION_FEEDBACK_FEEDBACK_MODULE_H_
#define INTERNAL_VOCARI_ACTION_FEEDBACK_FEEDBACK_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/vocari/action/action.h"

namespace vocari {
namespace api {
namespace client_op {
class FeedbackArgs;
}  // namespace client_op
}  // namespace api
}  // namespace vocari

namespace vocari_client {

class DisplayDelegate;
class LibvocariRuntime;
class UserInfoManager;

// Whether a report goes to the staging service: always from a developer build, else
// when the build number is not a decimal integer or is 0.
bool ShouldUploadCrashReportToStaging(bool developer_build, const std::string& build_number);

class FeedbackModule : public ActionModule {
 public:
  FeedbackModule(LibvocariRuntime* runtime, DisplayDelegate* display_delegate,
                 UserInfoManager* user_info_manager);
  FeedbackModule(const FeedbackModule&) = delete;
  FeedbackModule& operator=(const FeedbackModule&) = delete;
  ~FeedbackModule() override;

  std::string GetName() override;
  // Built anew on every call: the parameter tells whether the display client takes
  // feedback.
  std::vector<ActionDescriptor> GetSupportedActions() override;
  std::unique_ptr<Action> CreateAction(const std::string& action_name,
                                       const ActionContext& context) override;

 private:
  ActionResult UploadCrashReport(const vocari::api::client_op::FeedbackArgs& args,
                                 int32_t interaction_id);

  LibvocariRuntime* const runtime_;
  DisplayDelegate* const display_delegate_;
  UserInfoManager* const user_info_manager_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_ACTION_FEEDBACK_FEEDBACK_MODULE_H_
