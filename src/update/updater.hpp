#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace portwick::update {

// The update check run at every start. True when a replacement has been scheduled and the
// process must end now; never true together with an error. Quiet (false, no error) when
// switched off by PORTWICK_DISABLE_AUTO_UPDATE=1, after a restart (PORTWICK_AUTO_UPDATED=1),
// and in development builds.
Result<bool> MaybeAutoUpdate(const std::vector<std::string>& args, std::string_view version,
                             std::string_view manifestURL);

}  // namespace portwick::update
