#include "cli/flags.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace portwick::cli {

// Only these exact spellings count; "yes" or "tRUE" is an error.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return fail("parse error");
}

FlagSet::Flag& FlagSet::add(std::string name, std::string help) {
  // Each flag has its own allocation, so the pointers that text and boolean hand out stay valid
  // when flags_ grows.
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->help = std::move(help);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

void FlagSet::bind(std::string& field, std::string name, std::string help, bool hideDefault) {
  Flag& f = add(std::move(name), std::move(help));
  // A copy, so the usage listing still shows the original default after parsing has overwritten
  // the field.
  f.defaultValue = field;
  f.hideDefault = hideDefault;
  f.textValue = &field;
}

void FlagSet::bind(bool& field, std::string name, std::string help) {
  Flag& f = add(std::move(name), std::move(help));
  f.isBool = true;
  f.defaultValue = field ? "true" : "false";
  f.boolValue = &field;
}

void FlagSet::bindUnlisted(bool& field, std::string name) {
  bind(field, std::move(name), "");
  flags_.back()->listed = false;
}

void FlagSet::bindUnlisted(std::string& field, std::string name) {
  bind(field, std::move(name), "");
  flags_.back()->listed = false;
}

void FlagSet::bindUnlistedList(std::vector<std::string>& field, std::string name) {
  Flag& f = add(std::move(name), "");
  f.listed = false;
  f.listValue = &field;
}

std::string* FlagSet::text(std::string name, std::string defaultValue, std::string help,
                           bool hideDefault) {
  Flag& f = add(std::move(name), std::move(help));
  f.ownText = std::move(defaultValue);
  f.defaultValue = f.ownText;
  f.hideDefault = hideDefault;
  f.textValue = &f.ownText;
  return f.textValue;
}

bool* FlagSet::boolean(std::string name, bool defaultValue, std::string help) {
  Flag& f = add(std::move(name), std::move(help));
  f.ownBool = defaultValue;
  f.isBool = true;
  f.defaultValue = defaultValue ? "true" : "false";
  f.boolValue = &f.ownBool;
  return f.boolValue;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // The first match wins, so a second flag of the same name would not be reached.
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    if (f->listed) sorted.push_back(f.get());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->isBool) out += " string";
    out += "\n    \t";
    for (char c : f->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f->hideDefault) {
      if (f->isBool) {
        if (f->defaultValue != "false") out += fmt::format(" (default {})", f->defaultValue);
      } else if (!f->defaultValue.empty()) {
        out += fmt::format(" (default {})", quote(f->defaultValue));
      }
    }
    out += '\n';
  }
  return out;
}

Result<void> FlagSet::failWith(std::string message, std::FILE* out) {
  if (out != nullptr) {
    fmt::print(out, "{}\n{}", message, usage());
    std::fflush(out);
  }
  return fail(std::move(message));
}

Result<void> FlagSet::parse(const std::vector<std::string>& args, std::FILE* out) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(fmt::format("bad flag syntax: {}", s), out);
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        if (out != nullptr) {
          fmt::print(out, "{}", usage());
          std::fflush(out);
        }
        return fail(std::string(kHelpRequested));
      }
      return failWith(fmt::format("flag provided but not defined: -{}", name), out);
    }
    if (f->isBool) {
      if (hasValue) {
        auto v = parseBool(value);
        if (!v) {
          return failWith(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name,
                                      v.error().text()),
                          out);
        }
        *f->boolValue = *v;
      } else {
        *f->boolValue = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return failWith(fmt::format("flag needs an argument: -{}", name), out);
      }
      value = args[i++];
    }
    if (f->listValue != nullptr) {
      f->listValue->emplace_back(value);
    } else {
      *f->textValue = std::string(value);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace portwick::cli
