/*
 * Keeps one entry per pack kind in |entries_| and answers lookups from those packs before turning
 * to the platform and the built-in clips. Saved and downloaded bytes pass through the same checks
 * in LoadNewResource, which replaces an entry only after the new pack has passed. A download goes
 * from SetResourceOptions through a task on the manager thread and a retrier to
 * OnResourceDownloaded, which loads, saves and then asks the owner to reconfigure. |mutex_| guards
 * the entries against lookups on other threads; it is not recursive, so a step that holds it must
 * not call anything that takes it again.
 */
#include "internal/vocari/resources/resource_manager.h"

#include <atomic>
#include <utility>

#include "base/bind.h"
#include "base/json/json_comment_strip.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/values.h"
#include "contrib/platform/file_provider.h"
#include "internal/net/base/backoff_entry.h"
#include "internal/net/http/http_request_retrier.h"
#include "internal/vocari/controller/libvocari_runtime.h"
#include "internal/vocari/monitoring/monitoring.h"
#include "internal/vocari/monitoring/monitoring_event.h"
#include "internal/vocari/resources/builtin_resource_clips.h"
#include "internal/vocari/resources/data_pack/data_pack.h"
#include "shared/utils/bind_to_task_runner.h"

namespace vocari_client {

namespace {

// Where each kind is kept, relative to the file provider's storage, and the
// device-state event a new pack of that kind publishes (0: none).
struct KindTable {
  // |pack_path| is also the one location that ParseMetadata accepts for the kind.
  const char* metadata_path;
  const char* pack_path;
  int32_t device_state_event;
};

// Rows are indexed by the enum's value, so their order must follow COMBINED 0, HOTWORD 1, TTS 2. A
// kind outside that range gives null.
const KindTable* TableFor(ResourceManager::ResourceKind kind) {
  static const KindTable kTables[] = {
      {"vocari/resources/resource_pack_metadata", "vocari/resources/resource_data.pak", 0},
      {"vocari/resources/resource_hotword_metadata", "vocari/resources/resource_hotword.pak", 8},
      {"vocari/resources/resource_tts_metadata", "vocari/resources/resource_tts.pak", 7},
  };
  if (kind < ResourceManager::COMBINED || kind > ResourceManager::TTS) return nullptr;
  return &kTables[kind];
}

constexpr int kHotwordModelId = 2500;

// Rotates resource 1000 through its three pack entries. Any thread may look it up, so
// the turn is taken atomically.
std::atomic<uint32_t> g_general_error_turn{0};

// Steps before it answers: from a turn of 0 the entries come as 33709, 33710, 33708, and then
// round again.
uint16_t NextGeneralErrorEntry() {
  uint32_t turn = g_general_error_turn.load();
  uint32_t next = 0;
  // A failed exchange stores the current value in |turn|, so the loop works out |next| afresh and
  // no step is lost between two threads.
  do {
    next = (turn + 1) % 3;
  } while (!g_general_error_turn.compare_exchange_weak(turn, next));
  return static_cast<uint16_t>(33708 + next);
}

// The data-pack entry of a resource id; false for an id packs do not serve.
bool PackEntryFor(int id, uint16_t* entry) {
  switch (id) {
    // Asking for 1000 moves the rotation on, even if the pack then turns out to lack the entry.
    // The other ids have fixed entries.
    case 1000: *entry = NextGeneralErrorEntry(); return true;
    case 1001: *entry = 33711; return true;
    case 1002: *entry = 33712; return true;
    case 1003: *entry = 33713; return true;
    case 1004: *entry = 33714; return true;
    case 1005: *entry = 33715; return true;
    case 2000: *entry = 33701; return true;
    case 2001: *entry = 33703; return true;
    case 2002: *entry = 33704; return true;
    case 2003: *entry = 33705; return true;
    case 2004: *entry = 33706; return true;
    case 2005: *entry = 33713; return true;
    case 2006: *entry = 33716; return true;
    case 2007: *entry = 33717; return true;
    case 2501: *entry = 33801; return true;
    default: return false;
  }
}

// The metadata of a saved pack. Only the kind's own pack file is ever written, so any
// other location is treated as unreadable metadata rather than followed.
ResourceManager::ResourceMetadata ParseMetadata(const std::string& text,
                                                const std::string& expected_location) {
  // Returned as it is on a failed read; LoadSavedResource takes an empty location to mean that
  // there is nothing to load.
  ResourceManager::ResourceMetadata metadata;
  std::optional<base::Value> value =
      base::JSONReader::Read(base::StripJsonCommentsAndTrailingCommas(text));
  if (!value || !value->is_dict()) {
    LOG(WARNING) << "Couldn't successfully read the resource pack metadata.";
    return metadata;
  }
  if (const std::string* location = value->FindStringKey("location")) {
    metadata.location = *location;
  }
  // A missing URL is no failure: the pack can still load, but a later request then finds no URL to
  // match and does not count the pack as already present.
  if (const std::string* url = value->FindStringKey("download_url")) {
    metadata.download_url = *url;
  }
  if (!metadata.location.empty() && metadata.location != expected_location) {
    LOG(WARNING) << "Couldn't successfully read the resource pack metadata.";
    return ResourceManager::ResourceMetadata();
  }
  return metadata;
}

// Before jitter the delays double from 2 s to 4 s, 8 s and so on, up to 1,024 s after ten
// failures; the next doubling, 2,048 s, is cut to the maximum of 1,800 s.
const vocari_client::net::BackoffEntry::Policy kDownloadBackoffPolicy = {
    0,        // Errors ignored before backing off.
    2000,     // Initial delay, ms.
    2.0,      // Multiply factor.
    0.1,      // Jitter factor.
    1800000,  // Maximum delay, ms: 30 minutes.
    -1,       // Entry lifetime: never discarded.
    false,    // The initial delay is not forced.
};

// Resource packs (voices, hotword models) are the largest replies the library
// fetches: bounded well above any real pack, and given time for a slow link.
constexpr size_t kMaxResourcePackBytes = 64 * 1024 * 1024;
// A reply of the full 67,108,864 bytes fits into these 1,800 seconds at about 37,300 bytes per
// second.
constexpr base::TimeDelta kResourceDownloadTimeout = base::Minutes(30);

}  // namespace

std::ostream& operator<<(std::ostream& out, ResourceManager::ResourceKind kind) {
  switch (kind) {
    case ResourceManager::COMBINED: return out << "COMBINED";
    case ResourceManager::HOTWORD: return out << "HOTWORD";
    case ResourceManager::TTS: return out << "TTS";
  }
  // The cast selects the integer output; streaming |kind| itself would call this operator again
  // without end.
  return out << static_cast<int32_t>(kind);
}

// Defined here because the header only forward-declares DataPack and the retrier, and destroying
// the smart pointers needs the complete types.
ResourceManager::ResourceEntry::ResourceEntry() = default;
ResourceManager::ResourceEntry::ResourceEntry(ResourceEntry&&) = default;
ResourceManager::ResourceEntry::~ResourceEntry() = default;

ResourceManager::ResourceManager(LibvocariRuntime* libvocari_runtime, bool hotword_disabled,
                                 ReconfigureCallback reconfigure_callback)
    : libvocari_runtime_(libvocari_runtime),
      hotword_disabled_(hotword_disabled),
      reconfigure_callback_(std::move(reconfigure_callback)),
      task_runner_(base::ThreadTaskRunnerHandle::Get()) {
  CHECK(libvocari_runtime_);
  CHECK(reconfigure_callback_);
  // Both entries exist, empty, from the start; COMBINED gets one only when EntryFor is first asked
  // for it.
  entries_[HOTWORD];
  entries_[TTS];
  // No pack is loaded yet, so these come from the platform. A platform without them
  // still works; only the spoken error prompts are missing.
  for (int id = vocari::FileProvider::kGeneralError;
       id <= vocari::FileProvider::kNetworkConnectingError; ++id) {
    std::string dummy_resource;
    // A virtual call in a constructor runs this class's own GetResource, even when a subclass
    // overrides it.
    if (!GetResource(id, &dummy_resource)) LOG(ERROR) << "Did not find resource: " << id;
  }
  // Has to exist before the saved packs are loaded, because each one that loads publishes its
  // event through it at once.
  publisher_ = libvocari_runtime_->GetMetricsManager()->CreatePublisher<monitoring::DeviceStateEvent>(
      "ResourceManagerDeviceState");
  LoadSavedResource(HOTWORD);
  LoadSavedResource(TTS);
}

ResourceManager::~ResourceManager() {
  // Tasks and callbacks hold weak pointers that are checked on this thread, so destruction
  // elsewhere could race with a call already under way.
  CHECK(task_runner_->BelongsToCurrentThread());
  // A retrier is kept alive by its own pending attempt; cancelled, it sends nothing
  // more, so no download outlives the manager.
  for (auto& kind_and_entry : entries_) CancelDownload(&kind_and_entry.second);
}

// The next lookup after a reset yields 33709, as the turn advances before it is used.
void ResourceManager::ResetRotationForTesting() { g_general_error_turn = 0; }

// operator[] adds an empty entry for a new kind, so callers hold |mutex_|. The reference stays
// valid when other kinds are added, since std::map does not move its elements.
ResourceManager::ResourceEntry& ResourceManager::EntryFor(ResourceKind kind) {
  return entries_[kind];
}

bool ResourceManager::GetResourceFromPack(const ResourceEntry& entry, int id, std::string* out) {
  // Tested before the id is mapped, so that an entry without a pack does not use up a turn of
  // resource 1000.
  if (!entry.data_pack) return false;
  uint16_t pack_entry = 0;
  if (!PackEntryFor(id, &pack_entry)) return false;
  return entry.data_pack->GetStringPiece(pack_entry, out);
}

bool ResourceManager::GetResource(int id, std::string* out) {
  {
    // Held until the bytes are copied into |out|; otherwise a newly loaded pack could free them
    // during the copy.
    std::lock_guard<std::mutex> hold(mutex_);
    auto tts = entries_.find(TTS);
    if (tts != entries_.end() && GetResourceFromPack(tts->second, id, out)) {
      LOG(INFO) << "TTS pack provides " << id << " of size " << out->size();
      return true;
    }
    // Reached when there is no TTS pack as well as when the TTS pack lacks this id.
    auto hotword = entries_.find(HOTWORD);
    if (hotword != entries_.end() && GetResourceFromPack(hotword->second, id, out)) {
      LOG(INFO) << "HOTWORD pack provides " << id << " of size " << out->size();
      return true;
    }
  }
  // Asked outside the lock, so a slow platform read does not hold up pack lookups or loading on
  // other threads.
  vocari::FileProvider* file_provider = libvocari_runtime_->GetFileProvider();
  if (file_provider->GetResource(id, out)) return true;
  // The clip's index is the id itself, so negative ids have to be ruled out before the array is
  // read.
  if (id >= 0 && id < kBuiltinResourceClipCount) {
    out->assign(reinterpret_cast<const char*>(kBuiltinResourceClips[id].data),
                kBuiltinResourceClips[id].size);
    return true;
  }
  return false;
}

bool ResourceManager::GetHotwordModel(std::string* out) {
  // GetResource leaves |out| alone on a miss, so it is cleared first to keep old bytes from
  // passing for a model.
  out->clear();
  return GetResource(kHotwordModelId, out);
}

std::string ResourceManager::GetTtsResourcePack() {
  std::lock_guard<std::mutex> hold(mutex_);
  return EntryFor(TTS).metadata.download_url;
}

void ResourceManager::LoadSavedResource(ResourceKind kind) {
  const KindTable* table = TableFor(kind);
  vocari::FileProvider* file_provider = libvocari_runtime_->GetFileProvider();
  LOG(INFO) << "Attempting to load saved resource metadata from " << table->metadata_path;
  const ResourceMetadata metadata =
      ParseMetadata(file_provider->ReadFile(table->metadata_path), table->pack_path);
  // Covers metadata that does not parse, has no location or names another file; the entry then
  // stays empty.
  if (metadata.location.empty()) return;
  LOG(INFO) << "Attempting to load saved resource from " << metadata.location;
  // A saved file is checked like a download, so one damaged in storage is dropped. The event
  // follows directly, with no request to reconfigure.
  if (LoadNewResource(kind, file_provider->ReadFile(metadata.location), metadata.download_url)) {
    PublishDeviceStateEvent(kind);
  }
}

bool ResourceManager::LoadNewResource(ResourceKind kind, std::string bytes,
                                      const std::string& download_url) {
  // The pack reads from this block for as long as it lives, so the block is made
  // once and never moved.
  auto data = std::make_unique<const std::string>(std::move(bytes));
  // Declared after |data| and so destroyed before it on an early return, which keeps the pack from
  // outliving its bytes.
  auto data_pack = std::make_unique<DataPack>();
  if (!data_pack->LoadFromBuffer(*data)) {
    LOG(ERROR) << "Failed to load the new data_pack with size: " << data->size();
    return false;
  }

  // Stays false for COMBINED and for unknown kinds, so their packs are refused even when the index
  // is sound.
  bool valid = false;
  if (kind == HOTWORD) {
    // Its readers check the hotword model themselves.
    valid = true;
  } else if (kind == TTS) {
    valid = true;
    // The loop goes on after a miss, so that each id that fails gets its own ERROR line.
    for (int id = vocari::FileProvider::kGeneralError;
         id <= vocari::FileProvider::kNetworkConnectingError; ++id) {
      uint16_t pack_entry = 0;
      std::string unused;
      if (!PackEntryFor(id, &pack_entry) || !data_pack->GetStringPiece(pack_entry, &unused)) {
        LOG(ERROR) << "The downloaded resource pack is missing resource id: " << id;
        valid = false;
      }
    }
  }
  if (!valid) {
    LOG(WARNING) << "The resource pack downloaded is not valid.";
    return false;
  }

  // Taken only for the swap: parsing and checking worked on local objects, so lookups went on
  // meanwhile and a refused pack left the entry as it was.
  std::lock_guard<std::mutex> hold(mutex_);
  ResourceEntry& entry = EntryFor(kind);
  // The old pack goes before the old bytes. In the reverse order it would point into freed memory
  // until it was replaced.
  entry.data_pack = std::move(data_pack);
  entry.data = std::move(data);
  // The location comes from the table, so the metadata saved later passes the check in
  // ParseMetadata at the next start.
  entry.metadata = ResourceMetadata{TableFor(kind)->pack_path, download_url};
  return true;
}

bool ResourceManager::IsFetchableUrl(const std::string& url) const {
  if (base::StartsWith(url, "https://", base::CompareCase::INSENSITIVE_ASCII)) return true;
  return allow_plain_http_ &&
         base::StartsWith(url, "http://", base::CompareCase::INSENSITIVE_ASCII);
}

void ResourceManager::SetResourceOptions(ResourceKind kind, const std::string& url) {
  // Posted even when the caller is already on the manager thread, so nothing has happened yet when
  // this returns. The weak pointer drops the task if the manager is gone by then.
  task_runner_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("SetResourceOptions"),
      base::BindOnce(&ResourceManager::SetResourceOptionsOnTaskRunner,
                     weak_factory_.GetWeakPtr(), kind, url));
}

