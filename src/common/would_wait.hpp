#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace portwick {

// Whether `ec`, from a call on a non-blocking socket, only says that the socket would have
// had to wait.
inline bool wouldWait(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Whether `ec`, from such a call, is a failure: neither a wait nor an interruption, after
// which the same call may simply be made again.
inline bool failedOutright(const boost::system::error_code& ec) {
  return ec && !wouldWait(ec) && ec != boost::asio::error::interrupted;
}

}  // namespace portwick
