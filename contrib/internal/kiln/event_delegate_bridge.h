// Delivers the library's events to the host through the one C listener function
// the host registered: an event code and an optional JSON text. Each text is a
// separate heap copy made with strdup; the host owns it and releases it with
// free(). The library never touches a text again once handed over.
//
// Owned by the C interface handle, which keeps it alive until everything that can
// send events is gone; others hold plain pointers. Holds no state besides the
// listener and takes no lock: events may be sent from several threads, and the
// host's listener must accept that.
#ifndef CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_
#define CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_

extern "C" {
// |json| is null or a NUL-terminated text the listener must free().
typedef void (*KilnEventListener)(int event_code, char* json);
}

namespace vocari_client {
namespace kiln {

// Host event codes sent by this layer.
enum KilnEventCode : int {
  VOCARI_EVENT_SHOW_TEXT = 15,
};

class EventDelegateBridge {
 public:
  // |listener| may be null: then nothing is ever sent.
  explicit EventDelegateBridge(KilnEventListener listener);
  EventDelegateBridge(const EventDelegateBridge&) = delete;
  EventDelegateBridge& operator=(const EventDelegateBridge&) = delete;
  virtual ~EventDelegateBridge();

  bool HasListener() const { return listener_ != nullptr; }

  // Calls the listener once with |event_code| and a strdup copy of |json| (null
  // stays null). Does nothing, and copies nothing, without a listener.
  void SendEvent(int event_code, const char* json) const;

 private:
  const KilnEventListener listener_;
};

}  // namespace kiln
}  // namespace vocari_client

#endif  // CONTRIB_INTERNAL_KILN_EVENT_DELEGATE_BRIDGE_H_
