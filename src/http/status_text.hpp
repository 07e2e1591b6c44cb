#pragma once

#include <string>
#include <string_view>

namespace portwick::http {

// The standard reason phrase of an HTTP status code ("Not Found"), empty when unknown.
std::string_view reasonPhrase(int code);

// The status text of a reply: code, a space and the reason phrase ("404 Not Found").
// When `phrase` is empty the standard phrase for the code is used.
std::string statusText(int code, std::string_view phrase = {});

}  // namespace portwick::http
