// Double-ended list of untyped data pointers.
#include "base/list.h"

#include <cstdlib>

extern "C" {

List* list_new(void) {
    return static_cast<List*>(std::calloc(1, sizeof(List)));
}

void list_free(List* list) {
    if (!list) return;
    for (ListNode* n = list->head; n;) {
        ListNode* next = n->next;
        std::free(n);
        n = next;
    }
    std::free(list);
}

// list must not be null. The new node is zeroed, so its data and next are null; on allocation
// failure nothing changes and null comes back.
ListNode* list_append(List* list) {
    auto* node = static_cast<ListNode*>(std::calloc(1, sizeof(ListNode)));
    if (!node) return nullptr;
    node->prev = list->tail;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
    return node;
}

ListNode* list_append_data(List* list, void* data) {
    ListNode* node = list_append(list);
    if (node) node->data = data;
    return node;
}

// list_first and list_next walk the list through *cursor and give null at the end, so a node
// holding null data also ends the walk early.
void* list_first(List* list, ListNode** cursor) {
    if (cursor) *cursor = list->head;
    return list->head ? list->head->data : nullptr;
}

// Reads the node the cursor holds, so that node must not have been unlinked since.
void* list_next(ListNode** cursor) {
    if (!cursor || !*cursor) return nullptr;
    *cursor = (*cursor)->next;
    return *cursor ? (*cursor)->data : nullptr;
}

// node must belong to list; head and tail are moved when node sits at an end. Only the node is
// freed, and its data pointer is given back.
void* list_unlink(List* list, ListNode* node) {
    if (!node) return nullptr;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    void* data = node->data;
    std::free(node);
    list->count--;
    return data;
}

// On an empty list head is null, so this gives null and count stays unchanged.
void* list_pop_front(List* list) {
    return list_unlink(list, list->head);
}

int list_count(const List* list) {
    return list->count;
}

// Nothing to do for the head itself or for fewer than two nodes.
void list_move_to_front(List* list, ListNode* node) {
    if (!node || list->count < 2 || node == list->head) return;
    // Unlink: node is not head, so it has a prev.
    node->prev->next = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->prev = nullptr;
    node->next = list->head;
    list->head->prev = node;
    list->head = node;
}

// Bubble the smallest remaining element toward the boundary, pass by pass.
// Data pointers move, nodes stay; equal elements never swap (stable).
void list_sort(List* list, ListCompare compare) {
    // Covers both the empty list (both null) and a single node.
    if (list->head == list->tail) return;
    ListNode* boundary = list->head;
    ListNode* probe = list->tail;
    while (boundary != list->tail) {
        // Strictly below zero, so equal neighbours never swap. Example [3,1,2]: 2 and 1 stay, 1
        // and 3 swap to [1,3,2]; boundary moves on, then 2 and 3 swap to [1,2,3].
        if (compare(probe->data, probe->prev->data) < 0) {
            void* tmp = probe->data;
            probe->data = probe->prev->data;
            probe->prev->data = tmp;
        }
        probe = probe->prev;
        // Each pass fixes one more front element, so n nodes take n(n-1)/2 comparisons.
        if (probe == boundary) {
            boundary = boundary->next;
            probe = list->tail;
        }
    }
}

} // extern "C"
