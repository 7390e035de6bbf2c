// Fetches, on request, a signed-in user's face-match enrollment images from the
// speech service and hands every result to the host's Glint API delegate (slot 14);
// remembers per user which images (by instance id) it has fetched, in
// "face/face_enrollment_data.pb.raw". At start it moves the legacy face model file
// into the secure store once.
//
// Owned by the manager controller when face enrollment is enabled; its operations
// run on the controller's thread. Fetches, retries and results run on its own
// "CloudFetcherThread"; the state they share sits behind one lock. Immediate
// refusals reach the host on the caller's thread after the lock was released.
#ifndef INTERNAL_VOCARI_FACE_FACE_INFO_MANAGER_H_
#define INTERNAL_VOCARI_FACE_FACE_INFO_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "internal/vocari/config/internal_config.h"
#include "internal/vocari/face/face.pb.h"
#include "internal/vocari/face/face_match_enrollment_fetcher.h"
#include "shared/auth/auth_types.h"

namespace vocari_client {

class LibvocariRuntime;
template <typename Params, typename... Results>
struct EnrollmentFetchAttempt;
template <typename Fetcher, typename Params, typename... Results>
class EnrollmentFetchQueue;

extern const char kFaceEnrollmentDataFile[];
extern const char kFaceModelsFile[];
extern const char kFaceModelsEncryptedFile[];

class FaceInfoManager {
 public:
  // (error, retryable, reply): 0 with the reply on success, 2 with retryable after
  // the last failed attempt.
  using DoneCallback = base::OnceCallback<void(int32_t, bool, const std::string&)>;

  // What tests put in place of the fetch thread, the jitter source and the speech
  // service's transports.
  struct TestSeams {
    base::scoped_refptr<base::SequencedTaskRunner> fetch_runner;
    base::RepeatingCallback<double()> rand_double;
    std::unique_ptr<vocari::TransportFactory> transport_factory;
    TestSeams();
    TestSeams(TestSeams&&);
    ~TestSeams();
  };

  // |runtime| is borrowed and must outlive the manager; it gives the file provider
  // and the host's delegate. Reads the stored files before it returns.
  FaceInfoManager(LibvocariRuntime* runtime, const InternalConfig& config,
                  const std::vector<vocari::AuthToken>& tokens, int32_t auth_error,
                  base::RepeatingClosure on_data_changed);
  FaceInfoManager(LibvocariRuntime* runtime, const InternalConfig& config,
                  const std::vector<vocari::AuthToken>& tokens, int32_t auth_error,
                  base::RepeatingClosure on_data_changed, TestSeams seams);
  FaceInfoManager(const FaceInfoManager&) = delete;
  FaceInfoManager& operator=(const FaceInfoManager&) = delete;
  virtual ~FaceInfoManager();

  virtual void CheckAndFetchData(const std::string& user_id, const std::string& fetch_key);
  virtual void RefreshEnrollmentData();
  virtual void SetAuthTokens(const std::vector<vocari::AuthToken>& tokens);

 protected:
  // For test subclasses: starts no thread and reads no file.
  FaceInfoManager();

 private:
  using FetchAttempt =
      EnrollmentFetchAttempt<FaceEnrollmentFetchParams, int32_t, bool, const std::string&>;
  using FetchQueue = EnrollmentFetchQueue<FaceMatchEnrollmentFetcher, FaceEnrollmentFetchParams,
                                          int32_t, bool, const std::string&>;

  void MigrateFaceModels();
  void LoadEnrollmentData();
  void WriteEnrollmentData();
  void RefreshEnrollmentDataLocked(bool force);
  std::vector<std::string> InstanceIdsLocked(const std::string& user_id);
  // Fetch thread.
  std::unique_ptr<FaceMatchEnrollmentFetcher> CreateFetcher(FetchAttempt attempt);
  void HandleFetchEnrollmentResponse(FetchAttempt attempt, bool success, std::string reply);
  void StoreEnrollmentData(const std::string& user_id, const std::string& reply);
  void NotifyFaceEnrollmentData(const std::string& user_id, int32_t error, bool retryable,
                                const std::string& reply);
  DoneCallback NotifyCallback(const std::string& user_id);

  LibvocariRuntime* const runtime_ = nullptr;
  base::RepeatingClosure on_data_changed_;
  InternalConfig config_;
  std::unique_ptr<vocari::TransportFactory> transport_factory_;
  // Null in a test subclass.
  std::unique_ptr<FetchQueue> fetches_;
  base::Lock lock_;
  std::vector<vocari::AuthToken> tokens_;
  std::vector<std::string> known_user_ids_;
  face::AllEnrollmentData enrollment_data_;
  int32_t auth_error_ = 0;
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_FACE_FACE_INFO_MANAGER_H_
