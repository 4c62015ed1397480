// JSON value trees built from raw reply text. Texts are never unescaped: every
// key, string and primitive holds the raw bytes of the reply.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "json/jsmn.h"

// Containers nested deeper than this make json_parse fail.
inline constexpr size_t JSON_MAX_DEPTH = 512;

struct json_value_t {
    json_type type = JSON_UNDEFINED;
    // JSON_OBJECT: names[i] is the key of member i, values[i] its value.
    // JSON_ARRAY: values holds the elements. Both in text order.
    std::vector<json_value_t> names;
    std::vector<json_value_t> values;
    // JSON_STRING: the bytes between the quotes; JSON_PRIMITIVE: its bytes.
    std::string value;
    // The node in one of whose vectors this node lives; null for the root.
    json_value_t *parent = nullptr;

    size_t size() const { return values.size(); }
};

// Only a root is ever freed; children live in their parent's vectors.
void json_free(json_value_t *root);

struct json_deleter {
    void operator()(json_value_t *root) const { json_free(root); }
};
using json_tree = std::unique_ptr<json_value_t, json_deleter>;

// Parses the first JSON value of text[0, len). A text without tokens gives a
// JSON_UNDEFINED root. On failure prints one line and returns null.
json_tree json_parse(const char *text, size_t len);

// Value of the first member named key, or null (also for a non-object).
const json_value_t *json_find(const json_value_t *node, const char *key);

// Text of the first string-valued member named key, or null.
const std::string *json_find_string(const json_value_t *node, const char *key);

// 0 when the first string-valued member named key equals text; INT32_MIN
// when there is no such member; otherwise the sign of the difference.
int json_compare_string(const json_value_t *node, const char *key,
                        const char *text);

// Indented dump for diagnostics. Texts are shown raw, as the reply holds
// them, but for what printable (support/printable.h) escapes as \xHH:
// control bytes, the C1 controls and bytes that are not well-formed UTF-8.
void json_dump(FILE *out, const json_value_t *node);

// The same on one line, without blanks, for a message; empty for null.
std::string json_text(const json_value_t *node);
