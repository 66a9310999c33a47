// The descriptor list behind each registry: pointers in registration order, looked up by exact
// name. Descriptors belong to the registering code; the list only points to them.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include "libpal/string/str_vec.h"

template <typename Item>
struct var_list {
  std::vector<Item*> items;

  Item* find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (Item* it : items)
      if (it->name != nullptr && strcmp(it->name, name) == 0) return it;
    return nullptr;
  }

  // 0, or -1 when memory runs out.
  int add(Item* item) {
    try {
      items.push_back(item);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return 0;
  }

  // New owning vector of the names in registration order, or NULL.
  str_vector* names() const {
    str_vector* v = str_vector_new(STR_VEC_F_OWN);
    if (v == nullptr) return nullptr;
    for (const Item* it : items) {
      if (str_vector_push_back(v, it->name != nullptr ? it->name : "") != 0) {
        str_vector_free(v);
        return nullptr;
      }
    }
    if (str_vector_terminate(v) != 0) {
      str_vector_free(v);
      return nullptr;
    }
    return v;
  }
};
