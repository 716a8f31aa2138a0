// Changing a record that listeners may hold: the change goes to a copy,
// which then takes the record's place.
#pragma once

#include "Agent/Scoped.h"

namespace Agent::detail {

// Applies `change` to a copy of the record and keeps the copy; returns what
// `change` returned.
template <class Record, class Change>
auto ChangeCopy(Scoped<Record>& record, Change change) {
  Scoped<Record> copy = MakeScoped<Record>(*record);
  auto result = change(*copy);
  record = copy;
  return result;
}

}  // namespace Agent::detail
