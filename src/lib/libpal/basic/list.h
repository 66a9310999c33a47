// The intrusive circular doubly linked list on which the allocation arenas and the other lists of
// the platform library are threaded. A list_node is embedded in its record; the record is found by
// subtracting the node's offset in it. A list head is a list_node of its own; an empty list's head
// points to itself both ways. Nothing here locks: the owner of the list serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

struct list_node {
  list_node* next;
  list_node* prev;
};

// Makes the list empty.
inline void list_head_init(list_node* h) {
  h->next = h;
  h->prev = h;
}

// 1 when the head points to itself (the list is empty), else 0.
inline int list_empty(const list_node* h) {
  return h->next == h ? 1 : 0;
}

// Links n right after node (node is in a list, n is in none).
inline void list_add_after(list_node* node, list_node* n) {
  n->prev = node;
  n->next = node->next;
  node->next->prev = n;
  node->next = n;
}

// Links n right before node.
inline void list_add_before(list_node* node, list_node* n) {
  list_add_after(node->prev, n);
}

// Links n at the tail of the list h.
inline void list_add_tail(list_node* h, list_node* n) {
  list_add_before(h, n);
}

// Unlinks n from its neighbours; n's own links are left as they were.
inline void list_node_del(list_node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}

// Unlinks n and makes it point to itself.
inline void list_node_del_init(list_node* n) {
  list_node_del(n);
  list_head_init(n);
}

// The record holding node n at offset off, and the node at offset off of record e.
inline void* list_node_to_entry(list_node* n, size_t off) {
  return reinterpret_cast<uint8_t*>(n) - off;
}
inline list_node* list_entry_to_node(void* e, size_t off) {
  return reinterpret_cast<list_node*>(static_cast<uint8_t*>(e) + off);
}

// Unlinks n from the list h; h must not be empty (an empty list is an assertion stop).
void list_del_from(list_node* h, list_node* n);

// Unlinks the first node of h and returns its record (node at offset off); NULL when h is empty.
void* list_pop_entry(list_node* h, size_t off);

// Moves every node of h2, in order, to the tail of h (list_append_list) or to its front
// (list_prepend_list); h2 is left empty.
void list_append_list(list_node* h, list_node* h2);
void list_prepend_list(list_node* h, list_node* h2);

// Walk step: the record of n (node at offset off), or NULL when n is the head h (end of the walk).
inline void* list_next_entry(list_node* h, list_node* n, size_t off) {
  return n == h ? nullptr : list_node_to_entry(n, off);
}

// Checks that every node's next has the node as its prev, all the way round. Returns h when the
// list is sound; when it is not, with a label logs "%s: prev corrupt in node %p (%u) of %p\n" and
// stops the process, without one returns NULL.
list_node* list_check(list_node* h, const char* label);
