// Inside the request-chain defence: the pieces its tests and fuzz target
// reach directly.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

// Where the key is read from; tests point it at a file of their own.
extern const char *qrcd_key_path;

// Deepest nesting of arrays and objects a received record may have.
#define QRCD_MAX_DEPTH	3

// Accepts a NUL-terminated text; returns 1 when its arrays and objects
// nest no deeper than QRCD_MAX_DEPTH (strings and escapes understood),
// without recursion, so it is safe on any stack before a recursive parser
// sees the text.
int qrcd_depth_ok(const char *s) noexcept;

// Accepts the last BODY_DEFENSE_SIZE bytes of a body (any bytes), the
// record as received (it gets "body_len" appended) and the number of body
// bytes before them.  Returns 0 with the announced length, 1 when a marker
// or the digest is wrong, -1 when the length digits or the record are bad
// or the length differs from the bytes before.
int qrcd_trailer_check(const char *t, cJSON *record, int64_t before,
    int64_t *announced) noexcept;