void ResourceManager::CancelDownload(ResourceEntry* entry) {
  // Cancelled before the reference is released, since dropping the reference alone would not stop
  // a pending attempt. Apart from the destructor, callers hold |mutex_|.
  if (entry->retrier) {
    entry->retrier->Cancel();
    entry->retrier = nullptr;
  }
  entry->request = vocari::HttpRequest();
}

void ResourceManager::SetResourceOptionsOnTaskRunner(ResourceKind kind, const std::string& url) {
  // The URL comes from the network: only https is fetched.
  if (!IsFetchableUrl(url)) {
    LOG(WARNING) << "Not downloading " << kind << " resources from a URL that is not https: "
                 << url;
    // A refused URL changes nothing: the loaded pack stays, and so does a download already under
    // way.
    return;
  }

  // A second reference that survives the lock. If Start() reports a failure at once,
  // OnResourceDownloaded takes |mutex_| and clears the entry's own reference while the retrier is
  // still running.
  base::scoped_refptr<net::HttpRequestRetrier> retrier;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ResourceEntry& entry = EntryFor(kind);
    bool needed = true;
    if (kind == HOTWORD && hotword_disabled_) {
      LOG(INFO) << "Hotword resources are unnecessary because hotword is disabled.";
      needed = false;
    } else if (entry.data_pack && entry.metadata.download_url == url) {
      LOG(INFO) << "Device already has  " << kind << " resources from " << url;
      needed = false;
    }
    if (!needed) {
      // A download for another URL is no longer wanted. With A loaded and B on its way, a new
      // request for A stops B and keeps A.
      CancelDownload(&entry);
      return;
    }

    if (entry.retrier) {
      // Repeating the same request must not restart the transfer or reset its back-off.
      if (entry.request.url == url) {
        LOG(INFO) << "Ignoring set resource options request because these resources are "
                     "already being downloaded for "
                  << kind;
        return;
      }
      // The latest URL wins, and at most one download per kind is under way.
      CancelDownload(&entry);
    }

    LOG(INFO) << "Attempting to download " << kind << " resources from: " << url;
    entry.request = vocari::HttpRequest();
    entry.request.factory = libvocari_runtime_->GetHttpConnectionFactory();
    entry.request.url = url;
    entry.request.method = vocari_client::net::HttpConnection::GET;
    entry.request.max_response_bytes = kMaxResourcePackBytes;
    entry.request.timeout = kResourceDownloadTimeout;
    // The entry keeps its own request as well: its URL is compared with later requests and read
    // again on completion.
    entry.retrier = net::HttpRequestRetrier::Create(
        entry.request,
        base::BindOnce(&ResourceManager::OnResourceDownloaded, weak_factory_.GetWeakPtr(), kind),
        kDownloadBackoffPolicy, std::nullopt, std::nullopt, tick_clock_);
    retrier = entry.retrier;
  }
  // Started outside the lock: a connection may report a set-up failure at once.
  retrier->Start();
}

