/*
 * Pins the two translations of the error module: from a net error code to its name, and from an
 * errno value to a net error code. Both are driven by tables whose rows are compared one by one.
 * Log capture adds the second half of the mapping's contract, that a known errno is silent and an
 * unknown one logs a single warning.
 */
#include "internal/net/base/net_errors_posix.h"

#include <cerrno>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace vocari_client {
namespace net {
namespace {

// The codes are written as plain numbers instead of enumerators, so renumbering a code in the
// header fails here even though everything would still compile.
TEST(NetErrorsTest, ErrorToStringNamesEveryCode) {
  struct Case {
    int code;
    const char* text;
  };
  const Case kCases[] = {
      {0, "OK"},
      {-1, "ERR_IO_PENDING"},
      {-2, "ERR_FAILED"},
      {-3, "ERR_ABORTED"},
      {-4, "ERR_INVALID_ARGUMENT"},
      {-5, "ERR_INVALID_HANDLE"},
      {-6, "ERR_FILE_NOT_FOUND"},
      {-7, "ERR_TIMED_OUT"},
      {-8, "ERR_FILE_TOO_BIG"},
      {-9, "ERR_UNEXPECTED"},
      {-10, "ERR_ACCESS_DENIED"},
      {-11, "ERR_NOT_IMPLEMENTED"},
      {-12, "ERR_INSUFFICIENT_RESOURCES"},
      {-13, "ERR_OUT_OF_MEMORY"},
      {-14, "ERR_UPLOAD_FILE_CHANGED"},
      {-15, "ERR_SOCKET_NOT_CONNECTED"},
      {-16, "ERR_FILE_EXISTS"},
      {-17, "ERR_FILE_PATH_TOO_LONG"},
      {-18, "ERR_FILE_NO_SPACE"},
      {-19, "ERR_FILE_VIRUS_INFECTED"},
      {-20, "ERR_BLOCKED_BY_CLIENT"},
      {-21, "ERR_NETWORK_CHANGED"},
      {-22, "ERR_BLOCKED_BY_ADMINISTRATOR"},
      {-23, "ERR_SOCKET_IS_CONNECTED"},
      {-100, "ERR_CONNECTION_CLOSED"},
      {-101, "ERR_CONNECTION_RESET"},
      {-102, "ERR_CONNECTION_REFUSED"},
      {-103, "ERR_CONNECTION_ABORTED"},
      {-104, "ERR_CONNECTION_FAILED"},
      {-106, "ERR_INTERNET_DISCONNECTED"},
      {-107, "ERR_SSL_PROTOCOL_ERROR"},
      {-108, "ERR_ADDRESS_INVALID"},
      {-109, "ERR_ADDRESS_UNREACHABLE"},
      {-118, "ERR_CONNECTION_TIMED_OUT"},
      {-138, "ERR_NETWORK_ACCESS_DENIED"},
      {-142, "ERR_MSG_TOO_BIG"},
      {-145, "ERR_WS_PROTOCOL_ERROR"},
      {-147, "ERR_ADDRESS_IN_USE"},
      {-160, "ERR_SOCKET_SET_RECEIVE_BUFFER_SIZE_ERROR"},
      {-161, "ERR_SOCKET_SET_SEND_BUFFER_SIZE_ERROR"},
      {-162, "ERR_SOCKET_RECEIVE_BUFFER_SIZE_UNCHANGEABLE"},
      {-163, "ERR_SOCKET_SEND_BUFFER_SIZE_UNCHANGEABLE"},
      {-173, "ERR_WS_UPGRADE"},
      {-321, "ERR_INVALID_CHUNKED_ENCODING"},
      {-322, "ERR_METHOD_NOT_SUPPORTED"},
      {-324, "ERR_EMPTY_RESPONSE"},
      {-330, "ERR_CONTENT_DECODING_FAILED"},
      {-331, "ERR_NETWORK_IO_SUSPENDED"},
      {-333, "ERR_ENCODING_CONVERSION_FAILED"},
      {-340, "ERR_ENCODING_DETECTION_FAILED"},
      {-355, "ERR_INCOMPLETE_CHUNKED_ENCODING"},
      {-365, "ERR_HTTP_1_1_REQUIRED"},
      // Values without a name, positive ones included.
      {-105, "ERR_<unknown>"},
      {-24, "ERR_<unknown>"},
      {-99, "ERR_<unknown>"},
      {-366, "ERR_<unknown>"},
      {5, "ERR_<unknown>"},
      {1, "ERR_<unknown>"},
  };
  // Counts the rows with a negative code and a real name. OK is left out by the sign test, and the
  // unnamed values by their text.
  int named = 0;
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, ErrorToString(c.code)) << c.code;
    if (c.code < 0 && std::string(c.text) != "ERR_<unknown>") ++named;
  }
  // A new code needs both a row above and a higher count here. The count catches a row that was
  // dropped by accident.
  EXPECT_EQ(51, named);
}

