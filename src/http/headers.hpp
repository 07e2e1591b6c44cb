#pragma once

#include <string>
#include <vector>

namespace portwick::http {

// One header field as sent or received: its name as written, and its value.
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};
// Header fields in the order they are sent or were received; a name may repeat.
using Headers = std::vector<Header>;

}  // namespace portwick::http
