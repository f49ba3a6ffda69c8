/* Text helpers shared by every deliverable: owned texts and decimal item
 * numbers. */
#ifndef QV_BASE_TEXT_H
#define QV_BASE_TEXT_H

#ifdef __cplusplus
extern "C" {
#endif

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

/* A whole decimal number within [lo, hi]: white space, an optional sign and
 * digits, nothing after them. 1 and *out set, or 0 (*out untouched). */
int text_to_long_in_range(const char* text, long lo, long hi, long* out);

/* Reads a table file a line at a time (at most 511 bytes a piece) and hands
 * each to fn with its line number, cut short at the first '#' (a comment).
 * 0, or the errno value of a file that cannot be opened (fn not called). */
int table_file_lines(const char* path, void (*fn)(void* ctx, char* line, int lineno), void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* QV_BASE_TEXT_H */
