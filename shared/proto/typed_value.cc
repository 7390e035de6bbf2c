/*
 * Packs messages under their full type name into keyed entry lists and finds them again. Most
 * lookups are thin wrappers that choose two options and hand the work to ReadTypedValue, which
 * filters entries, compares key and type name, and parses each match into the caller's message.
 * That message doubles as scratch space, so the walk clears it or restores a kept answer before it
 * ends without a direct return. The keyed-entry pair looks at the key alone, and MergeModuleParams
 * appends only under keys not yet taken.
 */
#include "shared/proto/typed_value.h"

#include <memory>
#include <set>
#include <utility>

#include "base/logging.h"
#include "shared/proto/client_input.pb.h"
#include "shared/proto/conversation.pb.h"
#include "shared/proto/conversation_params.pb.h"
#include "shared/proto/protobuf.pb.h"

namespace vocari {

namespace {

using Entries = TypedValueReadOptions::Entries;
using Use = TypedValueReadOptions::Use;
using google::protobuf::MessageLite;

// Tests presence, not content: a key or value that is set but empty still takes part. An absent
// key reads as empty in Matches, so only kWithKeyAndValue tells the two apart.
bool TakesPart(const api::ProtobufMapEntry& entry, Entries entries) {
  switch (entries) {
    case Entries::kAll:
      return true;
    case Entries::kWithValue:
      return entry.has_value();
    case Entries::kWithKeyAndValue:
      return entry.has_key() && entry.has_value();
  }
  return false;
}

// Byte comparison of key and type name. value() of an entry without a value is the
// default instance, whose type name is empty.
bool Matches(const api::ProtobufMapEntry& entry, const std::string& key,
             const std::string& type_name) {
  return entry.key() == key && entry.value().type_name() == type_name;
}

}  // namespace

void PackTypedValue(const MessageLite& message, api::Protobuf* typed_value) {
  typed_value->set_type_name(message.GetTypeName());
  // Taking the mutable pointer marks the field present, even if the message serializes to no
  // bytes.
  std::string* bytes = typed_value->mutable_value();
  // AppendToString adds to what is there. SetKeyedEntryValue repacks entries that already hold
  // bytes, and without this the old bytes would stay in front of the new ones.
  bytes->clear();
  message.AppendToString(bytes);
}

api::ProtobufMapEntry* AppendTypedValue(const std::string& key, const MessageLite& message,
                                        ProtobufMapEntries* entries) {
  api::ProtobufMapEntry* entry = entries->Add();
  entry->set_key(key);
  PackTypedValue(message, entry->mutable_value());
  return entry;
}

void AddClientInputParam(const std::string& key, const MessageLite& message,
                         api::ClientInput* input) {
  // Packed aside and then merged: both fields are set in |packed|, so for a key already in the map
  // they replace the earlier type name and bytes. The bytes are not concatenated.
  api::Protobuf packed;
  PackTypedValue(message, &packed);
  (*input->mutable_params())[key].MergeFrom(packed);
}

bool ReadTypedValue(const ProtobufMapEntries& entries, const std::string& key,
                    const TypedValueReadOptions& options, MessageLite* message,
                    const std::function<bool(const MessageLite&)>& accept) {
  // The wanted type comes from the caller's message, so its concrete class decides which entries
  // can match.
  const std::string type_name = message->GetTypeName();
  // The last-parsed reader keeps its best answer while it tries later entries.
  std::unique_ptr<MessageLite> kept;
  // Whether an entry was used (kEveryParsed, kLastParsed).
  bool found = false;
  for (const api::ProtobufMapEntry& entry : entries) {
    if (!TakesPart(entry, options.entries) || !Matches(entry, key, type_name))
      continue;
    // ParseFromString clears the message first, so nothing carries over from an earlier match. A
    // failed parse can still leave partial content behind.
    const bool parsed = message->ParseFromString(entry.value().value());
    switch (options.use) {
      case Use::kFirstMatch:
        if (!parsed) message->Clear();
        return parsed;
      case Use::kFirstAccepted:
        // Returns with |message| still holding the accepted parse. A refused one stays there only
        // until the next parse or the final Clear.
        if (parsed && (!accept || accept(*message))) return true;
        break;
      case Use::kEveryParsed:
        if (parsed) {
          found = true;
          if (accept) accept(*message);
        }
        break;
      case Use::kLastParsed:
        if (parsed) {
          found = true;
          // Allocated on the first success only, as an empty message of the same concrete type as
          // |message|.
          if (!kept) kept.reset(message->New());
          // Cleared so that the newer answer replaces the older one instead of merging into it.
          // The copy is needed because a later match may fail to parse and ruin |message|: for A
          // followed by bad bytes the answer is still A.
          kept->Clear();
          kept->CheckTypeAndMergeFrom(*message);
        }
        break;
    }
  }
  // The walk ended without an answer in hand: the message holds at most a scratch
  // parse, which must not leak out.
  message->Clear();
  // Only kLastParsed fills |kept|. In the other modes the message leaves here empty.
  if (kept) message->CheckTypeAndMergeFrom(*kept);
  return found;
}

bool GetProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                         MessageLite* message) {
  return ReadTypedValue(entries, key, {Entries::kAll, Use::kFirstMatch}, message);
}

