// The descriptor list behind each registry: pointers in registration order, looked up by exact
// name, with the registration checks and the per-item texts the registries share. Descriptors
// belong to the registering code; the list only points to them.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/string/str_tbuf.h"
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

  // Registers item after the checks every registry makes: -1, logged under "pal", when its name
  // is taken or when usable is false ("var=<name> <what> error"); -1 when memory runs out; else 0.
  int add_checked(Item* item, bool usable, const char* what) {
    if (find(item->name) != nullptr) {
      LOGE("pal", "error: var=%s already exists\n", item->name);
      return -1;
    }
    if (!usable) {
      LOGE("pal", "var=%s %s error\n", item->name, what);
      return -1;
    }
    return add(item);
  }

  // New heap text (os_free) made of one piece per item, appended by line(tb, item), which returns
  // a negative value when it fails. NULL for an empty list or when memory runs out.
  template <typename Line>
  char* text(Line line) const {
    if (items.empty()) return nullptr;
    str_tbuf* tb = str_tbuf_new();
    if (tb == nullptr) return nullptr;
    for (const Item* it : items) {
      if (line(tb, it) < 0) {
        str_tbuf_free(tb);
        return nullptr;
      }
    }
    return str_tbuf_detach(tb);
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
