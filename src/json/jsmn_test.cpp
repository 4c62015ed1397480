/*
 * Runs the tokenizer over short texts and compares its result code, its tokens and the position
 * where its state stopped with written-out expectations. A table covers the grammar, with each row
 * tokenized into an array and then again in counting mode from a fresh state. The remaining tests
 * shorten the length, let the array run full, resume with a larger array, and feed very long or
 * falsely long inputs. Resumed runs are measured against a single run that had room for the whole
 * text.
 */
#include "json/jsmn.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Stands outside the unnamed namespace because std::vector's comparison finds it by
// argument-dependent lookup, which for jsmn_token searches the global namespace. The same holds
// for PrintTo, which gtest looks up that way.
bool operator==(const jsmn_token &a, const jsmn_token &b)
{
    // enclosing is left out: an expected token written with four values has -1 there, while a
    // token the parser added inside a container holds an index.
    return a.type == b.type && a.start == b.start && a.end == b.end && a.size == b.size;
}

void PrintTo(const jsmn_token &t, std::ostream *os)
{
    *os << "{type " << t.type << ", " << t.start << ".." << t.end << ", size " << t.size << "}";
}

namespace {

using namespace std::string_view_literals;

constexpr json_type OBJ = JSON_OBJECT, ARR = JSON_ARRAY, STR = JSON_STRING,
                    PRIM = JSON_PRIMITIVE;

struct Tokenized {
    long result;
    std::vector<jsmn_token> tokens;
    size_t pos;
};

Tokenized tokenize(std::string_view text, size_t max_tokens = 256)
{
    std::vector<jsmn_token> tokens(max_tokens);
    jsmn_state state;
    jsmn_init(&state);
    long r = jsmn_parse(&state, text.data(), text.size(), tokens.data(), tokens.size());
    // Cuts off the slots that were not written, also after an error, so that tokens holds just
    // what was added before the stop.
    tokens.resize(state.next_token);
    return {r, tokens, state.pos};
}

long count_only(std::string_view text)
{
    jsmn_state state;
    jsmn_init(&state);
    // A null array makes the parser count without storing tokens. Without them it has no bracket
    // to match against, so "[}" counts 1 here but is JSMN_ERR_INVALID with an array.
    return jsmn_parse(&state, text.data(), text.size(), nullptr, 0);
}

struct Case {
    const char *name;
    std::string_view text;
    long result;
    std::vector<jsmn_token> tokens; // checked when result >= 0
    size_t pos;                     // where the state stopped
    long counted;                   // result in counting mode
};

// Spans are half open and a string's span leaves out its quotes. In {"a":1} the object is 0..7 and
// the key 2..3; the key has size 1 because its value counts as its child, and the object has size
// 1 because of its one key.
const std::vector<Case> &cases()
{
    // Texts with a NUL inside carry the sv suffix, which keeps the literal's full length; a plain
    // literal would be measured up to its first NUL and lose the rest. The table is built once, on
    // the first call, and shared by reference.
    static const std::vector<Case> all = {
        {"empty", "", 0, {}, 0, 0},
        {"blanks and line ends", " \t\r\n ", 0, {}, 5, 0},
        {"leading NUL", "\0[1]"sv, 0, {}, 0, 0},
        {"one member",
         R"({"a":1})",
         3,
         {{OBJ, 0, 7, 1}, {STR, 2, 3, 1}, {PRIM, 5, 6, 0}},
         7,
         3},
        {"two members",
         R"({"a":1,"b":2})",
         5,
         {{OBJ, 0, 13, 2}, {STR, 2, 3, 1}, {PRIM, 5, 6, 0}, {STR, 8, 9, 1}, {PRIM, 11, 12, 0}},
         13,
         5},
        {"nested",
         R"({"a":[1,"x"],"b":{}})",
         7,
         {{OBJ, 0, 20, 2},
          {STR, 2, 3, 1},
          {ARR, 5, 12, 2},
          {PRIM, 6, 7, 0},
          {STR, 9, 10, 0},
          {STR, 14, 15, 1},
          {OBJ, 17, 19, 0}},
         20,
         7},
        {"bare word", "abc", 1, {{PRIM, 0, 3, 0}}, 3, 1},
        {"primitive ended by NUL", "12\0x"sv, 1, {{PRIM, 0, 2, 0}}, 2, 1},
        {"quotes and brackets inside a primitive", R"(a"b[c{)", 1, {{PRIM, 0, 6, 0}}, 6, 1},
        {"no comma needed", "[1 2]", 3, {{ARR, 0, 5, 2}, {PRIM, 1, 2, 0}, {PRIM, 3, 4, 0}}, 5,
         3},
        {"items without colons are keys",
         R"({"a" "b"})",
         3,
         {{OBJ, 0, 9, 2}, {STR, 2, 3, 0}, {STR, 6, 7, 0}},
         9,
         3},
        {"second value counts for the key",
         R"({"a":1 2})",
         4,
         {{OBJ, 0, 9, 1}, {STR, 2, 3, 2}, {PRIM, 5, 6, 0}, {PRIM, 7, 8, 0}},
         9,
         4},
        {"unquoted key",
         "{a:1}",
         3,
         {{OBJ, 0, 5, 1}, {PRIM, 1, 2, 1}, {PRIM, 3, 4, 0}},
         5,
         3},
        {"colon before any token", ":1", 1, {{PRIM, 1, 2, 0}}, 2, 1},
        {"NUL after a complete value", "[1]\0[2]"sv, 2, {{ARR, 0, 3, 1}, {PRIM, 1, 2, 0}}, 3,
         2},
        {"escaped quote stays in the key",
         R"({"a\"b":1})",
         3,
         {{OBJ, 0, 10, 1}, {STR, 2, 6, 1}, {PRIM, 8, 9, 0}},
         10,
         3},
        {"every escape", R"("\"\/\\\b\f\n\r\t\u09aF")", 1, {{STR, 1, 23, 0}}, 24, 1},
        {"control and high bytes in a string", "\"\x01\x80\xff\"", 1, {{STR, 1, 4, 0}}, 5, 1},
        {"trailing value ignored later",
         "[1,2] 3",
         4,
         {{ARR, 0, 5, 2}, {PRIM, 1, 2, 0}, {PRIM, 3, 4, 0}, {PRIM, 6, 7, 0}},
         7,
         4},

        {"unclosed array", "[1,2", JSMN_ERR_PARTIAL, {}, 4, 3},
        {"unclosed string", "\"ab", JSMN_ERR_PARTIAL, {}, 0, JSMN_ERR_PARTIAL},
        {"lone backslash at the end", "\"ab\\", JSMN_ERR_PARTIAL, {}, 0, JSMN_ERR_PARTIAL},
        {"string ended by NUL", "[\"ab\0\"]"sv, JSMN_ERR_PARTIAL, {}, 1, JSMN_ERR_PARTIAL},
        {"unicode escape cut off", "\"\\u12", JSMN_ERR_PARTIAL, {}, 0, JSMN_ERR_PARTIAL},
        {"unicode escape cut by NUL", "\"\\u1\0\""sv, JSMN_ERR_PARTIAL, {}, 0, JSMN_ERR_PARTIAL},
        {"mismatched bracket", "[}", JSMN_ERR_INVALID, {}, 1, 1},
        {"mismatched brace", "{]", JSMN_ERR_INVALID, {}, 1, 1},
        {"lone closing bracket", "]", JSMN_ERR_INVALID, {}, 0, 0},
        {"primitive is no container", "1]", JSMN_ERR_INVALID, {}, 1, 1},
        {"closed twice", "[]]", JSMN_ERR_INVALID, {}, 2, 1},
        {"unknown escape", "[\"\\x\"]", JSMN_ERR_INVALID, {}, 1, JSMN_ERR_INVALID},
        {"escaped NUL", "\"\\\0\""sv, JSMN_ERR_INVALID, {}, 0, JSMN_ERR_INVALID},
        {"short unicode escape", "\"\\u12\"", JSMN_ERR_INVALID, {}, 0, JSMN_ERR_INVALID},
        {"control byte in a primitive", "[ab\x01]", JSMN_ERR_INVALID, {}, 1, JSMN_ERR_INVALID},
        {"high byte in a primitive", "\x80", JSMN_ERR_INVALID, {}, 0, JSMN_ERR_INVALID},
        {"DEL in a primitive", "a\x7f", JSMN_ERR_INVALID, {}, 0, JSMN_ERR_INVALID},
    };
    return all;
}

TEST(Jsmn, Cases)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Tokenized t = tokenize(c.text);
        EXPECT_EQ(t.result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(t.tokens, c.tokens);
        }
        // Checked on failure as well: a string or primitive that fails leaves pos on its first
        // byte. In the row "string ended by NUL" that is 1, the opening quote, and not the offset
        // of the NUL.
        EXPECT_EQ(t.pos, c.pos);
        EXPECT_EQ(count_only(c.text), c.counted);
    }
}

