/* The public header compiles as C11 and every exported function links and
 * works from C. main returns the number of failed checks. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bounds_checked.h"

/* Drives the copy, fill, move, string, format and scan functions through CHECK, which prints a
   failed condition and carries on, so one run reports each failure. The checks in main share bytes
   and text and must keep their order, since some start from what an earlier one left there. */
static int failures;

/* The do-while wrapper makes the macro a single statement, so it also works under an if without
   braces. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Packs the variadic arguments into the va_list that vsprintf_s takes; n holds the result because
   va_end must run before the return. */
static int format_into(char *dest, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(dest, size, format, args);
    va_end(args);
    return n;
}

static int scan_from(const char *input, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsscanf_s(input, format, args);
    va_end(args);
    return n;
}

int main(void) {
    unsigned char bytes[16];
    unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    CHECK(memcpy_s(bytes, sizeof bytes, src, sizeof src) == BT_EOK && bytes[15] == 16);
    CHECK(memcpy_sOptAsm(bytes, sizeof bytes, src, 8) == BT_EOK);
    /* One byte more than the destination holds: nothing is copied and the destination is cleared,
       which bytes[0] shows. */
    CHECK(memcpy_sOptTc(bytes, sizeof bytes, src, 17) == BT_ERANGE_AND_RESET && bytes[0] == 0);
    CHECK(memset_s(bytes, sizeof bytes, 0xAB, 4) == BT_EOK && bytes[3] == 0xAB);
    CHECK(memset_sOptAsm(bytes, sizeof bytes, 0, 16) == BT_EOK && bytes[3] == 0);
    CHECK(memset_sOptTc(NULL, sizeof bytes, 0, 16) == BT_EINVAL);
    CHECK(memmove_s(bytes + 1, sizeof bytes - 1, bytes, 8) == BT_EOK);
    CHECK(memcpy_s(bytes, 0, src, 0) == BT_ERANGE);
    CHECK(memcpy_s(bytes, BT_SECUREC_MAX_SIZE + 1, src, 1) == BT_ERANGE);
    CHECK(memmove_s(bytes, sizeof bytes, NULL, 1) == BT_EINVAL_AND_RESET);
    /* Source bytes 0 to 3 and destination bytes 2 to 5 share bytes 2 and 3. */
    CHECK(memcpy_s(bytes + 2, 8, bytes, 4) == BT_EOVERLAP_AND_RESET);
    /* The parentheses around the name keep a function-like macro from expanding. */
    CHECK((memcpy_s)(bytes, sizeof bytes, src, 4) == BT_EOK && bytes[3] == 4); /* the exported function */

    char text[8];
    CHECK(strcpy_s(text, sizeof text, "abc") == BT_EOK && strcmp(text, "abc") == 0);
    CHECK(strncpy_s(text, sizeof text, "defgh", 2) == BT_EOK && strcmp(text, "de") == 0);
    CHECK(strcat_s(text, sizeof text, "fg") == BT_EOK && strcmp(text, "defg") == 0);
    CHECK(strcpy_error(text, sizeof text, "too long!") == BT_ERANGE_AND_RESET && text[0] == '\0');
    CHECK(strncpy_error(text, sizeof text, "x", 0) == BT_EOK);

    char out[32];
    CHECK(sprintf_s(out, sizeof out, "%s-%02X-%d", "id", 0xA, -3) == 8 && strcmp(out, "id-0A--3") == 0);
    /* "12345" needs six bytes with its terminator. */
    CHECK(format_into(out, 4, "%d", 12345) == -1 && out[0] == '\0');

    unsigned char a = 0, b = 0;
    char word[4];
    CHECK(sscanf_s("-0a1B", "-%02hhx%02hhx", &a, &b) == 2 && a == 0x0A && b == 0x1B);
    /* %s takes the buffer size as an unsigned int after the pointer, hence the cast from size_t;
       "hey" and its terminator fill word exactly. */
    CHECK(scan_from("hey 5", "%s", word, (unsigned)sizeof word) == 1 && strcmp(word, "hey") == 0);

    return failures;
}
