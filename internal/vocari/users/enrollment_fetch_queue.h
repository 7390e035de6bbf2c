// The per-user enrollment fetch that the user info and face info managers share:
// it runs on the manager's fetch runner (its own "CloudFetcherThread" unless a test
// gives one), keeps at most one fetcher per user, queues a later request for that
// user behind the fetch in flight and answers it with that fetch's result, retries a
// failed fetch after the waits of EnrollmentFetchRetryDelayMs, and drops every task
// once its owner has shut it down. The refresh round over the signed-in users
// (PlanRefreshRound, FetchRound) is the other half both managers share.
//
// |Fetcher| is the one-user fetch exchange (destroyed by the queue; Cancel() stops
// it), |Params| its request, |Results| what a request is answered with. The owner
// makes each fetcher through the factory handed to Start, binding the Attempt into
// the fetcher's reply; the reply then goes back to the queue through TakeFetcher and
// Fail or Answer, on the fetch runner.
//
// Threads: Fetch and FetchRound only post and may be called on any thread (under the
// owner's lock too); the rest runs on the fetch runner, except Shutdown, which the
// owner's destructor calls.
#ifndef INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_QUEUE_H_
#define INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_QUEUE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "internal/vocari/users/delay_closure.h"
#include "internal/vocari/users/fetch_retry.h"
#include "shared/auth/auth_types.h"
#include "shared/utils/log_helpers.h"

namespace vocari_client {

// Tells tasks on a fetch runner whether their queue still exists. Production stops
// the fetch thread before the queue goes; a test's runner outlives it.
class FetchLiveness : public base::RefCountedThreadSafe<FetchLiveness> {
 public:
  bool alive() {
    base::AutoLock hold(lock_);
    return alive_;
  }
  void Kill() {
    base::AutoLock hold(lock_);
    alive_ = false;
  }

 private:
  friend class base::RefCountedThreadSafe<FetchLiveness>;
  ~FetchLiveness() = default;
  base::Lock lock_;
  bool alive_ = true;
};

// What one refresh round over the signed-in users has to do.
struct RefreshRoundPlan {
  // A user known from the last full round signed out, or a new one signed in.
  bool changed = false;
  // The round fetches every signed-in user again.
  bool refetch = false;
};

// Compares the users of the last full round, |known_user_ids|, with |tokens|. Each
// known user without a token goes to |clear_user| (its data goes) with the line
// "Clearing data for signed out user". A signed-in user not known, or |force|, makes
// the round refetch; |known_user_ids| then becomes the users of |tokens|, in order.
RefreshRoundPlan PlanRefreshRound(bool force, const std::vector<vocari::AuthToken>& tokens,
                                  std::vector<std::string>* known_user_ids,
                                  const std::function<void(const std::string&)>& clear_user);

// One request's fetch: the same user, request and answer through every retry.
template <typename Params, typename... Results>
struct EnrollmentFetchAttempt {
  std::string user_id;
  Params params;
  // May be null: only the requests queued behind it, if any, are answered.
  base::OnceCallback<void(Results...)> done;
  base::scoped_refptr<DelayClosure> delay_closure;
  int32_t retries_left = kEnrollmentFetchRetries;
};

template <typename Fetcher, typename Params, typename... Results>
class EnrollmentFetchQueue {
 public:
  using DoneCallback = base::OnceCallback<void(Results...)>;
  using Attempt = EnrollmentFetchAttempt<Params, Results...>;
  // Makes the fetcher of |attempt|, which hands its reply, with |attempt|, to the
  // owner on the fetch runner.
  using FetcherFactory = base::RepeatingCallback<std::unique_ptr<Fetcher>(Attempt attempt)>;

  EnrollmentFetchQueue() = default;
  EnrollmentFetchQueue(const EnrollmentFetchQueue&) = delete;
  EnrollmentFetchQueue& operator=(const EnrollmentFetchQueue&) = delete;
  ~EnrollmentFetchQueue() { Shutdown(); }

  // |runner| null: the queue's own "CloudFetcherThread"; |rand_double| null:
  // base::RandDouble. A request whose last attempt failed is answered with |failed|.
  void Start(base::scoped_refptr<base::SequencedTaskRunner> runner,
             base::RepeatingCallback<double()> rand_double, FetcherFactory create_fetcher,
             std::decay_t<Results>... failed) {
    if (runner) {
      runner_ = std::move(runner);
    } else {
      thread_ = std::make_unique<base::Thread>("CloudFetcherThread");
      CHECK(thread_->Start());
      runner_ = thread_->task_runner();
    }
    rand_double_ = rand_double ? std::move(rand_double) : base::BindRepeating(&base::RandDouble);
    create_fetcher_ = std::move(create_fetcher);
    failed_ = std::make_tuple(std::move(failed)...);
    liveness_ = base::MakeRefCounted<FetchLiveness>();
  }

  // Cancels every fetcher and stops the thread; pending retries never run and
  // queued requests are never answered. Idempotent; nothing for a queue never
  // started.
  void Shutdown() {
    if (!liveness_) return;
    if (thread_) {
      runner_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("CancelAllFetchers"),
                        base::BindOnce(&EnrollmentFetchQueue::CancelAllFetchers,
                                       base::Unretained(this)));
      // Runs what was queued before (the cancel among them); delayed retries never run.
      thread_->Stop();
      thread_.reset();
    } else if (runner_->RunsTasksInCurrentSequence()) {
      CancelAllFetchers();
    }
    liveness_->Kill();
    liveness_ = nullptr;
  }

