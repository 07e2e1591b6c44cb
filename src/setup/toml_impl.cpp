// toml++'s implementation, compiled once for every source that includes its declarations
// (TOML_HEADER_ONLY=0 comes with the portwick_toml target).
#define TOML_IMPLEMENTATION
#include "setup/toml.hpp"
