# The display protocol: events to the host's display client and its requests.
list(APPEND SHARED_PROTO_FILES
  display_protocol.proto
)
