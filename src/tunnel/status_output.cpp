#include "tunnel/status_output.hpp"

namespace portwick::tunnel {

void StatusOutput::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace portwick::tunnel
