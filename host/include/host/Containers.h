#pragma once
// The host's vector container: a std::vector with the host's length call.
#include <vector>

#include "host/Types.h"

template <typename T>
class K2Vector : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  int32 Length() const { return static_cast<int32>(this->size()); }
};
