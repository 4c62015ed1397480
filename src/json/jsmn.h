// Lenient, allocation-free JSON tokenizer that can be resumed after its token
// array fills up.
#pragma once

#include <cstddef>
#include <cstdint>

enum json_type : uint32_t {
    JSON_UNDEFINED = 0,
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 3,
    JSON_PRIMITIVE = 4,
};

// Positions are byte offsets into the text; end is -1 while a container is
// still open. size counts the direct children.
struct jsmn_token {
    json_type type;
    int32_t start;
    int32_t end;
    int32_t size;
    // Index of the innermost container that was open when this token was
    // added, -1 for none. Lets a closing bracket find the next open container
    // without scanning back over every token before it.
    int32_t enclosing = -1;
};

struct jsmn_state {
    size_t pos;             // next byte to examine
    size_t next_token;      // tokens written so far
    int32_t open_token;     // token that takes the next token as child, or -1
    int32_t open_container; // innermost open container, or -1
};

inline constexpr int JSMN_ERR_TOKENS = -1;  // token array full; resumable
inline constexpr int JSMN_ERR_INVALID = -2; // byte the grammar rejects
inline constexpr int JSMN_ERR_PARTIAL = -3; // text ends inside a value

// Positions fit the tokens' 32-bit fields: a longer text is refused as
// JSMN_ERR_INVALID before any byte is read.
inline constexpr size_t JSMN_TEXT_MAX = INT32_MAX;

void jsmn_init(jsmn_state *state);

// Tokenizes text[0, len) (a NUL byte also ends it; len at most
// JSMN_TEXT_MAX) into tokens. Returns the
// token count, or a JSMN_ERR_* code. With tokens null only counts. After
// JSMN_ERR_TOKENS, call again with the same state and a larger array that
// holds the same tokens in front.
long jsmn_parse(jsmn_state *state, const char *text, size_t len,
                jsmn_token *tokens, size_t max_tokens);
