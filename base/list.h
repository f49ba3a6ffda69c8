/* A double-ended list of untyped data pointers with a stable sort. The list
 * never owns the data it holds. Linked statically into each program and
 * plugin (never exported). */
#ifndef QV_BASE_LIST_H
#define QV_BASE_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListNode {
    void* data;
    struct ListNode* next;
    struct ListNode* prev;
} ListNode;

typedef struct List {
    int count;
    ListNode* head;
    ListNode* tail;
} List;

/* Below zero when a sorts before b. */
typedef int (*ListCompare)(const void* a, const void* b);

List* list_new(void);
void list_free(List* list);                    /* frees the nodes, never the data */
ListNode* list_append(List* list);             /* empty node at the tail */
ListNode* list_append_data(List* list, void* data);
void* list_first(List* list, ListNode** cursor);
void* list_next(ListNode** cursor);
void* list_unlink(List* list, ListNode* node); /* frees the node, returns its data */
void* list_pop_front(List* list);
int list_count(const List* list);
void list_move_to_front(List* list, ListNode* node);
void list_sort(List* list, ListCompare compare); /* stable */

#ifdef __cplusplus
}
#endif

#endif /* QV_BASE_LIST_H */
