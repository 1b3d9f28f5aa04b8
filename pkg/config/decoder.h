// Decoding of the merged key tree into a configuration record.
//
// Each record type has a binding function, found by argument-dependent lookup
// in the record's namespace, that names its keys one by one:
//
//   void Bind(config::Decoder& d, VtConfig& c) {
//     d.Field("host", c.host).Field("port", c.port).Field("timeout", c.timeout);
//   }
//
// Field() reads a key when the tree has it and leaves the member untouched
// otherwise, so that defaults set before decoding survive. Keys that no
// binding names are ignored. Supported member types: std::string, bool,
// integers, Duration, std::optional<T>, std::vector<T> (a single value becomes
// a one-element list), std::map<std::string, T> (tables merge into the map),
// and records with a Bind function.
//
// Every conversion failure is collected with its key ("amqp.send_timeout:
// invalid duration \"x\"") and decoding goes on, so that one run reports all
// of them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/config/convert.h"
#include "pkg/config/duration.h"
#include "pkg/errors/error.h"
#include "pkg/yaml/yaml.h"

namespace dpx::config {

class Decoder {
 public:
  // Decodes the table `node` whose keys sit below `path` ("" for the root).
  // A null node or a missing table reads as an empty table.
  // When `used` is given, the path of every key that a binding read is added
  // to it (see UnknownKeys in loader.h).
  Decoder(const yaml::Node* node, std::string path, std::vector<errors::Error>* errors,
          std::set<std::string>* used = nullptr)
      : node_(node), path_(std::move(path)), errors_(errors), used_(used) {}

  template <typename T>
  Decoder& Field(std::string_view key, T& out) {
    if (!node_ || !node_->IsMapping()) return *this;
    const yaml::Node* value = node_->Find(key);
    if (!value) return *this;
    std::string path = Join(key);
    if (used_) used_->insert(path);
    if (!value->IsNull()) Read(*value, path, out);
    return *this;
  }

  // Decodes a whole value (used for the root record and by the loader).
  template <typename T>
  void Read(const yaml::Node& node, const std::string& path, T& out);

  const std::string& path() const { return path_; }

 private:
  std::string Join(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Fail(const std::string& path, const std::string& problem) {
    errors_->push_back(errors::Errorf("{}: {}", path, problem));
  }
  void Fail(const std::string& path, const errors::Error& cause) {
    errors_->push_back(errors::Annotate(path, cause));
  }
  static std::string_view KindName(const yaml::Node& n) {
    return n.IsMapping() ? "a table" : n.IsSequence() ? "a list" : "a single value";
  }
  bool ExpectScalar(const yaml::Node& n, const std::string& path) {
    if (n.IsScalar()) return true;
    Fail(path, "expected a single value, found " + std::string(KindName(n)));
    return false;
  }

  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <typename T>
  struct IsVector : std::false_type {};
  template <typename T>
  struct IsVector<std::vector<T>> : std::true_type {};
  template <typename T>
  struct IsTextMap : std::false_type {};
  template <typename T>
  struct IsTextMap<std::map<std::string, T>> : std::true_type {};

  const yaml::Node* node_;
  std::string path_;
  std::vector<errors::Error>* errors_;
  std::set<std::string>* used_;
};

template <typename T>
void Decoder::Read(const yaml::Node& node, const std::string& path, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (ExpectScalar(node, path)) out = node.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!ExpectScalar(node, path)) return;
    auto v = ParseBool(node.text);
    v.ok() ? void(out = *v) : Fail(path, v.error());
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (!ExpectScalar(node, path)) return;
    auto v = ParseDuration(node.text);
    v.ok() ? void(out = *v) : Fail(path, v.error());
  } else if constexpr (std::is_integral_v<T>) {
    if (!ExpectScalar(node, path)) return;
    auto v = ParseInteger<T>(node.text);
    v.ok() ? void(out = *v) : Fail(path, v.error());
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value = out.value_or(typename T::value_type{});
    std::size_t before = errors_->size();
    Read(node, path, value);
    if (errors_->size() == before) out = std::move(value);
  } else if constexpr (IsVector<T>::value) {
    T list;
    if (node.IsSequence()) {
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        list.emplace_back();
        Read(node.items[i], path + "[" + std::to_string(i) + "]", list.back());
      }
    } else if (node.IsScalar()) {
      list.emplace_back();
      Read(node, path, list.back());
    } else {
      Fail(path, "expected a list, found a table");
      return;
    }
    out = std::move(list);
  } else if constexpr (IsTextMap<T>::value) {
    if (!node.IsMapping()) {
      Fail(path, "expected a table, found " + std::string(KindName(node)));
      return;
    }
    for (const auto& entry : node.entries) {
      std::string entry_path = path + "." + entry.key.text;
      if (used_) used_->insert(entry_path);
      if (entry.value.IsNull()) continue;
      Read(entry.value, entry_path, out[entry.key.text]);
    }
  } else {
    if (!node.IsMapping()) {
      Fail(path, "expected a table, found " + std::string(KindName(node)));
      return;
    }
    Decoder nested(&node, path, errors_, used_);
    Bind(nested, out);  // the record's binding, found by argument-dependent lookup
  }
}

}  // namespace dpx::config
