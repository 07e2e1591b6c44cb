#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace portwick::cli {

// The text of the error that a help request (-h, -help, --h, --help) yields.
inline constexpr std::string_view kHelpRequested = "flag: help requested";

// A command's flags: defined with their defaults, then parsed from the arguments.
//
// Rules: -name and --name are the same; a text flag takes "=value" or the next argument
// (whatever it looks like); a boolean is set by its name alone or takes "=value"; parsing
// stops before the first argument that is not a flag (or is a lone "-") and after "--";
// the last of repeated flags wins. On a mistake the message and the usage listing are
// printed on `out`, and the error carries the same message.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag bound to `field`: the field's value is the default, and parsing
  // writes the flag's value there. `hideDefault` keeps the default out of the usage listing
  // (for secrets). The field must outlive the parse.
  void bind(std::string& field, std::string name, std::string help, bool hideDefault = false);
  // Defines a boolean flag bound to `field`, in the same way.
  void bind(bool& field, std::string name, std::string help);
  // The same for a flag that the usage listing leaves out (documented elsewhere), so that
  // a command's listing stays as it was.
  void bindUnlisted(bool& field, std::string name);
  void bindUnlisted(std::string& field, std::string name);
  // An unlisted text flag that may be given again and again: each value is added to `field`.
  void bindUnlistedList(std::vector<std::string>& field, std::string name);

  // The same with a value the set keeps; the pointer lives as long as the set.
  std::string* text(std::string name, std::string defaultValue, std::string help,
                    bool hideDefault = false);
  bool* boolean(std::string name, bool defaultValue, std::string help);

  // Parses `args`; the arguments after the flags are ignored (see rest()). With a null
  // `out` nothing is printed.
  Result<void> parse(const std::vector<std::string>& args, std::FILE* out = stderr);

  // The usage listing: "Usage of <name>:" and one entry per flag in byte order of names.
  std::string usage() const;

  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defaultValue;
    bool isBool = false;
    bool hideDefault = false;
    bool listed = true;
    std::string* textValue = nullptr;  // where the value goes: a caller's field or `ownText`
    std::vector<std::string>* listValue = nullptr;  // or where each value is added
    bool* boolValue = nullptr;
    std::string ownText;
    bool ownBool = false;
  };
  Flag& add(std::string name, std::string help);
  Flag* find(std::string_view name);
  Result<void> failWith(std::string message, std::FILE* out);

  std::string name_;
  // Stable addresses: the pointers handed out must stay valid as flags are added.
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Parses a boolean flag value: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

}  // namespace portwick::cli
