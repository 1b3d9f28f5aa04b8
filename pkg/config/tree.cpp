#include "pkg/config/tree.h"

#include "pkg/config/loader.h"

#include <algorithm>
#include <cctype>

#include "pkg/logging/logger.h"

extern char** environ;  // NOLINT: POSIX

namespace dpx::config {

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::sort(env.begin(), env.end());
  return env;
}

std::string EnvPrefix(std::string_view service_name) {
  std::string prefix;
  for (char c : service_name) {
    prefix.push_back(c == '-' ? '_'
                              : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return prefix + "__";
}

std::string EnvKey(std::string_view prefix, std::string_view name) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return {};
  std::string rest;
  for (char c : name.substr(prefix.size())) {
    rest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string key;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      key.push_back('.');
      ++i;
    } else {
      key.push_back(rest[i]);
    }
  }
  return key;
}

namespace {

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (auto part : SplitKey(key)) {
    if (part.empty()) return false;
  }
  return true;
}

}  // namespace

void Merge(yaml::Node& base, yaml::Node layer) {
  if (!base.IsMapping() || !layer.IsMapping()) {
    base = std::move(layer);
    return;
  }
  for (auto& entry : layer.entries) {
    if (yaml::Node* existing = base.Find(entry.key.text)) {
      Merge(*existing, std::move(entry.value));
    } else {
      base.entries.push_back(std::move(entry));
    }
  }
}

void SetKey(yaml::Node& root, std::string_view dotted_key, yaml::Node value) {
  yaml::Node* table = &root;
  auto parts = SplitKey(dotted_key);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!table->IsMapping()) *table = yaml::Node::Mapping();
    yaml::Node* next = table->Find(parts[i]);
    if (!next) {
      table->entries.push_back({yaml::Node::Scalar(std::string(parts[i])), yaml::Node::Mapping()});
      next = &table->entries.back().value;
    }
    table = next;
  }
  *table = std::move(value);
}

namespace {
void CollectUnread(const yaml::Node& node, const std::string& path,
                   const std::set<std::string>& read, std::vector<std::string>& out) {
  if (node.IsMapping()) {
    for (const auto& e : node.entries) {
      std::string key = path.empty() ? e.key.text : path + "." + e.key.text;
      if (!read.count(key)) {
        out.push_back(key);
        continue;
      }
      CollectUnread(e.value, key, read, out);
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      CollectUnread(node.items[i], path + "[" + std::to_string(i) + "]", read, out);
    }
  }
}
}  // namespace

namespace {
void CollectLines(const yaml::Node& node, const std::string& path,
                  std::map<std::string, int>& out) {
  if (node.IsMapping()) {
    for (const auto& e : node.entries) {
      std::string key = path.empty() ? e.key.text : path + "." + e.key.text;
      // A value set from the environment has no position, also where it
      // replaced one from the file.
      out[key] = e.value.IsScalar() && e.value.line == 0 ? 0 : e.key.line;
      CollectLines(e.value, key, out);
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      std::string key = path + "[" + std::to_string(i) + "]";
      out[key] = node.items[i].line;
      CollectLines(node.items[i], key, out);
    }
  }
}
}  // namespace

std::map<std::string, int> KeyLines(const yaml::Node& tree) {
  std::map<std::string, int> out;
  CollectLines(tree, "", out);
  return out;
}

std::vector<std::string> UnreadKeys(const yaml::Node& tree, const std::set<std::string>& read) {
  std::vector<std::string> out;
  CollectUnread(tree, "", read, out);
  return out;
}

errors::Result<yaml::Node> ReadFile(const std::string& path) {
  yaml::ParseOptions options;
  options.strict = true;
  options.max_file_bytes = kMaxConfigFileBytes;
  auto doc = yaml::ParseFile(path, options);
  if (!doc.ok()) return errors::Annotate("cannot load configuration file", doc.error());
  if (doc->IsNull()) return yaml::Node::Mapping();
  if (!doc->IsMapping()) {
    return errors::Errorf("cannot load configuration file: {}:{}:{}: the document is not a table",
                          path, doc->line, doc->column);
  }
  return std::move(doc).value();
}

errors::Result<yaml::Node> BuildTree(std::string_view service_name,
                                     const std::vector<std::string>& paths,
                                     const CustomMapping& mapping, const Environment& env) {
  yaml::Node tree = yaml::Node::Mapping();

  std::vector<errors::Error> failures;
  bool any_loaded = false;
  for (const auto& path : paths) {
    auto file = ReadFile(path);
    if (!file.ok()) {
      failures.push_back(file.error());
      continue;
    }
    any_loaded = true;
    Merge(tree, std::move(file).value());
  }
  if (!any_loaded && !failures.empty()) return errors::Join(failures);
  for (const auto& failure : failures) {
    logging::Warning("Skipping configuration file", {{"error", failure}});
  }

  const std::string prefix = EnvPrefix(service_name);
  for (const auto& [name, value] : env) {
    std::string key = EnvKey(prefix, name);
    if (!ValidKey(key)) continue;
    SetKey(tree, key, yaml::Node::Scalar(value, /*quoted=*/true));
  }

  for (const auto& row : mapping) {
    if (!ValidKey(row.key)) continue;
    for (const auto& [name, value] : env) {
      if (name == row.env) SetKey(tree, row.key, yaml::Node::Scalar(value, /*quoted=*/true));
    }
  }
  return tree;
}

}  // namespace dpx::config
