#include "json/jsmn.h"

// A single forward pass. Brackets are matched against the most recent token
// that is still open, and a token is counted as a child of state->open_token
// at the moment it is added. Whenever the array is full the state is left on
// the first byte of the token that did not fit, so that a later call with a
// larger array carries on from there.
//
// Only containers are ever open, and the most recent open token is always
// state->open_container. When it closes, the next open token below it is the
// container it was opened in: everything opened in between has been closed
// already. Following those links instead of scanning back over the tokens
// keeps the pass linear; a flat list of n items would otherwise cost n^2/2
// steps.

namespace {

bool is_container(const jsmn_token &t)
{
    return t.type == JSON_OBJECT || t.type == JSON_ARRAY;
}

bool is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool ends_primitive(unsigned char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case ',':
    case ':':
    case ']':
    case '}':
        return true;
    default:
        return false;
    }
}

// Appends a token, counting it as a child of open_token. False when the
// array is full.
bool add_token(jsmn_state *state, jsmn_token *tokens, size_t max_tokens, json_type type,
               size_t start, int32_t end)
{
    if (state->next_token >= max_tokens)
        return false;
    if (state->open_token != -1)
        tokens[state->open_token].size++;
    tokens[state->next_token++] = {type, static_cast<int32_t>(start), end, 0,
                                   state->open_container};
    return true;
}

int open_container(jsmn_state *state, jsmn_token *tokens, size_t max_tokens, json_type type)
{
    if (!add_token(state, tokens, max_tokens, type, state->pos, -1))
        return JSMN_ERR_TOKENS;
    state->open_token = static_cast<int32_t>(state->next_token - 1);
    state->open_container = state->open_token;
    return 0;
}

int close_container(jsmn_state *state, jsmn_token *tokens, json_type type)
{
    if (state->open_container == -1)
        return JSMN_ERR_INVALID;
    jsmn_token &innermost = tokens[state->open_container];
    if (innermost.type != type)
        return JSMN_ERR_INVALID;
    innermost.end = static_cast<int32_t>(state->pos + 1);
    state->open_container = innermost.enclosing;
    state->open_token = state->open_container;
    return 0;
}

// After a key's value, a comma hands the following items back to the
// innermost open container.
void step_back(jsmn_state *state, const jsmn_token *tokens)
{
    if (state->open_token == -1 || is_container(tokens[state->open_token]))
        return;
    if (state->open_container != -1)
        state->open_token = state->open_container;
}

// Reads the string whose opening quote is at state->pos and leaves pos past
// the closing quote. On any failure pos stays on the opening quote.
int read_string(jsmn_state *state, const char *text, size_t len, jsmn_token *tokens,
                size_t max_tokens)
{
    const size_t start = state->pos;
    for (size_t p = start + 1; p < len && text[p] != '\0'; p++) {
        char c = text[p];
        if (c == '"') {
            if (tokens != nullptr &&
                !add_token(state, tokens, max_tokens, JSON_STRING, start + 1,
                           static_cast<int32_t>(p)))
                return JSMN_ERR_TOKENS;
            state->pos = p + 1;
            return 0;
        }
        // A backslash as the very last byte is taken as it is; the string
        // is then unterminated anyway.
        if (c != '\\' || p + 1 >= len)
            continue;
        switch (text[++p]) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            break;
        case 'u':
            for (int i = 0; i < 4; i++) {
                ++p;
                if (p >= len || text[p] == '\0')
                    return JSMN_ERR_PARTIAL;
                if (!is_hex_digit(static_cast<unsigned char>(text[p])))
                    return JSMN_ERR_INVALID;
            }
            break;
        default:
            return JSMN_ERR_INVALID;
        }
    }
    return JSMN_ERR_PARTIAL;
}

// Reads the primitive that starts at state->pos and leaves pos on the byte
// that ended it. On any failure pos stays on its first byte.
int read_primitive(jsmn_state *state, const char *text, size_t len, jsmn_token *tokens,
                   size_t max_tokens)
{
    const size_t start = state->pos;
    size_t p = start;
    for (; p < len; p++) {
        unsigned char c = static_cast<unsigned char>(text[p]);
        if (ends_primitive(c))
            break;
        if (c < 0x20 || c >= 0x7F)
            return JSMN_ERR_INVALID;
    }
    if (tokens != nullptr &&
        !add_token(state, tokens, max_tokens, JSON_PRIMITIVE, start, static_cast<int32_t>(p)))
        return JSMN_ERR_TOKENS;
    state->pos = p;
    return 0;
}

} // namespace

void jsmn_init(jsmn_state *state)
{
    state->pos = 0;
    state->next_token = 0;
    state->open_token = -1;
    state->open_container = -1;
}

long jsmn_parse(jsmn_state *state, const char *text, size_t len, jsmn_token *tokens,
                size_t max_tokens)
{
    // Counting mode writes nothing, so next_token stays where it was and the
    // tokens of this text are counted on top of it.
    long counted = static_cast<long>(state->next_token);
    if (len > JSMN_TEXT_MAX)
        return JSMN_ERR_INVALID;

    while (state->pos < len && text[state->pos] != '\0') {
        const char c = text[state->pos];
        int r = 0;
        switch (c) {
        case '{':
        case '[':
            counted++;
            if (tokens != nullptr)
                r = open_container(state, tokens, max_tokens,
                                   c == '{' ? JSON_OBJECT : JSON_ARRAY);
            break;
        case '}':
        case ']':
            if (tokens != nullptr)
                r = close_container(state, tokens, c == '}' ? JSON_OBJECT : JSON_ARRAY);
            break;
        case '"':
            r = read_string(state, text, len, tokens, max_tokens);
            if (r < 0)
                return r;
            counted++;
            continue; // pos is already past the closing quote
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            break;
        case ':':
            state->open_token = static_cast<int32_t>(state->next_token) - 1;
            break;
        case ',':
            if (tokens != nullptr)
                step_back(state, tokens);
            break;
        default:
            r = read_primitive(state, text, len, tokens, max_tokens);
            if (r < 0)
                return r;
            counted++;
            continue; // pos is on the byte that ended the primitive
        }
        if (r < 0)
            return r;
        state->pos++;
    }

    if (tokens == nullptr)
        return counted;
    if (state->open_container != -1)
        return JSMN_ERR_PARTIAL;
    return static_cast<long>(state->next_token);
}
