/*
 * Keeps the check-in credentials and one registration per application id in memory, mirrored as a
 * single serialized record under one storage key. The constructor loads the record, each change
 * writes it back whole, and the destructor writes it again. Credentials of 0 stand for none.
 */
#include "internal/relayon/relayon_store.h"

#include "base/logging.h"
#include "internal/relayon/relayon_store.pb.h"

namespace vocari_client {
namespace relayon {

// |storage| is borrowed and must outlive this object, since the destructor still writes to it.
RelayonStore::RelayonStore(const std::string& store_path, PushStorage* storage)
    : store_path_(store_path), storage_(storage) {
  if (!Load())
    LOG(INFO) << "RelayonStore initially empty";
}

RelayonStore::~RelayonStore() {
  Save();
}

bool RelayonStore::Load() {
  std::string bytes;
  if (!storage_->Read(store_path_, &bytes)) {
    LOG(WARNING) << "Unable to read from " << store_path_;
    return false;
  }
  relayon_proto::ClientStore store;
  if (!store.ParseFromString(bytes)) {
    LOG(WARNING) << "Unable to parse stored data";
    // A record that does not parse is also deleted from storage, while a failed read above leaves
    // storage alone.
    Clear();
    return false;
  }
  RestoreFromProto(store);
  return true;
}

bool RelayonStore::Save() {
  relayon_proto::ClientStore store;
  ToProto(&store);
  if (!storage_->Write(store_path_, store.SerializeAsString())) {
    LOG(WARNING) << "Unable to write to " << store_path_;
    return false;
  }
  return true;
}

bool RelayonStore::Clear() {
  LOG(INFO) << "Clean up relayon store";
  // Memory is emptied before the delete, so the store is empty even when false is returned.
  talora_id_ = 0;
  security_token_ = 0;
  registrations_.clear();
  if (!storage_->Delete(store_path_)) {
    LOG(WARNING) << "Unable to delete file";
    return false;
  }
  return true;
}

void RelayonStore::RestoreFromProto(const relayon_proto::ClientStore& store) {
  // Without this part the credentials keep their current values.
  if (store.has_checkin_info()) {
    talora_id_ = store.checkin_info().talora_id();
    security_token_ = store.checkin_info().security_token();
  }
  for (const relayon_proto::RegistrationInfo& entry : store.registration()) {
    // The first entry of an application id wins.
    registrations_.emplace(entry.app_id(), Registration{entry.sender_id(), entry.token()});
  }
}

void RelayonStore::ToProto(relayon_proto::ClientStore* store) const {
  store->Clear();
  // Written even when both values are 0, so saving an empty store still creates a record.
  store->mutable_checkin_info()->set_talora_id(talora_id_);
  store->mutable_checkin_info()->set_security_token(security_token_);
  for (const auto& entry : registrations_) {
    relayon_proto::RegistrationInfo* info = store->add_registration();
    info->set_app_id(entry.first);
    info->set_token(entry.second.token);
    info->set_sender_id(entry.second.sender_id);
  }
}

bool RelayonStore::SetCheckinInfo(uint64_t talora_id, uint64_t security_token) {
  talora_id_ = talora_id;
  security_token_ = security_token;
  return Save();
}

std::string RelayonStore::GetToken(const std::string& app_id) const {
  auto it = registrations_.find(app_id);
  // An unknown id and a stored empty token look the same to the caller.
  return it == registrations_.end() ? std::string() : it->second.token;
}

std::string RelayonStore::GetSenderId(const std::string& app_id) const {
  auto it = registrations_.find(app_id);
  return it == registrations_.end() ? std::string() : it->second.sender_id;
}

bool RelayonStore::AddRegistration(const std::string& app_id,
                                   const std::string& sender_id,
                                   const std::string& token) {
  // An existing entry is never overwritten; to change a sender or token, call RemoveRegistration
  // first.
  if (registrations_.count(app_id)) {
    LOG(WARNING) << app_id << " already registered";
    return false;
  }
  registrations_.emplace(app_id, Registration{sender_id, token});
  // False here means the write failed, though the entry is already in memory.
  return Save();
}

bool RelayonStore::RemoveRegistration(const std::string& app_id) {
  if (registrations_.erase(app_id) == 0) {
    LOG(WARNING) << app_id << " not registered yet";
    return false;
  }
  // As when adding, false can mean a failed write after the entry has left memory.
  return Save();
}

}  // namespace relayon
}  // namespace vocari_client
