#include "account/custom_domain.hpp"

namespace portwick::account {

boost::asio::awaitable<Result<void>> ConfigureCustomDomain(std::string webURL, std::string token,
                                                           std::string tunnelID,
                                                           std::string domain) {
  (void)webURL;
  (void)token;
  (void)tunnelID;
  (void)domain;
  co_return fail("custom domains are not supported by this build yet");
}

}  // namespace portwick::account
