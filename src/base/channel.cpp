/*
 * Builds the closed-channel error once and returns copies of it.
 */
#include "base/channel.h"

namespace brindlow {

Error ChannelClosedError() {
  static const Error e = Error::New("channel closed", &errkind::kClosed);
  return e;
}

}  // namespace brindlow
