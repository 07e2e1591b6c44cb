#pragma once

#include <string_view>

// The identity fixed when the program is built (CMake cache options).
namespace portwick::build {

// The version; "dev" marks a development build.
std::string_view version();
// The service's public web address: https, no path, no trailing slash.
std::string_view webAddress();
// The control host of a release build; its control port is 9000.
std::string_view controlHost();
// Where the update check reads the release manifest; may be empty.
std::string_view manifestURL();
// The Ed25519 public key (base64) that release assets must be signed with; empty when the
// build requires no signature.
std::string_view updatePublicKey();

}  // namespace portwick::build