  // One user's request; its own delay closure (one count, held) runs
  // |on_data_changed| only once the fetch stored something.
  void Fetch(const std::string& user_id, Params params, DoneCallback done,
             base::RepeatingClosure on_data_changed) {
    Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("CheckAndFetchData"),
         Attempt{user_id, std::move(params), std::move(done),
                 base::MakeRefCounted<DelayClosure>(1, true, std::move(on_data_changed)),
                 kEnrollmentFetchRetries},
         base::TimeDelta());
  }

  // A round: one fetch per token, sharing one delay closure of as many counts, held
  // when |hold|.
  void FetchRound(const std::vector<vocari::AuthToken>& tokens, bool hold,
                  base::RepeatingClosure on_data_changed,
                  const std::function<Params(const vocari::AuthToken&)>& make_params,
                  const std::function<DoneCallback(const std::string&)>& make_done) {
    auto delay_closure = base::MakeRefCounted<DelayClosure>(static_cast<int32_t>(tokens.size()),
                                                            hold, std::move(on_data_changed));
    for (const vocari::AuthToken& token : tokens) {
      Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("RefreshEnrollmentDataLocked"),
           Attempt{token.user_id, make_params(token), make_done(token.user_id), delay_closure,
                   kEnrollmentFetchRetries},
           base::TimeDelta());
    }
  }

  // The fetcher that just replied for |user_id|; the caller keeps it until its
  // reply handling returns (a fetcher calls nothing after its reply).
  std::unique_ptr<Fetcher> TakeFetcher(const std::string& user_id) {
    return std::move(fetchers_[user_id]);
  }

  // A failed attempt: tried again after the wait while retries are left, else the
  // request and those queued behind it get the failure answer.
  void Fail(Attempt attempt) {
    if (vocari::IsPiiLoggingEnabled()) {
      LOG(ERROR) << "Failed to download enrollment data for user " << attempt.user_id;
    } else {
      LOG(ERROR) << "Failed to download enrollment data for user";
    }
    if (attempt.retries_left < 1) {
      attempt.delay_closure->CountDown();
      std::apply([&](auto&... failed) { Answer(std::move(attempt), failed...); }, failed_);
      return;
    }
    const double delay_ms =
        EnrollmentFetchRetryDelayMs(attempt.retries_left, rand_double_.Run());
    LOG(INFO) << "Retrying enrollment data fetch after " << delay_ms
              << " ms. Retries left: " << attempt.retries_left;
    --attempt.retries_left;
    Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("HandleFetchEnrollmentResponse"), std::move(attempt),
         base::Milliseconds(static_cast<int64_t>(delay_ms)));
  }

  // Answers the request of |attempt|, then every request queued behind it, in order.
  void Answer(Attempt attempt, Results... results) {
    if (attempt.done) std::move(attempt.done).Run(results...);
    auto it = queued_.find(attempt.user_id);
    if (it == queued_.end()) return;
    std::vector<DoneCallback> callbacks = std::move(it->second);
    queued_.erase(it);
    for (DoneCallback& callback : callbacks) {
      if (callback) std::move(callback).Run(results...);
    }
    LOG(INFO) << "Done running queued callbacks.";
  }

 private:
  void Post(const base::Location& location, Attempt attempt, base::TimeDelta delay) {
    runner_->PostDelayedTask(
        location,
        base::BindOnce(
            [](base::scoped_refptr<FetchLiveness> liveness, EnrollmentFetchQueue* queue,
               Attempt attempt) {
              if (liveness->alive()) queue->StartAttempt(std::move(attempt));
            },
            liveness_, base::Unretained(this), std::move(attempt)),
        delay);
  }

  void StartAttempt(Attempt attempt) {
    std::unique_ptr<Fetcher>& fetcher = fetchers_[attempt.user_id];
    if (fetcher) {
      if (vocari::IsPiiLoggingEnabled())
        LOG(INFO) << "Previous data fetch in-flight for user " << attempt.user_id;
      std::vector<DoneCallback>& queue = queued_[attempt.user_id];
      queue.push_back(std::move(attempt.done));
      LOG(INFO) << queue.size() << " callbacks in queue.";
      attempt.delay_closure->CountDown();
      return;
    }
    fetcher = create_fetcher_.Run(std::move(attempt));
  }

  void CancelAllFetchers() {
    for (auto& entry : fetchers_) {
      if (!entry.second) continue;
      entry.second->Cancel();
      entry.second.reset();
    }
  }

  std::unique_ptr<base::Thread> thread_;
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
  base::RepeatingCallback<double()> rand_double_;
  FetcherFactory create_fetcher_;
  std::tuple<std::decay_t<Results>...> failed_;
  // Fetch runner only.
  std::map<std::string, std::unique_ptr<Fetcher>> fetchers_;
  std::map<std::string, std::vector<DoneCallback>> queued_;
  base::scoped_refptr<FetchLiveness> liveness_;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_USERS_ENROLLMENT_FETCH_QUEUE_H_
