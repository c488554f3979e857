// What a failed send to a platform says about the message it carried. The
// reply outbox sends a reply again only where that cannot show it twice:
// where the platform drops a repeat of our key, or where the failure proves
// the platform did not take the message. So every adapter's send reports, with
// its error text, which of three things happened:
//
//   NotTaken  nothing reached the platform, or it answered that it did not
//             take the message for now (busy, a rate limit): another try may
//             go through and cannot double the message.
//   Refused   the platform will not take this request, or it never left: a
//             credential missing or rejected, a request it calls invalid, a
//             channel that is gone. Another try fails the same way.
//   Unknown   the request left and no clear answer came back (a time-out, a
//             cut connection, a server error, an answer that cannot be read):
//             the message may have arrived.
//
// A send also tells its caller when the request that carries the message is
// about to leave (after any token request), so the outbox can record from
// that moment on that the message may be out.
#pragma once

#include <functional>

#include "platform/result.h"

namespace http {
struct TransferInfo;
}

namespace channels {

enum class SendFailure { NotTaken, Refused, Unknown };

/// What one send reports to its caller, and the caller's hook into it.
struct SendWatch {
  /// Called once, just before the request that carries the message leaves.
  /// A failure stops the send there: nothing left, and the send fails with
  /// that text as NotTaken.
  std::function<Status()> leaving;
  /// How the send failed, when it did; meaningless after a success.
  SendFailure failure = SendFailure::Unknown;
};

/// Where a send notes how it failed: the caller's watch, or nowhere.
class FailureNote {
 public:
  explicit FailureNote(SendWatch* watch) : watch_(watch) {}
  /// From here on a failure means `failure`.
  void set(SendFailure failure) {
    if (watch_ != nullptr) watch_->failure = failure;
  }
  /// Calls the watch's hook, if any; its failure is NotTaken.
  Status leaving();

 private:
  SendWatch* watch_;
};

/// The request that carries the message got no response: NotTaken when no
/// connection was made, Refused for a request that could not be made at all
/// (an invalid address, a peer the address rule turns down), else Unknown.
SendFailure after_no_response(const http::TransferInfo& info);

/// The request that carries the message was answered with a status that is
/// not success: 408, 429 and 503 say it was not handled (NotTaken), another
/// 4xx that it was refused, another 5xx leaves it open (Unknown).
SendFailure after_status(int status);

/// A token request (which carries no message) failed: a status that says
/// the request was refused (4xx other than 408 and 429) is Refused; no
/// answer, or any other, is NotTaken.
SendFailure after_token_status(int status);

}  // namespace channels
