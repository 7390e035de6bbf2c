// Typed values and parameter lists: how every part of the library packs a message
// under its full type name into a keyed list, and how it finds one again.
//
// A parameter list is a repeated `vocari.api.ProtobufMapEntry` (the entries of a
// `ConversationParams`, `ClientOp.Args` or `ClientOpResult.Results`) used as a
// string-keyed map whose order survives the wire. A key may occur several times, so
// every reader states which entry it takes; the named readers below are the only
// ones the library uses. An entry matches a reader when its key and its value's type
// name both equal the wanted ones byte for byte (no case folding, no prefix match).
//
// Free functions without state; any thread may call them. Readers log nothing
// unless stated; a reader that finds nothing reports false and the caller decides.
#ifndef SHARED_PROTO_TYPED_VALUE_H_
#define SHARED_PROTO_TYPED_VALUE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace google {
namespace protobuf {
class MessageLite;
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace vocari {
namespace api {
class ClientInput;
class ConversationDelta;
class Protobuf;
class ProtobufMapEntry;
}  // namespace api

using ProtobufMapEntries = google::protobuf::RepeatedPtrField<api::ProtobufMapEntry>;

// Packing. Sets |typed_value| to |message|'s full type name and its serialized bytes
// (empty bytes when no field is set; both fields are present either way).
void PackTypedValue(const google::protobuf::MessageLite& message,
                    api::Protobuf* typed_value);

// Appends one entry {key, packed |message|} without looking for an existing one.
// Returns the new entry, owned by |entries|.
api::ProtobufMapEntry* AppendTypedValue(const std::string& key,
                                        const google::protobuf::MessageLite& message,
                                        ProtobufMapEntries* entries);

// The client-input form: looks up or inserts |key| in the input's parameter map and
// merges the packed |message| into that value.
void AddClientInputParam(const std::string& key,
                         const google::protobuf::MessageLite& message,
                         api::ClientInput* input);

// The reader walk shared by every lookup below; its options are the rows of the
// reader table.
struct TypedValueReadOptions {
  // Which entries take part at all. Without a value an entry's type name counts as
  // empty, so it never matches a real type even when it takes part.
  enum class Entries { kAll, kWithValue, kWithKeyAndValue };
  // Which matching entry is used.
  enum class Use {
    // The first match decides: its parse result is the answer.
    kFirstMatch,
    // The first match that parses and that |accept| approves; others are passed over.
    kFirstAccepted,
    // Every match that parses, in order, handed to |accept| (its answer is ignored).
    kEveryParsed,
    // Every match is parsed in order; the last one that parses is the answer.
    kLastParsed,
  };
  Entries entries = Entries::kAll;
  Use use = Use::kFirstMatch;
};

// Walks |entries| for |key| and |message|'s type name as |options| say. Returns true
// when an entry was used, with |message| holding it (kEveryParsed hands each one to
// |accept| instead and leaves |message| cleared); on false |message| is left cleared,
// so no half-parsed content reaches the caller. |accept| is called with
// |message| after each successful parse (kFirstAccepted, kEveryParsed); it may be
// empty, which accepts everything.
bool ReadTypedValue(const ProtobufMapEntries& entries, const std::string& key,
                    const TypedValueReadOptions& options,
                    google::protobuf::MessageLite* message,
                    const std::function<bool(const google::protobuf::MessageLite&)>&
                        accept = nullptr);

// The parameter-list lookup of the action modules: the first match wins; when its
// bytes do not parse the answer is false and later entries are not tried. |message|
// is cleared on false.
bool GetProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                         google::protobuf::MessageLite* message);
// For any list message whose field 1 holds the entries (`ConversationParams`,
// `ClientOp.Args`, `ClientOpResult.Results`).
template <typename EntryList>
bool GetProtobufMapValue(const EntryList& list, const std::string& key,
                         google::protobuf::MessageLite* message) {
  return GetProtobufMapValue(list.entries(), key, message);
}

// The action-context lookup: among entries with both key and value, copies the
// bytes of the first one under (|key|, |type_name|) into |bytes|. Does not parse.
bool GetProtobufMapValueBytes(const ProtobufMapEntries& entries, const std::string& key,
                              const std::string& type_name, std::string* bytes);

// The first match (among entries with a value) that parses and that |accept|
// approves; unparseable or refused matches are passed over.
bool FindFirstProtobufMapValue(
    const ProtobufMapEntries& entries, const std::string& key,
    google::protobuf::MessageLite* message,
    const std::function<bool(const google::protobuf::MessageLite&)>& accept);

// Calls |visit| with every match (among entries with key and value) that parses, in
// list order; |message| is the scratch it is parsed into. Returns the number visited.
int ForEachProtobufMapValue(
    const ProtobufMapEntries& entries, const std::string& key,
    google::protobuf::MessageLite* message,
    const std::function<void(const google::protobuf::MessageLite&)>& visit);

// Every match (among entries with a value) is parsed in order; the last one that
// parses wins. False, with |message| cleared, when none parses.
bool GetLastProtobufMapValue(const ProtobufMapEntries& entries, const std::string& key,
                             google::protobuf::MessageLite* message);

// A keyed entry that one writer owns outright (the long-form client's "storybooks"
// entry). Reading takes the first entry with |key| whatever its type name; bytes that
// do not parse leave |message| default. Returns whether an entry with the key exists.
// Without |parsed| a failed parse is logged here as an error; with it, whether the
// bytes parsed is stored there and the caller does its own logging.
bool GetKeyedEntryValue(const ProtobufMapEntries& entries, const std::string& key,
                        google::protobuf::MessageLite* message, bool* parsed = nullptr);
// Packs |message| into the first entry with |key| (its key kept, its value
// rewritten), or appends a new entry when there is none.
void SetKeyedEntryValue(const std::string& key, const google::protobuf::MessageLite& message,
                        ProtobufMapEntries* entries);

// One typed value an action module contributes to outgoing requests.
struct ModuleParam {
  std::string key;
  std::string type_name;
  std::string value;  // Serialized message.
};

// Adds the action modules' parameters to an outgoing request without letting any of
// them shadow a key already in the list. Modules are visited in ascending byte order
// of name (the map's order), each module's params in its own order:
//  - a param with an empty key or type name is dropped silently;
//  - a param whose key is already in the list (any type, including entries written
//    before this call) is dropped with the ERROR
//    `Module "<name>" tried to shadow param with key "<key>", but one already exists.`;
//  - any other param is appended with its type name and bytes unchanged.
// The delta's `conversation_params` is present afterwards even when nothing is added.
void MergeModuleParams(const std::map<std::string, std::vector<ModuleParam>>& params_by_module,
                       api::ConversationDelta* delta);

}  // namespace vocari

#endif  // SHARED_PROTO_TYPED_VALUE_H_