TEST(Jsmn, LengthLimitsTheText)
{
    const std::string_view text = "[1,2]";
    EXPECT_EQ(tokenize(text.substr(0, 3)).result, JSMN_ERR_PARTIAL);
    // The cut text is "[1": the primitive ends with the length, whereas the array stays open, so
    // its end is -1 although its size already counts the child.
    Tokenized t = tokenize(text.substr(0, 2));
    EXPECT_EQ(t.result, JSMN_ERR_PARTIAL);
    EXPECT_EQ(t.tokens, (std::vector<jsmn_token>{{ARR, 0, -1, 1}, {PRIM, 1, 2, 0}}));
    // A primitive runs to the length, not into the bytes beyond it.
    t = tokenize(std::string_view("12345", 2));
    EXPECT_EQ(t.tokens, (std::vector<jsmn_token>{{PRIM, 0, 2, 0}}));
}

TEST(Jsmn, FullArrayStopsOnTheTokenThatDidNotFit)
{
    const std::string_view text = R"({"a":1})";
    std::vector<jsmn_token> tokens(4);
    jsmn_state state;
    jsmn_init(&state);
    // Two slots take the object and the key. The primitive at offset 5 finds none, so pos stays on
    // its first byte and the next call reads it again.
    EXPECT_EQ(jsmn_parse(&state, text.data(), text.size(), tokens.data(), 2), JSMN_ERR_TOKENS);
    EXPECT_EQ(state.pos, 5u);
    EXPECT_EQ(state.next_token, 2u);
    // The same array now offers its four slots and still has the first two tokens in front, as
    // resuming requires. The result 3 counts those two as well as the new one.
    EXPECT_EQ(jsmn_parse(&state, text.data(), text.size(), tokens.data(), 4), 3);
    tokens.resize(3);
    EXPECT_EQ(tokens, tokenize(text).tokens);

    // A string that does not fit leaves pos on its opening quote.
    jsmn_init(&state);
    EXPECT_EQ(jsmn_parse(&state, text.data(), text.size(), tokens.data(), 1), JSMN_ERR_TOKENS);
    EXPECT_EQ(state.pos, 1u);
}

