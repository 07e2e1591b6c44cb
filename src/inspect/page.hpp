#pragma once

#include <string_view>

namespace portwick::inspect {

// The inspector's page (page.html, built in), with "{{token}}" where the replay value goes.
std::string_view pageTemplate();

}  // namespace portwick::inspect
