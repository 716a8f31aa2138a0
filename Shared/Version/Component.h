// Version::Component — one installed or wanted piece of a product.
//
// Two codes name it (the product and the component within the product);
// beside them it carries where it was found or is wanted (a path, or "") and
// its version as free text. Only the two codes make its key: components
// order by product, then name, each by the code's integer form, so two
// components with the same codes are the same key of any ordered map
// whatever their location and version.
//
// A plain value: nothing here fails or keeps state.
#pragma once

#include "Version/FourCC.h"

#include "Tarnwick/String.h"

#include <utility>

namespace Version {

struct Component {
  Component() = default;
  Component(const FourCC& product, const FourCC& name, Tarnwick::string location, Tarnwick::string version)
      : product(product), name(name), location(std::move(location)), version(std::move(version)) {}
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;

  // The same two codes.
  bool SameKey(const Component& other) const { return product == other.product && name == other.name; }
  bool operator<(const Component& other) const {
    if (product != other.product) return product < other.product;
    return name < other.name;
  }

  FourCC product;
  FourCC name;
  Tarnwick::string location;
  Tarnwick::string version;
};

}  // namespace Version
