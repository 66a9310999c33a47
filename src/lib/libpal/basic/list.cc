// The out-of-line parts of the intrusive list: the checked removals, the splices and the link
// check.
#include "libpal/basic/list.h"

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"

void list_del_from(list_node* h, list_node* n) {
  PL_ASSERT("pal", !list_empty(h));
  list_node_del(n);
}

void* list_pop_entry(list_node* h, size_t off) {
  if (list_empty(h)) return nullptr;
  list_node* n = h->next;
  list_node_del(n);
  return list_node_to_entry(n, off);
}

void list_append_list(list_node* h, list_node* h2) {
  if (list_empty(h2)) return;
  list_node* first = h2->next;
  list_node* last = h2->prev;
  first->prev = h->prev;
  h->prev->next = first;
  last->next = h;
  h->prev = last;
  list_head_init(h2);
}

void list_prepend_list(list_node* h, list_node* h2) {
  if (list_empty(h2)) return;
  list_node* first = h2->next;
  list_node* last = h2->prev;
  last->next = h->next;
  h->next->prev = last;
  first->prev = h;
  h->next = first;
  list_head_init(h2);
}

list_node* list_check(list_node* h, const char* label) {
  list_node* node = h;
  unsigned pos = 0;
  do {
    list_node* next = node->next;
    if (next->prev != node) {
      if (label != nullptr) {
        LOGE("pal", "%s: prev corrupt in node %p (%u) of %p\n", label, static_cast<void*>(node),
             pos, static_cast<void*>(h));
        pl_assert_crash();
      }
      return nullptr;
    }
    node = next;
    ++pos;
  } while (node != h);
  return h;
}
