/* Small routines shared by every deliverable: a double-ended list of untyped
 * data pointers with a stable sort, and text helpers for owned texts and
 * UTF-8 names. Linked statically into each program and plugin (never
 * exported). The list never owns the data it holds. */
#ifndef QV_HELPERS_H
#define QV_HELPERS_H

#include <stdint.h>
#include <stdio.h>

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

/* 1 when the NUL-terminated text is well-formed UTF-8 (no overlong forms,
 * no surrogates, nothing above U+10FFFF), else 0. A null text is invalid. */
int utf8_valid(const char* text);

/* Newly allocated (malloc) UTF-16 copy including the terminator, or null
 * when text is not valid UTF-8 or memory runs out. The caller frees it. */
uint16_t* utf8_to_wide(const char* text);

/* Opens a file or device by UTF-8 name: POSIX open(2) flags and mode.
 * Returns the descriptor, or -1 (errno EILSEQ) for a name that is not valid
 * UTF-8, without opening anything. */
int open_file_utf8(const char* name, int flags, int mode);

/* fopen(3) by UTF-8 name; the name and the mode must both be valid UTF-8,
 * otherwise null is returned and nothing is opened. */
FILE* fopen_utf8(const char* name, const char* mode);

/* 1 when both are null or both are equal texts, 0 otherwise. */
int same_text(const char* a, const char* b);

/* Replaces the owned text in *field with a copy of text (null stays null);
 * nothing happens when text is the field's current text. */
void set_text(char** field, const char* text);

/* text, or "" when text is null. */
const char* text_or_empty(const char* text);

/* An item or option number given as decimal text: leading white space
 * skipped, an optional sign, then digits up to the first non-digit; 0 when
 * there are no digits or text is null. Saturates at INT_MIN/INT_MAX. */
int decimal_to_int(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* QV_HELPERS_H */
