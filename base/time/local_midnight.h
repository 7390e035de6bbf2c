// The start of a local day. Kept apart from time.h so that the few users of the
// local calendar do not weigh on every file that reads a time.
#ifndef BASE_TIME_LOCAL_MIDNIGHT_H_
#define BASE_TIME_LOCAL_MIDNIGHT_H_

#include "base/time/time.h"

namespace base {

// The first instant of |time|'s local day, in the process's time zone: midnight, or,
// on a day whose midnight a daylight-saving change skips, the instant the day
// starts at (01:00 on such days). Whole seconds.
Time LocalMidnight(Time time);

}  // namespace base

#endif  // BASE_TIME_LOCAL_MIDNIGHT_H_
