// Gives the rest of the system the bytes of a resource by id (a prompt, an earcon, a
// hotword model part). It looks in the downloaded resource packs first (a TTS pack,
// then a HOTWORD pack, each a data pack), then asks the platform's file provider,
// then falls back on eight clips compiled into the library (ids 0 to 7).
//
// The cloud points the device at new packs through SetResourceOptions: the manager
// downloads the pack over https, retrying with back-off until it gets status 200,
// checks it, stores it and its metadata below the file provider's storage, asks its
// owner to reconfigure and then publishes a device-state event (7 for TTS, 8 for
// HOTWORD) through the publisher "ResourceManagerDeviceState". Saved packs are loaded
// at construction. Download errors never surface; a pack that does not load or check
// is dropped and the previous one stays.
//
// Threads: created on the manager thread, whose task runner it keeps, and destroyed
// there (CHECK). GetResource, GetHotwordModel and GetTtsResourcePack may be called on
// any thread; SetResourceOptions too, but its work, the downloads, their completions
// and the saving run on the manager thread. The owner's reconfigure callback runs on
// the manager thread; the closure it is given may be run on any thread and publishes
// the event from the manager thread.
//
// Owned by the manager implementation; borrows the runtime registry (its file
// provider, HTTP connection factory and metrics manager), which must outlive it.
// Destruction cancels every download; late completions are dropped.
#ifndef INTERNAL_VOCARI_RESOURCES_RESOURCE_MANAGER_H_
#define INTERNAL_VOCARI_RESOURCES_RESOURCE_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "shared/utils/net/http_connection_utils.h"

namespace base {
class TickClock;
}  // namespace base

namespace vocari_client {

class DataPack;
class LibvocariRuntime;

namespace monitoring {
class EventPublisher;
}  // namespace monitoring

namespace net {
class HttpRequestRetrier;
}  // namespace net

class ResourceManager {
 public:
  enum ResourceKind : int32_t {
    COMBINED = 0,
    HOTWORD = 1,
    TTS = 2,
  };

  // What a saved pack is: its file name and where it came from.
  struct ResourceMetadata {
    std::string location;
    std::string download_url;
  };

  // Receives a closure to run once the owner has reconfigured.
  using ReconfigureCallback = base::RepeatingCallback<void(base::OnceClosure)>;

  // |libvocari_runtime| and |reconfigure_callback| must be set (CHECK). A resource
  // among 1000 to 1005 that cannot be found is logged at ERROR; construction goes on.
  ResourceManager(LibvocariRuntime* libvocari_runtime, bool hotword_disabled,
                  ReconfigureCallback reconfigure_callback);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;
  virtual ~ResourceManager();

  // True and the bytes in |out| when resource |id| is found; otherwise false and
  // |out| untouched.
  virtual bool GetResource(int id, std::string* out);
  // Asks for the pack of |kind| to come from |url|. Only https URLs are fetched.
  virtual void SetResourceOptions(ResourceKind kind, const std::string& url);
  // The hotword model (resource 2500); |out| is empty and the result false when there
  // is none.
  virtual bool GetHotwordModel(std::string* out);
  // Where the loaded TTS pack came from; empty while no TTS pack was ever loaded.
  virtual std::string GetTtsResourcePack();

  // Test settings, never used in production.
  // Lets SetResourceOptions fetch plain "http" URLs too (for a loopback server).
  void set_allow_plain_http_for_testing(bool allow) { allow_plain_http_ = allow; }
  // The back-off clock of later downloads (null: the real one).
  void set_tick_clock_for_testing(const base::TickClock* tick_clock) { tick_clock_ = tick_clock; }
  // Restarts the rotation of resource 1000 in packs.
  static void ResetRotationForTesting();

 private:
  // One pack kind: the loaded pack, the bytes it reads from (a heap block that never
  // moves while the pack points into it), its metadata, and the download under way.
  struct ResourceEntry {
    ResourceEntry();
    ResourceEntry(ResourceEntry&&);
    ~ResourceEntry();

    std::unique_ptr<DataPack> data_pack;
    ResourceMetadata metadata;
    std::unique_ptr<const std::string> data;
    vocari::HttpRequest request;
    base::scoped_refptr<net::HttpRequestRetrier> retrier;
  };

  // Looks |id| up in |entry|'s pack through the pack-id table (mutex held).
  bool GetResourceFromPack(const ResourceEntry& entry, int id, std::string* out);
  ResourceEntry& EntryFor(ResourceKind kind);
  void LoadSavedResource(ResourceKind kind);
  bool LoadNewResource(ResourceKind kind, std::string bytes, const std::string& download_url);
  void SetResourceOptionsOnTaskRunner(ResourceKind kind, const std::string& url);
  bool IsFetchableUrl(const std::string& url) const;
  void OnResourceDownloaded(ResourceKind kind, vocari::HttpResponse response);
  void SaveResource(ResourceKind kind);
  void PublishDeviceStateEvent(ResourceKind kind);
  static void CancelDownload(ResourceEntry* entry);

  LibvocariRuntime* const libvocari_runtime_;
  const bool hotword_disabled_;
  const ReconfigureCallback reconfigure_callback_;
  const base::scoped_refptr<base::SingleThreadTaskRunner> task_runner_;
  std::mutex mutex_;
  // Guarded by |mutex_|; the downloads are touched only on |task_runner_|.
  std::map<ResourceKind, ResourceEntry> entries_;
  std::unique_ptr<monitoring::EventPublisher> publisher_;
  bool allow_plain_http_ = false;
  const base::TickClock* tick_clock_ = nullptr;
  base::WeakPtrFactory<ResourceManager> weak_factory_{this};  // Last member.
};

// "COMBINED", "HOTWORD", "TTS"; another value prints as its number.
std::ostream& operator<<(std::ostream& out, ResourceManager::ResourceKind kind);

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_RESOURCES_RESOURCE_MANAGER_H_
