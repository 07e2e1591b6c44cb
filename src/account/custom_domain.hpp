#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/result.hpp"

namespace portwick::account {

// Asks the web API to attach `domain` to the tunnel `tunnelID`. Not built yet: fails with
// "custom domains are not supported by this build yet".
boost::asio::awaitable<Result<void>> ConfigureCustomDomain(std::string webURL, std::string token,
                                                           std::string tunnelID,
                                                           std::string domain);

}  // namespace portwick::account
