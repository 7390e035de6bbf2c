// Result codes of the network layer. Every socket-level operation returns one signed
// integer: OK (0) for success, a negative ERR_* value for an error, and, where an
// operation says so, a positive byte count. Plain functions; usable on any thread.
#ifndef INTERNAL_NET_BASE_NET_ERRORS_POSIX_H_
#define INTERNAL_NET_BASE_NET_ERRORS_POSIX_H_

#include <string>

namespace vocari_client {
namespace net {

enum Error : int {
  OK = 0,

  // The operation has started and completes later through the callback given with
  // it; never a final result.
  ERR_IO_PENDING = -1,
  // Generic failure, also the result for an unmapped system error.
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_FILE_TOO_BIG = -8,
  // Setting up the TLS context failed.
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_INSUFFICIENT_RESOURCES = -12,
  ERR_OUT_OF_MEMORY = -13,
  ERR_UPLOAD_FILE_CHANGED = -14,
  // The stream socket is absent, closed or closed by its peer; or a UDP socket is
  // neither bound nor connected.
  ERR_SOCKET_NOT_CONNECTED = -15,
  ERR_FILE_EXISTS = -16,
  ERR_FILE_PATH_TOO_LONG = -17,
  ERR_FILE_NO_SPACE = -18,
  ERR_FILE_VIRUS_INFECTED = -19,
  ERR_BLOCKED_BY_CLIENT = -20,
  ERR_NETWORK_CHANGED = -21,
  ERR_BLOCKED_BY_ADMINISTRATOR = -22,
  ERR_SOCKET_IS_CONNECTED = -23,

  // End of stream seen below the TLS layer.
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  // Connect-time form of a generic failure.
  ERR_CONNECTION_FAILED = -104,
  ERR_INTERNET_DISCONNECTED = -106,
  // Any TLS failure after set-up.
  ERR_SSL_PROTOCOL_ERROR = -107,
  // An endpoint that cannot be converted to or from a socket address.
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_CONNECTION_TIMED_OUT = -118,
  ERR_NETWORK_ACCESS_DENIED = -138,
  ERR_MSG_TOO_BIG = -142,
  ERR_WS_PROTOCOL_ERROR = -145,
  ERR_ADDRESS_IN_USE = -147,
  ERR_SOCKET_SET_RECEIVE_BUFFER_SIZE_ERROR = -160,
  ERR_SOCKET_SET_SEND_BUFFER_SIZE_ERROR = -161,
  ERR_SOCKET_RECEIVE_BUFFER_SIZE_UNCHANGEABLE = -162,
  ERR_SOCKET_SEND_BUFFER_SIZE_UNCHANGEABLE = -163,
  ERR_WS_UPGRADE = -173,

  ERR_INVALID_CHUNKED_ENCODING = -321,
  ERR_METHOD_NOT_SUPPORTED = -322,
  ERR_EMPTY_RESPONSE = -324,
  ERR_CONTENT_DECODING_FAILED = -330,
  ERR_NETWORK_IO_SUSPENDED = -331,
  ERR_ENCODING_CONVERSION_FAILED = -333,
  ERR_ENCODING_DETECTION_FAILED = -340,
  ERR_INCOMPLETE_CHUNKED_ENCODING = -355,
  ERR_HTTP_1_1_REQUIRED = -365,
};

// "OK" for 0, "ERR_" + the code's name for a named code, and "ERR_<unknown>" for any
// other value (positive ones included).
std::string ErrorToString(int error);

// Maps an errno value to a net error code. 0 gives OK. A number without a mapping
// gives ERR_FAILED and logs a warning naming it.
int MapSystemError(int os_error);

}  // namespace net
}  // namespace vocari_client

#endif  // INTERNAL_NET_BASE_NET_ERRORS_POSIX_H_
