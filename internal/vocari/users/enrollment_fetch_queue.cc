/*
 * Works out what a refresh round must clear and fetch by comparing the last full round's users
 * with the current tokens, first for sign-outs, then for sign-ins.
 */
#include "internal/vocari/users/enrollment_fetch_queue.h"

#include <algorithm>

namespace vocari_client {

RefreshRoundPlan PlanRefreshRound(bool force, const std::vector<vocari::AuthToken>& tokens,
                                  std::vector<std::string>* known_user_ids,
                                  const std::function<void(const std::string&)>& clear_user) {
  auto has_token = [&tokens](const std::string& id) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [&id](const vocari::AuthToken& token) { return token.user_id == id; });
  };
  RefreshRoundPlan plan;
  // |clear_user| runs inside this loop, so it must not change the list behind |known_user_ids|.
  for (const std::string& id : *known_user_ids) {
    if (has_token(id)) continue;
    clear_user(id);
    plan.changed = true;
    LOG(INFO) << "Clearing data for signed out user";
  }
  plan.refetch = force;
  for (const vocari::AuthToken& token : tokens) {
    if (std::find(known_user_ids->begin(), known_user_ids->end(), token.user_id) ==
        known_user_ids->end()) {
      plan.refetch = true;
      plan.changed = true;
    }
  }
  // With a and b known and tokens for b and c, a was cleared, c set refetch, and the list becomes
  // b, c.
  if (plan.refetch) {
    known_user_ids->clear();
    for (const vocari::AuthToken& token : tokens) known_user_ids->push_back(token.user_id);
  }
  return plan;
}

}  // namespace vocari_client
