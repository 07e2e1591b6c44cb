#include "setup/tunnels_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "platform/files.hpp"

namespace portwick::setup {

namespace {

struct Problem {
  Position at;
  std::string message;
};

Position positionOf(const toml::source_region& r) {
  return {static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}

// Letters, digits, "-", "_" and "." (not first): a name that reads the same in a metric's
// label, a log line, a terminal and a command line.
bool goodName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '-' && c != '_' && c != '.'))) return false;
  }
  return true;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Checker {
 public:
  explicit Checker(std::string path) : path_(std::move(path)) {}

  void check(const toml::table& root, std::optional<unsigned> permissions) {
    file_.path = path_;
    for (const auto& [key, value] : root) topKey(key, value);
    if (!sawTunnels_) {
      problemAt({}, "no tunnels: add a table [tunnels.NAME] for each");
    }
    tokensReadable(permissions);
  }

  LoadedFile result() && {
    std::stable_sort(problems_.begin(), problems_.end(), [](const Problem& a, const Problem& b) {
      return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    LoadedFile out;
    for (const auto& p : problems_) out.errors.push_back(describeProblem(path_, p.at, p.message));
    std::sort(file_.tunnels.begin(), file_.tunnels.end(),
              [](const TunnelTable& a, const TunnelTable& b) {
                return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
              });
    if (out.errors.empty()) out.file = std::move(file_);
    return out;
  }

 private:
  void problem(const toml::key& key, std::string_view message) {
    problemAt(positionOf(key.source()), message);
  }
  void problemAt(Position at, std::string_view message) {
    // Filled in place: g++ 12 misreads a moved short text here as an overread.
    Problem& p = problems_.emplace_back();
    p.at = at;
    p.message.assign(message);
  }

  void topKey(const toml::key& key, const toml::node& value) {
    const std::string name(key.str());
    if (name == "tunnels") {
      tunnelsTable(key, value);
    } else if (const ProcessKeyRule* rule = findProcessKey(name)) {
      readValue(key, value, rule->read, file_.process, "");
    } else if (const TunnelKeyRule* rule = findTunnelKey(name)) {
      if (!rule->shared) {
        problem(key,
                fmt::format("{} is a key of one tunnel: put it in its table [tunnels.NAME]", name));
        return;
      }
      readValue(key, value, rule->read, file_.shared, "");
    } else {
      problem(key, fmt::format("unknown key {}", quote(name)));
    }
  }

  void tunnelsTable(const toml::key& key, const toml::node& value) {
    sawTunnels_ = true;
    const toml::table* tunnels = value.as_table();
    if (tunnels == nullptr) {
      problem(key, "tunnels must be a table of tables: [tunnels.NAME]");
      return;
    }
    if (tunnels->empty()) problem(key, "no tunnels: add a table [tunnels.NAME] for each");
    // In the order of the file (a table keeps its keys sorted), so the first of two
    // tunnels with one name is the one above.
    std::vector<std::pair<const toml::key*, const toml::node*>> inOrder;
    for (const auto& [name, table] : *tunnels) inOrder.emplace_back(&name, &table);
    std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
      const Position pa = positionOf(a.first->source()), pb = positionOf(b.first->source());
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [name, table] : inOrder) tunnel(*name, *table);
  }

  void tunnel(const toml::key& key, const toml::node& value) {
    const std::string name(key.str());
    if (!goodName(name)) {
      problem(key, fmt::format("tunnel name {}: use letters, digits, \"-\", \"_\" and \".\" "
                               "(first a letter or digit), at most 64",
                               quote(name)));
      return;
    }
    const toml::table* table = value.as_table();
    if (table == nullptr) {
      problem(key, fmt::format("tunnel {} must be a table: [tunnels.{}]", quote(name), name));
      return;
    }
    TunnelTable t{name, positionOf(table->source()), {}};
    if (auto [seen, fresh] = names_.try_emplace(folded(name), t); !fresh) {
      problem(key, fmt::format("a second tunnel named {} (the first is at line {})", quote(name),
                               seen->second.at.line));
      return;
    }
    const std::string of = fmt::format(" (tunnel {})", quote(name));
    for (const auto& [k, v] : *table) {
      if (const TunnelKeyRule* rule = findTunnelKey(k.str())) {
        if (rule->nested != nullptr) {
          std::vector<KeyProblem> found;
          rule->nested(v, t.keys, found);
          for (const auto& p : found) {
            problemAt(p.at, fmt::format("{}: {}{}", k.str(), p.message, of));
          }
          continue;
        }
        readValue(k, v, rule->read, t.keys, of);
      } else if (findProcessKey(k.str()) != nullptr) {
        problem(k,
                fmt::format("{} is one for every tunnel: put it at the top of the file", k.str()));
      } else {
        problem(k, fmt::format("unknown key {}{}", quote(k.str()), of));
      }
    }
    complete(t, *table);
    file_.tunnels.push_back(std::move(t));
  }

  template <class Keys>
  void readValue(const toml::key& key, const toml::node& value, ReadKey<Keys> read, Keys& into,
                 std::string_view of) {
    if (auto wrong = read(value, into)) {
      problemAt(positionOf(value.source()), fmt::format("{}: {}{}", key.str(), *wrong, of));
    }
  }

  // What a tunnel must have, and keys that do not go together.
  void complete(const TunnelTable& t, const toml::table& table) {
    const TunnelKeys& k = t.keys;
    // A key given with a wrong value has its own problem already.
    if (!table.contains("kind")) {
      problemAt(t.at,
                fmt::format("tunnel {} has no kind: http, tcp, udp or minecraft", quote(t.name)));
    }
    if (!table.contains("local")) {
      problemAt(t.at, fmt::format("tunnel {} has no local: a port (3000) or \"host:port\"",
                                  quote(t.name)));
    }
    if (k.domain && !k.domain->value.empty() && k.kind && k.kind->value != "http") {
      problemAt(k.domain->at,
                fmt::format("domain: only an http tunnel has a custom domain (tunnel {} is {})",
                            quote(t.name), k.kind->value));
    }
    // Credentials are asked for by http tunnels only, the PROXY protocol spoken by tcp ones.
    const auto onlyFor = [&](const auto& key, std::string_view name, bool fits,
                             std::string_view what) {
      if (key && k.kind && !fits) {
        problemAt(key->at, fmt::format("{}: {} (tunnel {} is {})", name, what, quote(t.name),
                                       k.kind->value));
      }
    };
    const bool http = k.kind && k.kind->value == "http";
    const bool tcp = k.kind && (k.kind->value == "tcp" || k.kind->value == "minecraft");
    onlyFor(k.basicAuth, "basic-auth", http, "only an http tunnel asks for credentials");
    onlyFor(k.passAuth, "pass-auth", http, "only an http tunnel asks for credentials");
    onlyFor(k.proxyProtocol, "proxy-protocol", tcp,
            "only a tcp or minecraft tunnel speaks it to its local service");
    if (k.host && k.local && (!k.local->value.host.empty() || k.local->value.upstream)) {
      problemAt(k.host->at,
                fmt::format("host: local names its host already (tunnel {})", quote(t.name)));
    }
    // What only an http tunnel reaches or does.
    if (!k.kind || k.kind->value == "http") return;
    if (k.local && k.local->value.upstream) {
      problemAt(k.local->at,
                fmt::format("local: only an http tunnel reaches {} (tunnel {} is {})",
                            k.local->value.upstream->text(), quote(t.name), k.kind->value));
    }
    for (const auto& [key, value] : table) {
      const TunnelKeyRule* rule = findTunnelKey(key.str());
      if (rule != nullptr && rule->httpOnly) {
        problem(key, fmt::format("{}: only an http tunnel has it (tunnel {} is {})", key.str(),
                                 quote(t.name), k.kind->value));
      }
    }
  }

  // A token (or a password) in a file that others may read is no longer a secret.
  void tokensReadable(std::optional<unsigned> permissions) {
    if (!permissions || (*permissions & 077) == 0) return;
    std::optional<Position> first;
    auto note = [&](const TunnelKeys& k) {
      if (!k.token) return;
      const Position at = k.token->at;
      if (!first || at.line < first->line ||
          (at.line == first->line && at.column < first->column)) {
        first = at;
      }
    };
    note(file_.shared);
    for (const auto& t : file_.tunnels) note(t.keys);
    if (first) readable(*first, "token", *permissions);
    // A plain password is as much a secret as a token; a hash may be read.
    for (const auto& t : file_.tunnels) {
      if (t.keys.basicAuth && t.keys.basicAuth->value.hasPlainPasswords()) {
        readable(t.keys.basicAuth->at, "basic-auth", *permissions);
        break;
      }
    }
  }

  void readable(Position at, std::string_view key, unsigned permissions) {
    problemAt(at, fmt::format("{}: others can read this file (mode {:04o}); make it its "
                              "owner's alone: chmod 600 {}",
                              key, permissions & 07777, path_));
  }

  std::string path_;
  TunnelsFile file_;
  std::vector<Problem> problems_;
  std::map<std::string, TunnelTable> names_;  // by folded name
  bool sawTunnels_ = false;
};

}  // namespace

std::string describeProblem(const std::string& path, Position at, std::string_view message) {
  if (at.line == 0) return fmt::format("{}: {}", path, message);
  return fmt::format("{}:{}:{}: {}", path, at.line, at.column, message);
}

LoadedFile parseTunnelsFile(std::string_view text, const std::string& path,
                            std::optional<unsigned> permissions) {
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    LoadedFile out;
    out.errors.push_back(describeProblem(path, positionOf(e.source()), e.description()));
    return out;
  }
  Checker checker(path);
  checker.check(parsed.table(), permissions);
  return std::move(checker).result();
}

LoadedFile loadTunnelsFile(const std::string& path) {
  std::optional<unsigned> permissions;
  auto text = platform::readFileIfExists(path, kMaxTunnelsFileBytes, &permissions);
  LoadedFile out;
  if (!text) {
    out.errors.push_back(text.error().text());
  } else if (!*text) {
    out.errors.push_back(describeProblem(path, {}, "no such file"));
  } else {
    out = parseTunnelsFile(**text, path, permissions);
  }
  return out;
}

}  // namespace portwick::setup
