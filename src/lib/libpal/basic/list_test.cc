// The intrusive list: links, splices, pops and the link check, with a std::vector shadow.
#include "libpal/basic/list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

struct Item {
  int value;
  list_node node;
};

constexpr size_t kOff = offsetof(Item, node);

std::vector<int> walk_list(list_node* h) {
  std::vector<int> out;
  for (list_node* n = h->next; list_next_entry(h, n, kOff) != nullptr; n = n->next) {
    out.push_back(static_cast<Item*>(list_next_entry(h, n, kOff))->value);
  }
  // The same walk backwards must give the reverse order.
  std::vector<int> back;
  for (list_node* n = h->prev; n != h; n = n->prev) {
    back.insert(back.begin(), static_cast<Item*>(list_node_to_entry(n, kOff))->value);
  }
  EXPECT_EQ(out, back);
  return out;
}

TEST(List, AddDeleteAndWalk) {
  list_node h;
  list_head_init(&h);
  EXPECT_EQ(list_empty(&h), 1);
  Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
  list_add_tail(&h, &a.node);
  list_add_tail(&h, &c.node);
  list_add_before(&c.node, &b.node);
  list_add_after(&c.node, &d.node);
  EXPECT_EQ(list_empty(&h), 0);
  EXPECT_EQ(walk_list(&h), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list_entry_to_node(&b, kOff), &b.node);

  list_node_del_init(&b.node);
  EXPECT_EQ(b.node.next, &b.node);
  list_del_from(&h, &d.node);
  EXPECT_EQ(walk_list(&h), (std::vector<int>{1, 3}));
  EXPECT_EQ(list_check(&h, "t"), &h);

  EXPECT_EQ(list_pop_entry(&h, kOff), &a);
  EXPECT_EQ(list_pop_entry(&h, kOff), &c);
  EXPECT_EQ(list_pop_entry(&h, kOff), nullptr);
  EXPECT_EQ(list_empty(&h), 1);
}

TEST(List, AppendAndPrependLists) {
  list_node h1, h2;
  list_head_init(&h1);
  list_head_init(&h2);
  Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
  list_add_tail(&h1, &a.node);
  list_add_tail(&h1, &b.node);
  list_add_tail(&h2, &c.node);
  list_append_list(&h1, &h2);
  EXPECT_EQ(walk_list(&h1), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list_empty(&h2), 1);

  list_add_tail(&h2, &d.node);
  list_prepend_list(&h1, &h2);
  EXPECT_EQ(walk_list(&h1), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(list_empty(&h2), 1);

  list_append_list(&h1, &h2);  // an empty second list changes nothing
  list_prepend_list(&h1, &h2);
  EXPECT_EQ(walk_list(&h1), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(list_check(&h1, nullptr), &h1);
}

TEST(ListDeathTest, CorruptLinksAndEmptyDelete) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  list_node h;
  list_head_init(&h);
  Item a{1, {}}, b{2, {}};
  list_add_tail(&h, &a.node);
  list_add_tail(&h, &b.node);
  list_node* saved = b.node.prev;
  b.node.prev = &h;  // a's next no longer has a as its prev
  EXPECT_EQ(list_check(&h, nullptr), nullptr);
  EXPECT_DEATH(list_check(&h, "arena"), "arena: prev corrupt in node 0x[0-9a-f]+ \\(1\\) of 0x");
  b.node.prev = saved;

  list_node empty;
  list_head_init(&empty);
  EXPECT_DEATH(list_del_from(&empty, &a.node), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}

}  // namespace