void ResourceManager::OnResourceDownloaded(ResourceKind kind, vocari::HttpResponse response) {
  std::string url;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ResourceEntry& entry = EntryFor(kind);
    // Read before the request is reset below, which would erase it.
    url = entry.request.url;
    // Cleared whether or not the pack turns out usable, so that after a bad pack a new request for
    // the same URL starts again instead of being ignored as under way.
    entry.retrier = nullptr;
    entry.request = vocari::HttpRequest();
  }
  if (!LoadNewResource(kind, std::move(response.body), url)) {
    LOG(WARNING) << "Could not load new resource data of type " << kind;
    return;
  }
  LOG(INFO) << "Successfully loaded the new resource data of type " << kind;
  // A failed save is only logged: the new pack is still used from memory and the owner is still
  // told.
  SaveResource(kind);
  // The event waits until the owner runs this closure. Bound to a weak pointer, it does nothing
  // once the manager is gone.
  reconfigure_callback_.Run(BindToCurrentTaskRunner(base::BindOnce(
      &ResourceManager::PublishDeviceStateEvent, weak_factory_.GetWeakPtr(), kind)));
}

// Needs an entry that holds bytes, which the successful load just before guarantees. That load
// also lets only HOTWORD and TTS through, so the table row exists.
void ResourceManager::SaveResource(ResourceKind kind) {
  const KindTable* table = TableFor(kind);
  vocari::FileProvider* file_provider = libvocari_runtime_->GetFileProvider();
  std::lock_guard<std::mutex> hold(mutex_);
  const ResourceEntry& entry = EntryFor(kind);
  // The pack is written before its metadata, and a failure ends the save here, so the new URL is
  // not recorded for a pack that was not stored.
  if (!file_provider->WriteFile(table->pack_path, *entry.data)) {
    LOG(ERROR) << "Failed to write the resource pack to file.";
    return;
  }
  // These two keys must match the ones ParseMetadata reads.
  base::Value metadata(base::Value::Type::DICTIONARY);
  metadata.SetStringKey("location", entry.metadata.location);
  metadata.SetStringKey("download_url", entry.metadata.download_url);
  const std::string json = base::JSONWriter::Write(metadata);
  // Even an empty dictionary is written as text, so an empty string can only mean failure.
  if (json.empty()) {
    LOG(ERROR) << "Failed to write the resource pack metadata to a string.";
    return;
  }
  if (!file_provider->WriteFile(table->metadata_path, json)) {
    LOG(ERROR) << "Failed to write the resource pack metadata to file.";
  }
}

void ResourceManager::PublishDeviceStateEvent(ResourceKind kind) {
  const KindTable* table = TableFor(kind);
  // A kind without an event, such as COMBINED with its 0, is passed over quietly.
  if (!table || table->device_state_event == 0) return;
  publisher_->Publish(std::make_unique<monitoring::DeviceStateEvent>(table->device_state_event));
}

}  // namespace vocari_client
