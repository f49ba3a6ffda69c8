/*
 * Tests the doubly linked list of data pointers from base/list.h. Each test fills a list with
 * pointers to local values and walks it with list_first/list_next. It then checks head, tail, the
 * prev links and count directly through the struct fields after unlinks, pops, moves and sorts.
 * ListPtr frees each list when its test scope ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/list.h"

namespace {

// Frees the list on every exit from the scope.
struct ListPtr {
    List* l = list_new();
    ~ListPtr() { list_free(l); }
};

std::vector<int> values(List* l) {
    std::vector<int> out;
    ListNode* cur;
    // The walk stops when list_next clears cur, not when the data is null, so a null data pointer
    // would still be visited.
    for (void* d = list_first(l, &cur); cur; d = list_next(&cur)) out.push_back(*static_cast<int*>(d));
    return out;
}

// Links must agree both ways and with count.
void expect_consistent(List* l) {
    int n = 0;
    ListNode* prev = nullptr;
    // Walks forward from head, checking that each node's prev is the node before it. The last node
    // reached must be tail, and the number of steps must equal count.
    for (ListNode* x = l->head; x; x = x->next, n++) {
        EXPECT_EQ(x->prev, prev);
        prev = x;
    }
    EXPECT_EQ(l->tail, prev);
    EXPECT_EQ(l->count, n);
}

} // namespace

TEST(List, AppendIterateUnlinkPop) {
    ListPtr p;
    int v[3] = {1, 2, 3};
    // On an empty list, list_first accepts a null cursor pointer, and both calls give null.
    EXPECT_EQ(list_first(p.l, nullptr), nullptr);
    EXPECT_EQ(list_pop_front(p.l), nullptr);
    ListNode* mid = nullptr;
    for (int i = 0; i < 3; i++) {
        ListNode* n = list_append_data(p.l, &v[i]);
        if (i == 1) mid = n;
    }
    EXPECT_EQ(values(p.l), (std::vector<int>{1, 2, 3}));
    // Unlinking gives back the node's data; unlinking null does nothing and gives null.
    EXPECT_EQ(list_unlink(p.l, mid), &v[1]);
    EXPECT_EQ(list_unlink(p.l, nullptr), nullptr);
    expect_consistent(p.l);
    EXPECT_EQ(list_pop_front(p.l), &v[0]);
    EXPECT_EQ(list_pop_front(p.l), &v[2]);
    // Popping the last node must leave head and tail null, not pointing at freed nodes.
    EXPECT_EQ(list_count(p.l), 0);
    EXPECT_EQ(p.l->head, nullptr);
    EXPECT_EQ(p.l->tail, nullptr);
}

TEST(List, NextPastEndStaysNone) {
    ListPtr p;
    int v = 7;
    list_append_data(p.l, &v);
    ListNode* cur;
    EXPECT_EQ(list_first(p.l, &cur), &v);
    // Past the last node, list_next gives null and clears the cursor. Later calls, and a call with
    // a null cursor pointer, keep giving null.
    EXPECT_EQ(list_next(&cur), nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list_next(&cur), nullptr);
    EXPECT_EQ(list_next(nullptr), nullptr);
}

TEST(List, MoveToFront) {
    ListPtr p;
    int v[4] = {1, 2, 3, 4};
    std::vector<ListNode*> nodes;
    for (int& x : v) nodes.push_back(list_append_data(p.l, &x));
    // Trace: 1,2,3,4 with the tail moved to the front gives 4,1,2,3. Then node 2 from the middle
    // gives 2,4,1,3. Moving the head again, or null, leaves that order.
    list_move_to_front(p.l, nodes[3]); // tail
    EXPECT_EQ(values(p.l), (std::vector<int>{4, 1, 2, 3}));
    list_move_to_front(p.l, nodes[1]); // middle
    EXPECT_EQ(values(p.l), (std::vector<int>{2, 4, 1, 3}));
    list_move_to_front(p.l, nodes[1]); // already head
    list_move_to_front(p.l, nullptr);
    EXPECT_EQ(values(p.l), (std::vector<int>{2, 4, 1, 3}));
    expect_consistent(p.l);
}

TEST(List, SortIsStableAndSwapsDataOnly) {
    // Sort by key only; the tag shows stability.
    using Item = std::pair<int, char>;
    auto cmp = [](const void* a, const void* b) {
        // The subtraction gives the sign the sort expects; the keys are small, so it cannot
        // overflow.
        return static_cast<const Item*>(a)->first - static_cast<const Item*>(b)->first;
    };
    // For the last case a stable sort must give 0f, 1b, 1e, 2d, 3a, 3c, 3g: equal keys keep their
    // input order.
    std::vector<std::vector<Item>> cases = {
        {},
        {{1, 'a'}},
        {{2, 'a'}, {1, 'b'}},
        {{1, 'a'}, {1, 'b'}},
        {{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}, {1, 'e'}, {0, 'f'}, {3, 'g'}},
    };
    // items is a copy per case; nodes point into it, so it must live until the end of the
    // iteration.
    for (auto items : cases) {
        ListPtr p;
        std::vector<ListNode*> nodes;
        for (auto& it : items) nodes.push_back(list_append_data(p.l, &it));
        list_sort(p.l, cmp);
        auto expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Item& a, const Item& b) { return a.first < b.first; });
        std::vector<Item> got;
        ListNode* cur;
        for (void* d = list_first(p.l, &cur); cur; d = list_next(&cur)) got.push_back(*static_cast<Item*>(d));
        EXPECT_EQ(got, expected);
        // Nodes stay in place.
        ListNode* x = p.l->head;
        for (ListNode* n : nodes) {
            EXPECT_EQ(x, n);
            x = x->next;
        }
    }
}