TEST(Jsmn, CountingModeAddsToNextToken)
{
    const std::string_view text = R"({"a":[1,2]})";
    jsmn_state state;
    jsmn_init(&state);
    // Stands for five tokens added earlier. The text has five more (object, key, array, 1 and 2),
    // so the count is 10, while next_token stays 5 because nothing was stored.
    state.next_token = 5;
    EXPECT_EQ(jsmn_parse(&state, text.data(), text.size(), nullptr, 0), 5 + 5);
    EXPECT_EQ(state.next_token, 5u);
}

// Tokenizes from a first capacity, enlarging the array on every
// JSMN_ERR_TOKENS with grow(), and checks each stop on the way.
Tokenized tokenize_resumed(std::string_view text, size_t first, size_t (*grow)(size_t),
                           std::vector<size_t> *capacities = nullptr)
{
    // first has to be at least 1: data() of an empty vector may be null, which would select
    // counting mode instead of a full array.
    std::vector<jsmn_token> tokens(first);
    jsmn_state state;
    jsmn_init(&state);
    for (;;) {
        if (capacities != nullptr)
            capacities->push_back(tokens.size());
        long r = jsmn_parse(&state, text.data(), text.size(), tokens.data(), tokens.size());
        if (r != JSMN_ERR_TOKENS) {
            tokens.resize(state.next_token);
            return {r, tokens, state.pos};
        }
        EXPECT_EQ(state.next_token, tokens.size());
        EXPECT_LT(state.pos, text.size());
        // The copy into a new array is what a caller does on realloc.
        std::vector<jsmn_token> bigger(grow(tokens.size()));
        // grow has to return a larger capacity, or this copy would run past the end of bigger or
        // the loop would make no progress. The state survives the move because it refers to tokens
        // by index, not by address.
        std::copy(tokens.begin(), tokens.end(), bigger.begin());
        tokens.swap(bigger);
    }
}