TEST(NetErrorsTest, MapSystemErrorFollowsTheErrnoTable) {
  struct Case {
    int os_error;
    int expected;
  };
  // Many errno values share one result, so the mapping cannot be reversed: EPERM and EROFS both
  // give -10. EAGAIN and EWOULDBLOCK are the same number on Linux; an array may list both, where
  // two case labels in a switch would not compile.
  const Case kCases[] = {
      {0, OK},
      {EAGAIN, -1},        {EWOULDBLOCK, -1},
      {EPERM, -10},        {EACCES, -10},       {EISDIR, -10},
      {ETXTBSY, -10},      {EROFS, -10},
      {ENOENT, -6},        {ENOTDIR, -6},
      {E2BIG, -4},         {EFAULT, -4},        {ENODEV, -4},       {EINVAL, -4},
      {EBADF, -5},
      {ENOMEM, -13},       {ENOBUFS, -13},
      {EBUSY, -12},        {ENFILE, -12},       {EMFILE, -12},
      {EDEADLK, -12},      {ENOLCK, -12},       {EUSERS, -12},
      {EEXIST, -16},
      {EFBIG, -8},
      {ENOSPC, -18},       {EDQUOT, -18},
      {EPIPE, -101},       {ENETRESET, -101},   {ECONNRESET, -101},
      {ENAMETOOLONG, -17},
      {ENOSYS, -11},       {EOPNOTSUPP, -11},
      {EMSGSIZE, -142},
      {EAFNOSUPPORT, -109}, {ENETUNREACH, -109}, {EHOSTDOWN, -109},
      {EHOSTUNREACH, -109},
      {EADDRINUSE, -147},
      {EADDRNOTAVAIL, -108},
      {ENETDOWN, -106},
      {ECONNABORTED, -103},
      {EISCONN, -23},
      {ENOTCONN, -15},
      {ETIMEDOUT, -7},
      {ECONNREFUSED, -102},
      {ECANCELED, -3},
  };
  // The capture starts before the loop and so covers the whole table, the 0 for success included.
  base::test::ScopedLogCapture capture;
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, MapSystemError(c.os_error)) << "errno " << c.os_error;
  }
  // Every listed number has a mapping, so none of them may warn.
  EXPECT_TRUE(capture.messages().empty());
}

TEST(NetErrorsTest, UnmappedErrnoWarnsOnceAndFails) {
  // EINTR is among the unmapped values. A caller that wants to retry an interrupted call must look
  // at errno before mapping it, because the result is the same ERR_FAILED that ESRCH gives. 4095
  // and -1 stand for numbers outside the named range.
  for (int os_error : {ESRCH, EINTR, 4095, -1}) {
    // A new capture for each value starts the count at zero, so every call must produce its own
    // warning.
    base::test::ScopedLogCapture capture;
    EXPECT_EQ(ERR_FAILED, MapSystemError(os_error));
    std::vector<std::string> warnings = capture.MessagesAt(base::LOG_WARNING);
    // One message in total and one at warning level together mean that the warning is all that was
    // logged. Both must hold before the first entry is read below.
    ASSERT_EQ(1u, capture.messages().size()) << os_error;
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Unknown error " + std::to_string(os_error) + " mapped to ERR_FAILED",
              warnings[0]);
  }
}

}  // namespace
}  // namespace net
}  // namespace vocari_client
