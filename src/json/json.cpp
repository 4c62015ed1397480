/*
 * Turns JSON text into a tree of nodes and searches and prints such trees. json_parse collects a
 * flat token array, doubled whenever it fills, and json_build then walks it in text order, each
 * call returning how many tokens it used so that its caller knows where the next sibling starts.
 * Lookups scan the members in order and return pointers into the tree. The two writers,
 * json_dump_level and append_text, are separate recursions over the same tree that agree on how
 * leaf texts are escaped.
 */
#include "json/json.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <err.h>
#include <new>

#include "support/alloc.h"
#include "support/printable.h"

// Building, releasing and dumping all follow the tree's nesting. Building
// refuses to nest containers deeper than JSON_MAX_DEPTH, which bounds the
// recursion of all three.

namespace {

// Sizes a child vector once, before any child is built, so that the
// children's addresses (and their parent pointers) never change.
bool make_slots(std::vector<json_value_t> &slots, int32_t n, json_value_t *parent)
{
    if (!try_allocating([&] { slots.resize(static_cast<size_t>(n)); }))
        return false;
    // The parent is set here and not in json_build, so a slot that receives no token is linked as
    // well: {"a"} leaves values[0] undefined but with its parent.
    for (json_value_t &slot : slots)
        slot.parent = parent;
    return true;
}

// Builds node from tokens[0], where count tokens remain from there on.
// Returns the number of tokens consumed, or -1 after printing why.
long json_build(const char *text, const jsmn_token *tokens, size_t count, json_value_t *node,
                size_t depth)
{
    // The tokens can run out before the slots do: in {"a"} the key is the last token, and its
    // value slot stays JSON_UNDEFINED.
    if (count == 0)
        return 0;
    const jsmn_token &token = tokens[0];
    switch (token.type) {
    case JSON_STRING:
    case JSON_PRIMITIVE:
        node->type = token.type;
        try {
            node->value.assign(text + token.start, static_cast<size_t>(token.end - token.start));
        } catch (const std::bad_alloc &) {
            // warn appends the text for errno, which is therefore set by hand on this path.
            errno = ENOMEM;
            warn("json_build: strndup failed");
            return -1;
        }
        return 1;
    case JSON_ARRAY:
    case JSON_OBJECT:
        break;
    default:
        return 0;
    }

    // Leaves have returned above, so only containers meet the limit. With depth 0 at the root, 512
    // nested containers pass (depths 0 to 511) and the 513th fails.
    if (depth >= JSON_MAX_DEPTH) {
        warnx("json_parse: nesting deeper than %zu levels", JSON_MAX_DEPTH);
        return -1;
    }
    node->type = token.type;
    const bool object = token.type == JSON_OBJECT;
    if ((object && !make_slots(node->names, token.size, node)) ||
        !make_slots(node->values, token.size, node)) {
        warn("json_build: calloc failed");
        node->names.clear();
        node->values.clear();
        return -1;
    }

    // Tokens used by the children so far. For {"a":[1,"x"],"b":{}} the key takes 1 and the array
    // 3, so used is 4 and "b" is read from tokens[5].
    size_t used = 0;
    for (size_t i = 0; i < node->values.size(); i++) {
        if (object) {
            long r = json_build(text, tokens + 1 + used, count - 1 - used, &node->names[i],
                                depth + 1);
            if (r < 0)
                return -1;
            used += static_cast<size_t>(r);
        }
        long r = json_build(text, tokens + 1 + used, count - 1 - used, &node->values[i],
                            depth + 1);
        if (r < 0)
            return -1;
        used += static_cast<size_t>(r);
    }
    return static_cast<long>(used + 1);
}

bool has_text(const json_value_t &node)
{
    return node.type == JSON_STRING || node.type == JSON_PRIMITIVE;
}

bool key_matches(const json_value_t &name, const char *key)
{
    // The type test matters for an empty key: containers and undefined nodes have an empty value
    // and would otherwise match "".
    return has_text(name) && std::strcmp(name.value.c_str(), key) == 0;
}

// The caller has to pass a non-null JSON_OBJECT: names has no entries in an array, so names[i]
// would run past its end.
const std::string *json_member_string(const json_value_t *object, const char *key)
{
    for (size_t i = 0; i < object->values.size(); i++) {
        if (object->values[i].type == JSON_STRING && key_matches(object->names[i], key))
            return &object->values[i].value;
    }
    return nullptr;
}

bool is_object(const json_value_t *node)
{
    return node != nullptr && node->type == JSON_OBJECT;
}

void indent(FILE *out, size_t level)
{
    for (size_t i = 0; i < 4 * level; i++)
        fputc(' ', out);
}

// The caller has already indented the opening line, so only member lines and the closing bracket
// are indented here.
void json_dump_level(FILE *out, const json_value_t *node, size_t level)
{
    if (node == nullptr)
        return;
    switch (node->type) {
    case JSON_STRING:
        fprintf(out, "\"%s\"", printable(node->value).c_str());
        return;
    case JSON_PRIMITIVE:
        // The tokenizer admits only printable ASCII in a primitive.
        fwrite(node->value.data(), 1, node->value.size(), out);
        return;
    case JSON_OBJECT:
    case JSON_ARRAY:
        break;
    default:
        return;
    }

    const bool object = node->type == JSON_OBJECT;
    fputs(object ? "{\n" : "[\n", out);
    for (size_t i = 0; i < node->values.size(); i++) {
        indent(out, level + 1);
        if (object) {
            json_dump_level(out, &node->names[i], level + 1);
            fputs(": ", out);
        }
        json_dump_level(out, &node->values[i], level + 1);
        if (i + 1 < node->values.size())
            fputc(',', out);
        fputc('\n', out);
    }
    indent(out, level);
    fputc(object ? '}' : ']', out);
    // Only a container printed at the top ends its line; a bare value such as true gets no
    // newline.
    if (level == 0)
        fputc('\n', out);
}

void append_text(std::string &out, const json_value_t &node)
{
    switch (node.type) {
    case JSON_STRING:
        out += '"';
        out += printable(node.value);
        out += '"';
        return;
    case JSON_PRIMITIVE:
        out += node.value;
        return;
    case JSON_OBJECT:
    case JSON_ARRAY:
        break;
    default:
        return;
    }
    const bool object = node.type == JSON_OBJECT;
    out += object ? '{' : '[';
    for (size_t i = 0; i < node.values.size(); i++) {
        if (i > 0)
            out += ',';
        if (object) {
            append_text(out, node.names[i]);
            out += ':';
        }
        append_text(out, node.values[i]);
    }
    out += object ? '}' : ']';
}

// Doubles the token array, keeping what it holds.
bool grow_tokens(std::vector<jsmn_token> &tokens)
{
    // Past half of max_size the resize would throw std::length_error, which the handler below does
    // not catch.
    if (tokens.size() > tokens.max_size() / 2) {
        errno = ENOMEM;
        return false;
    }
    try {
        tokens.resize(tokens.size() * 2);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

} // namespace

void json_free(json_value_t *root)
{
    // A child lives in its parent's vector and goes with the whole tree.
    if (root == nullptr || root->parent != nullptr)
        return;
    delete root;
}

json_tree json_parse(const char *text, size_t len)
{
    std::vector<jsmn_token> tokens;
    try {
        // Doubling needs a non-empty start, and a non-null array keeps jsmn_parse out of counting
        // mode.
        tokens.resize(2);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        warn("json_parse: calloc failed");
        return nullptr;
    }

    jsmn_state state;
    jsmn_init(&state);
    for (;;) {
        // The state carries over between rounds, so each call goes on at the token that did not
        // fit.
        long r = jsmn_parse(&state, text, len, tokens.data(), tokens.size());
        if (r >= 0)
            break;
        if (r != JSMN_ERR_TOKENS) {
            warnx("json_parse: jsmn_parse failed with code %d", static_cast<int>(r));
            return nullptr;
        }
        if (!grow_tokens(tokens)) {
            warn("json_parse: realloc failed");
            return nullptr;
        }
    }

    json_tree root;
    try {
        root.reset(new json_value_t);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        warn("json_parse: calloc failed");
        return nullptr;
    }
    // Only a negative result matters: 0 means there was no token, leaving the root undefined, and
    // tokens after the first value are ignored. On failure root releases the part already built.
    if (json_build(text, tokens.data(), state.next_token, root.get(), 0) < 0)
        return nullptr;
    return root;
}

const json_value_t *json_find(const json_value_t *node, const char *key)
{
    if (!is_object(node))
        return nullptr;
    for (size_t i = 0; i < node->values.size(); i++) {
        if (key_matches(node->names[i], key))
            return &node->values[i];
    }
    return nullptr;
}

const std::string *json_find_string(const json_value_t *node, const char *key)
{
    if (!is_object(node))
        return nullptr;
    return json_member_string(node, key);
}

int json_compare_string(const json_value_t *node, const char *key, const char *text)
{
    const std::string *value = json_find_string(node, key);
    if (value == nullptr)
        return INT32_MIN;
    int r = std::strcmp(value->c_str(), text);
    // Only the sign carries meaning; keeping to -1, 0 and 1 also keeps a
    // difference from ever looking like the "missing" result.
    return (r > 0) - (r < 0);
}

void json_dump(FILE *out, const json_value_t *node)
{
    json_dump_level(out, node, 0);
}

std::string json_text(const json_value_t *node)
{
    std::string text;
    if (node != nullptr)
        append_text(text, *node);
    return text;
}
