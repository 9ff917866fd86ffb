// A status line at the foot of standard error, rewritten in place, that log
// lines never land in the middle of: the standard-error sink draws it under
// the lock it writes lines with, clears it before a line, and the next
// ShowStatus draws it again below.
//
//   base::log::ShowStatus("frames 10 read");  // "\rframes 10 read"
//   base::log::Warningf(...);   // clears the status line, then the line
//   base::log::EndStatus();     // the last status drawn ends with "\n"
#ifndef BASE_LOG_STATUS_H_
#define BASE_LOG_STATUS_H_

#include <string_view>

namespace base::log {

// Draws `text` (one line of printable ASCII, no newline) over the status
// line shown, if any, padding out what was longer.
void ShowStatus(std::string_view text);

// Ends the status line shown with a newline, so that it stays as last
// drawn and what follows starts a line of its own. None shown (never drawn,
// or cleared by a log line since): does nothing.
void EndStatus();

}  // namespace base::log

#endif  // BASE_LOG_STATUS_H_