TEST(Jsmn, ResumingFromEveryCapacityGivesTheSameTokens)
{
    const std::vector<std::string_view> texts = {
        R"({"a":[1,"x"],"b":{}})",
        R"({"status":"pending","identifiers":[{"type":"dns","value":"a.example"},)"
        R"({"type":"dns","value":"b.example"}],"authorizations":["u1","u2"],)"
        R"("finalize":"https://x/f","nested":[[[]],{"k":{"l":[true,false,null]}}]})",
        R"({a:1 2, "b" "c", [x]: {"d":"e\"f"}, g:[1 2 3]})",
        "[1,2] 3 {\"trailing\":true}",
        "[[[[[[[[1]]]]]]]]",
        "[1,2,3,4,5,6,7,8,9,10,", // fails at the end
        "[1,2,3,4,5,6,7,8,9,\"\\q\"]", // fails on the escape
    };
    for (std::string_view text : texts) {
        SCOPED_TRACE(std::string(text));
        Tokenized whole = tokenize(text, 1000);
        ASSERT_NE(whole.result, JSMN_ERR_TOKENS);
        size_t n = whole.tokens.size();
        ASSERT_GE(n, 2u);
        for (size_t first = 1; first <= n + 1; first++) {
            SCOPED_TRACE(first);
            // With first at 1, growing by one interrupts the run at each token after the first,
            // while doubling interrupts it at the 2nd, 3rd, 5th, 9th and so on.
            Tokenized doubled = tokenize_resumed(text, first, [](size_t c) { return 2 * c; });
            EXPECT_EQ(doubled.result, whole.result);
            EXPECT_EQ(doubled.tokens, whole.tokens);
            EXPECT_EQ(doubled.pos, whole.pos);
            Tokenized by_one = tokenize_resumed(text, first, [](size_t c) { return c + 1; });
            EXPECT_EQ(by_one.result, whole.result);
            EXPECT_EQ(by_one.tokens, whole.tokens);
            EXPECT_EQ(by_one.pos, whole.pos);
        }
    }
}

TEST(Jsmn, NineTokensGrowFromTwoToSixteen)
{
    const std::string_view text = R"({"a":1,"b":2,"c":[3,4]})";
    std::vector<size_t> capacities;
    Tokenized grown = tokenize_resumed(text, 2, [](size_t c) { return 2 * c; }, &capacities);
    EXPECT_EQ(capacities, (std::vector<size_t>{2, 4, 8, 16}));
    EXPECT_EQ(grown.result, 9);
    EXPECT_EQ(grown.tokens, tokenize(text, 16).tokens);
}

TEST(Jsmn, MillionOpenBracketsArePartial)
{
    const std::string text(1000000, '[');
    std::vector<jsmn_token> tokens(text.size());
    jsmn_state state;
    jsmn_init(&state);
    EXPECT_EQ(jsmn_parse(&state, text.data(), text.size(), tokens.data(), tokens.size()),
              JSMN_ERR_PARTIAL);
    EXPECT_EQ(state.next_token, text.size());
    EXPECT_EQ(tokens.back().start, static_cast<int32_t>(text.size() - 1));
    // Each bracket is the only child of the one before it, so the next-to-last token has size 1
    // although nothing was closed.
    EXPECT_EQ(tokens[text.size() - 2].size, 1);
}

// Positions beyond the 32-bit fields are never produced: a length past the
// bound is refused before any byte is read, so the text itself may be short.
TEST(Jsmn, LengthBeyondThePositionFieldsIsRefused)
{
    const std::string text = "[1]";
    std::vector<jsmn_token> tokens(4);
    // The two lengths are the smallest refused one and the largest possible one. Both claim far
    // more bytes than text has, so the run depends on the refusal coming before a read.
    for (size_t len : {JSMN_TEXT_MAX + 1, SIZE_MAX}) {
        jsmn_state state;
        jsmn_init(&state);
        EXPECT_EQ(jsmn_parse(&state, text.c_str(), len, tokens.data(), tokens.size()),
                  JSMN_ERR_INVALID);
        EXPECT_EQ(state.next_token, 0u);
        EXPECT_EQ(jsmn_parse(&state, text.c_str(), len, nullptr, 0), JSMN_ERR_INVALID);
    }
    // Up to the bound the NUL after the text ends it as usual.
    jsmn_state state;
    jsmn_init(&state);
    EXPECT_EQ(jsmn_parse(&state, text.c_str(), JSMN_TEXT_MAX, tokens.data(), tokens.size()), 2);
}

} // namespace
