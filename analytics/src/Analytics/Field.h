// vdk::analytics fields — the named, typed values an event is made of, and
// the names of sink types and message types that steer where it goes.
//
// Plain values, copied freely. A field's value is one of eight scalar types
// (signed and unsigned 32- and 64-bit integers, float, double, bool,
// string) or a vector of one of them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vdk::analytics {

template <class Name, class Value>
struct BaseField {
  Name name;
  Value value;
};

template <class Value>
struct Field : BaseField<std::string, Value> {
  Field(std::string name, Value value) : BaseField<std::string, Value>{std::move(name), std::move(value)} {}
};

// A text literal makes a string field.
Field(const char*, const char*) -> Field<std::string>;
Field(std::string, const char*) -> Field<std::string>;

// The scalar types a field may hold.
template <class T>
inline constexpr bool kIsScalarFieldType =
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_same_v<T, bool> || std::is_same_v<T, std::string>;

// One custom variable of the web-analytics sink.
struct Tuple {
  int32_t slot = 0;
  std::string name;
  int32_t scope = 0;
  std::string value;
};

// A named list of custom variables ("custom_variables").
struct FieldTupleList {
  std::string name;
  std::vector<Tuple> tuples;
};

// The name of a sink type ("GA", "BI").
struct SinkType {
  explicit SinkType(std::string typeName) : name(std::move(typeName)) {}
  std::string name;
};

// The name of a message type of the "BI" sink ("BootstrapperError", ...).
struct SerializationProtocol {
  explicit SerializationProtocol(std::string protocolName) : name(std::move(protocolName)) {}
  std::string name;
};

}  // namespace vdk::analytics