bool GetProtobufMapValueBytes(const ProtobufMapEntries& entries, const std::string& key,
                              const std::string& type_name, std::string* bytes) {
  // Walks the list itself because the type name comes from the caller and there is no message to
  // parse into. |bytes| is left untouched when nothing matches.
  for (const api::ProtobufMapEntry& entry : entries) {
    if (TakesPart(entry, Entries::kWithKeyAndValue) && Matches(entry, key, type_name)) {
      *bytes = entry.value().value();
      return true;
    }
  }
  return false;
}

bool FindFirstProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                               MessageLite* message,
                               const std::function<bool(const MessageLite&)>& accept) {
  return ReadTypedValue(entries, key, {Entries::kWithValue, Use::kFirstAccepted}, message,
                        accept);
}

int ForEachProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                            MessageLite* message,
                            const std::function<void(const MessageLite&)>& visit) {
  int visited = 0;
  // The walk reports only whether anything parsed, so the lambda does the counting.
  ReadTypedValue(entries, key, {Entries::kWithKeyAndValue, Use::kEveryParsed}, message,
                 [&](const MessageLite& parsed) {
                   ++visited;
                   visit(parsed);
                   return true;
                 });
  return visited;
}

bool GetLastProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                             MessageLite* message) {
  return ReadTypedValue(entries, key, {Entries::kWithValue, Use::kLastParsed}, message);
}

bool GetKeyedEntryValue(const ProtobufMapEntries& entries, const std::string& key,
                        MessageLite* message, bool* parsed) {
  // Set up front so that a missing entry also reports false.
  if (parsed) *parsed = false;
  for (const api::ProtobufMapEntry& entry : entries) {
    if (entry.key() != key) continue;
    // An entry without a value yields empty bytes, which read as a default message and not as an
    // error.
    const bool ok = message->ParseFromString(entry.value().value());
    if (!ok) {
      if (!parsed) {
        LOG(ERROR) << "Unable to parse the \"" << key << "\" entry as "
                   << message->GetTypeName() << ".";
      }
      message->Clear();
    }
    if (parsed) *parsed = ok;
    // True means the key exists, even if its bytes did not parse.
    return true;
  }
  message->Clear();
  return false;
}

void SetKeyedEntryValue(const std::string& key, const MessageLite& message,
                        ProtobufMapEntries* entries) {
  for (api::ProtobufMapEntry& entry : *entries) {
    if (entry.key() == key) {
      // Has an effect only for an empty |key|, which also equals an absent one: the entry then
      // gets a key that is present.
      entry.set_key(key);
      PackTypedValue(message, entry.mutable_value());
      return;
    }
  }
  AppendTypedValue(key, message, entries);
}

void MergeModuleParams(const std::map<std::string, std::vector<ModuleParam>>& params_by_module,
                       api::ConversationDelta* delta) {
  ProtobufMapEntries* entries = delta->mutable_conversation_params()->mutable_entries();
  std::set<std::string> keys;
  for (const api::ProtobufMapEntry& entry : *entries) keys.insert(entry.key());
  for (const auto& [module_name, params] : params_by_module) {
    for (const ModuleParam& param : params) {
      // Skipped before its key is recorded, so an incomplete param does not block a later complete
      // one with the same key.
      if (param.key.empty() || param.type_name.empty()) continue;
      // The insert both tests and claims the key, so a repeat within one module is refused just
      // like a clash between modules.
      if (!keys.insert(param.key).second) {
        LOG(ERROR) << "Module \"" << module_name << "\" tried to shadow param with key \""
                   << param.key << "\", but one already exists.";
        continue;
      }
      api::ProtobufMapEntry* entry = entries->Add();
      entry->set_key(param.key);
      entry->mutable_value()->set_type_name(param.type_name);
      entry->mutable_value()->set_value(param.value);
    }
  }
}

}  // namespace vocari
