// vdk::analytics registries — products made by type name.
//
// A `Registry` maps a type name to a factory; the first registration of a
// name wins. `SinkRegistry` makes sinks: the sink types of the library, and
// the message sinks of the "BI" sink.
//
// Threads: types are registered during start-up, before events are emitted;
// afterwards a registry is only read, from any thread.
#pragma once

#include "Analytics/Sink.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vdk::analytics {

template <class Product>
class Registry {
 public:
  using Factory = std::function<Product()>;

  // False, changing nothing, when the name is registered already.
  bool RegisterType(const std::string& name, Factory factory) {
    return factories_.emplace(name, std::move(factory)).second;
  }

  bool IsTypeRegistered(const std::string& name) const { return factories_.count(name) != 0; }

  // A new product of that type; an empty product for an unknown name.
  Product Create(const std::string& name) const {
    auto found = factories_.find(name);
    return found == factories_.end() ? Product() : found->second();
  }

 protected:
  std::unordered_map<std::string, Factory> factories_;
};

class SinkRegistry : public Registry<std::shared_ptr<Sink>> {
 public:
  // Appends one new sink of every registered type.
  void CreateAllSinks(std::vector<std::shared_ptr<Sink>>& sinks) const {
    for (const auto& [name, factory] : factories_) sinks.push_back(factory());
  }
};

}  // namespace vdk::analytics
