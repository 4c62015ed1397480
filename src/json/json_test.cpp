/*
 * Drives the value trees through their public functions and checks the tree, what it prints and
 * what reaches stderr. Texts expected to parse mostly go through parse_quietly, which demands
 * silence; failing ones go through parse_failure, which hands back the printed line for an exact
 * comparison. Global operator new and delete are replaced for the whole test program so that a
 * chosen allocation can be made to throw, but the countdown is armed in a single test and rests at
 * -1 elsewhere. Further tests cover the nesting limit and very long inputs.
 */
#include "json/json.h"

#include "fixtures/messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>

// Allocation failure injection: while armed, the countdown'th allocation
// through operator new throws, once, exactly as an exhausted heap would.
namespace {
// Allocations that still succeed before the failing one; a negative value turns the injection off.
std::atomic<long> alloc_countdown{-1};
// Tells the test whether the countdown was reached, that is, whether the parse made more than k
// allocations.
std::atomic<bool> alloc_failed{false};
} // namespace

// The replacements pair malloc with free on purpose; gcc cannot see that
// the delete operators below are the ones that match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(size_t n)
{
    // The load comes first so that a disarmed counter is not decremented. Armed with 2, two
    // allocations pass (2 to 1, 1 to 0), the third finds 0, throws and leaves -1, which disarms
    // the counter.
    if (alloc_countdown.load() >= 0 && alloc_countdown.fetch_sub(1) == 0) {
        alloc_failed = true;
        throw std::bad_alloc();
    }
    // operator new has to return a non-null pointer even for size 0, where malloc may return null,
    // hence the 1.
    if (void *p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t n)
{
    // Goes through the scalar form so that arrays take part in the same countdown.
    return ::operator new(n);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete[](void *p) noexcept
{
    std::free(p);
}

// The sized forms ignore the size, as free needs only the pointer.
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace std::string_view_literals;

json_tree parse(std::string_view text)
{
    // Passing the length keeps NUL bytes inside the text in play; it is the tokenizer that decides
    // to stop there.
    return json_parse(text.data(), text.size());
}

// Parses text that must fail and returns what was printed.
std::string parse_failure(std::string_view text)
{
    testing::internal::CaptureStderr();
    json_tree tree = parse(text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree, nullptr);
    return err;
}

// A null tree is left to the caller, who has to assert on it before use.
json_tree parse_quietly(std::string_view text)
{
    testing::internal::CaptureStderr();
    json_tree tree = parse(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return tree;
}

std::string dump(const json_value_t *node)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr)
        return "<open_memstream failed>";
    json_dump(out, node);
    // buf and len are valid only after a flush or close, so the stream is closed before they are
    // read. The buffer comes from malloc and belongs to the caller.
    fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

// Every child points at the node in whose vectors it lives, and only
// objects have names.
void expect_linked(const json_value_t &node)
{
    // A failing ASSERT leaves only the current call, so the recursion goes on in the callers and
    // may report further nodes.
    if (node.type == JSON_OBJECT) {
        ASSERT_EQ(node.names.size(), node.values.size());
    } else {
        ASSERT_TRUE(node.names.empty());
    }
    if (node.type != JSON_OBJECT && node.type != JSON_ARRAY) {
        ASSERT_TRUE(node.values.empty());
    }
    // Names are walked too, because the lenient tokenizer admits a container as a key, which then
    // has children of its own.
    for (const json_value_t &child : node.names) {
        ASSERT_EQ(child.parent, &node);
        expect_linked(child);
    }
    for (const json_value_t &child : node.values) {
        ASSERT_EQ(child.parent, &node);
        expect_linked(child);
    }
}

TEST(JsonParse, TextWithoutTokensGivesUndefinedRoot)
{
    // The third text starts with a NUL, which ends it before the braces; the sv suffix keeps the
    // bytes after the NUL in the view.
    for (std::string_view text : {""sv, " \t\r\n"sv, "\0{}"sv}) {
        json_tree tree = parse_quietly(text);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->type, JSON_UNDEFINED);
        EXPECT_EQ(tree->parent, nullptr);
        EXPECT_EQ(tree->size(), 0u);
        EXPECT_EQ(json_find(tree.get(), "a"), nullptr);
        // An undefined root prints nothing at all, not even a newline.
        EXPECT_EQ(dump(tree.get()), "");
    }
}

TEST(JsonParse, BareValues)
{
    json_tree tree = parse_quietly("true");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->type, JSON_PRIMITIVE);
    EXPECT_EQ(tree->value, "true");
    EXPECT_EQ(json_find(tree.get(), "true"), nullptr);
    EXPECT_EQ(dump(tree.get()), "true");

    tree = parse_quietly(R"("a\u00e9\n")");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->type, JSON_STRING);
    EXPECT_EQ(tree->value, R"(a\u00e9\n)");
    EXPECT_EQ(dump(tree.get()), R"("a\u00e9\n")");
}

TEST(JsonParse, OnlyTheFirstValueCounts)
{
    json_tree tree = parse_quietly("[1,2] 3");
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->type, JSON_ARRAY);
    ASSERT_EQ(tree->size(), 2u);
    EXPECT_EQ(tree->values[0].value, "1");
    EXPECT_EQ(tree->values[1].value, "2");
    expect_linked(*tree);

    tree = parse_quietly(R"({"a":1 2})");
    ASSERT_NE(tree, nullptr);
    // The tokenizer gives the key two children, but the object has one key and json_build takes
    // one value for each, so the 2 is left over.
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(tree->names[0].value, "a");
    EXPECT_EQ(tree->values[0].value, "1");
}

TEST(JsonParse, TokenizerFailuresAreReported)
{
    // Code -3 is JSMN_ERR_PARTIAL, for the bracket left open, and -2 is JSMN_ERR_INVALID, for the
    // wrong bracket and the unknown escape.
    EXPECT_EQ(parse_failure("[1,2"), message_prefix() + "json_parse: jsmn_parse failed with code -3\n");
    EXPECT_EQ(parse_failure("[}"), message_prefix() + "json_parse: jsmn_parse failed with code -2\n");
    EXPECT_EQ(parse_failure("\"\\x\""),
              message_prefix() + "json_parse: jsmn_parse failed with code -2\n");
}

TEST(JsonParse, NineTokenReplyThroughAGrowingArray)
{
    // 9 tokens: the array starts at 2 and grows to 4, 8 and 16.
    json_tree tree = parse_quietly(R"({"a":1,"b":"two","c":[3,4]})");
    ASSERT_NE(tree, nullptr);
    expect_linked(*tree);
    ASSERT_EQ(tree->type, JSON_OBJECT);
    ASSERT_EQ(tree->size(), 3u);
    EXPECT_EQ(json_find(tree.get(), "a")->value, "1");
    EXPECT_EQ(*json_find_string(tree.get(), "b"), "two");
    const json_value_t *c = json_find(tree.get(), "c");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->type, JSON_ARRAY);
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ(c->values[1].value, "4");
    EXPECT_EQ(dump(tree.get()), "{\n"
                                "    \"a\": 1,\n"
                                "    \"b\": \"two\",\n"
                                "    \"c\": [\n"
                                "        3,\n"
                                "        4\n"
                                "    ]\n"
                                "}\n");
}

TEST(JsonLookup, FindByRawKey)
{
    json_tree tree = parse_quietly(R"({"a":1,"a":"s","Status":"valid","e\"k":"x\"y","u":{}})");
    ASSERT_NE(tree, nullptr);

    // json_find stops at the first member with the key, whatever its value.
    const json_value_t *a = json_find(tree.get(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, JSON_PRIMITIVE);
    EXPECT_EQ(a->value, "1");
    // Same address, not just equal content: lookups return a pointer into the tree, which is good
    // only while the root lives.
    EXPECT_EQ(a, &tree->values[0]);
    // The string lookups pass over members that are not strings.
    ASSERT_NE(json_find_string(tree.get(), "a"), nullptr);
    EXPECT_EQ(*json_find_string(tree.get(), "a"), "s");
    EXPECT_EQ(json_compare_string(tree.get(), "a", "s"), 0);

    // Keys and values are raw bytes, compared with letter case.
    EXPECT_EQ(json_find(tree.get(), "status"), nullptr);
    EXPECT_NE(json_find(tree.get(), "Status"), nullptr);
    // The argument is the four bytes e\"k with the backslash, as in the text. The lookup without
    // the backslash finds nothing.
    ASSERT_NE(json_find_string(tree.get(), "e\\\"k"), nullptr);
    EXPECT_EQ(*json_find_string(tree.get(), "e\\\"k"), "x\\\"y");
    EXPECT_EQ(json_find_string(tree.get(), "e\"k"), nullptr);

    EXPECT_EQ(json_find(tree.get(), "u")->type, JSON_OBJECT);
    EXPECT_EQ(json_find_string(tree.get(), "u"), nullptr);
    EXPECT_EQ(json_find(tree.get(), "missing"), nullptr);
    EXPECT_EQ(json_find(tree.get(), ""), nullptr);
}

TEST(JsonLookup, CompareString)
{
    json_tree tree = parse_quietly(R"({"a":1,"s":"b","h":"\u00e9","hi":")"
                                   "\xc3\xa9"
                                   R"("})");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(json_compare_string(tree.get(), "a", "1"), INT32_MIN); // not a string
    EXPECT_EQ(json_compare_string(tree.get(), "missing", "x"), INT32_MIN);
    EXPECT_EQ(json_compare_string(nullptr, "s", "b"), INT32_MIN);
    EXPECT_EQ(json_compare_string(&tree->values[1], "s", "b"), INT32_MIN); // not an object
    EXPECT_EQ(json_compare_string(tree.get(), "s", "b"), 0);
    EXPECT_LT(json_compare_string(tree.get(), "s", "c"), 0);
    EXPECT_GT(json_compare_string(tree.get(), "s", "a"), 0);
    // "b" is a prefix of "bb" and therefore sorts before it.
    EXPECT_LT(json_compare_string(tree.get(), "s", "bb"), 0);
    // The escape stays as written and matches only itself.
    EXPECT_EQ(json_compare_string(tree.get(), "h", "\\u00e9"), 0);
    // Bytes compare unsigned: 0xc3 sorts after every ASCII byte.
    EXPECT_GT(json_compare_string(tree.get(), "hi", "z"), 0);
}

TEST(JsonLookup, NodesWithoutMembers)
{
    json_tree array = parse_quietly(R"([{"a":"b"}])");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(json_find(array.get(), "a"), nullptr);
    EXPECT_EQ(json_find_string(array.get(), "a"), nullptr);
    EXPECT_EQ(json_find(nullptr, "a"), nullptr);
    EXPECT_EQ(json_find_string(nullptr, "a"), nullptr);
    // An element that is an object can be searched by itself; the lookup does not need the root.
    EXPECT_EQ(*json_find_string(&array->values[0], "a"), "b");
}

TEST(JsonLookup, LenientKeysAndValues)
{
    // An unquoted key is a primitive and is found like any key.
    json_tree tree = parse_quietly("{a:1}");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->names[0].type, JSON_PRIMITIVE);
    ASSERT_NE(json_find(tree.get(), "a"), nullptr);
    EXPECT_EQ(json_find(tree.get(), "a")->value, "1");

    // A key without a value leaves an empty slot that is still found.
    tree = parse_quietly(R"({"a"})");
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->size(), 1u);
    const json_value_t *slot = json_find(tree.get(), "a");
    ASSERT_EQ(slot, &tree->values[0]);
    EXPECT_EQ(slot->type, JSON_UNDEFINED);
    // The slot got no token, yet make_slots had already linked it to its object.
    EXPECT_EQ(slot->parent, tree.get());
    EXPECT_EQ(json_find_string(tree.get(), "a"), nullptr);
    EXPECT_EQ(dump(tree.get()), "{\n    \"a\": \n}\n");

    // A container as key has no text and matches no lookup.
    tree = parse_quietly(R"({{}:1,"b":2})");
    ASSERT_NE(tree, nullptr);
    expect_linked(*tree);
    EXPECT_EQ(tree->names[0].type, JSON_OBJECT);
    // The container key's own value is an empty string, so only the type test in key_matches keeps
    // "" from finding it.
    EXPECT_EQ(json_find(tree.get(), ""), nullptr);
    EXPECT_EQ(json_find(tree.get(), "1"), nullptr);
}

TEST(JsonText, OneLineWithTheRawTexts)
{
    const std::string text =
        "{ \"contact\" : [ \"mailto:a@x\", 1 ], \"e\": {}, \"s\": \"\\u0041\" }";
    json_tree tree = json_parse(text.data(), text.size());
    ASSERT_TRUE(tree);
    EXPECT_EQ(json_text(tree.get()), "{\"contact\":[\"mailto:a@x\",1],\"e\":{},\"s\":\"\\u0041\"}");
    EXPECT_EQ(json_text(json_find(tree.get(), "contact")), "[\"mailto:a@x\",1]");
    EXPECT_EQ(json_text(nullptr), "");
}

// A reply may hold raw control bytes inside its texts (the tokenizer keeps
// them); what is shown of it must not drive the terminal or start lines.
// The same holds for the C1 controls and for bytes that are not well-formed
// UTF-8, in values and keys alike; well-formed text stays readable.
TEST(JsonDump, ControlBytesOfTextsAreShownAsEscapes)
{
    struct dump_case {
        const char *what;
        std::string text;
        std::string dumped;
        std::string one_line; // json_text
        std::string detail;   // the raw text the tree keeps
    };
    // Some literals are split after a byte such as \x9b because a hex escape takes in each hex
    // digit that follows, and the next character is a 2 or 3. In the second row \xe2\x82 before a
    // blank is a cut-off sequence and is escaped, whereas \xe2\x82\xac is complete and passes
    // unchanged.
    const dump_case cases[] = {
        {"control bytes",
         "{\"detail\":\"a\x1b]0;T\x07\x1b[2J\r\nvelko: b\x7f\", \"k\x1b\":[\"\t\"], n: 1}",
         "{\n"
         "    \"detail\": \"a\\x1b]0;T\\x07\\x1b[2J\\x0d\\x0avelko: b\\x7f\",\n"
         "    \"k\\x1b\": [\n"
         "        \"\\x09\"\n"
         "    ],\n"
         "    n: 1\n"
         "}\n",
         "{\"detail\":\"a\\x1b]0;T\\x07\\x1b[2J\\x0d\\x0avelko: b\\x7f\","
         "\"k\\x1b\":[\"\\x09\"],n:1}",
         "a\x1b]0;T\x07\x1b[2J\r\nvelko: b\x7f"},
        {"C1 controls and ill-formed bytes",
         "{\"detail\":\"\xc2\x9b" "2J\x9b" "31m\xe2\x82 \xe2\x82\xac \xc3\xa9\","
         "\"k\xc2\x85\xed\xa0\x80\":[\"\xc0\xaf\xf5\"]}",
         "{\n"
         "    \"detail\": \"\\xc2\\x9b2J\\x9b31m\\xe2\\x82 \xe2\x82\xac \xc3\xa9\",\n"
         "    \"k\\xc2\\x85\\xed\\xa0\\x80\": [\n"
         "        \"\\xc0\\xaf\\xf5\"\n"
         "    ]\n"
         "}\n",
         "{\"detail\":\"\\xc2\\x9b2J\\x9b31m\\xe2\\x82 \xe2\x82\xac \xc3\xa9\","
         "\"k\\xc2\\x85\\xed\\xa0\\x80\":[\"\\xc0\\xaf\\xf5\"]}",
         "\xc2\x9b" "2J\x9b" "31m\xe2\x82 \xe2\x82\xac \xc3\xa9"},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE(c.what);
        json_tree tree = parse_quietly(c.text);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(dump(tree.get()), c.dumped);
        EXPECT_EQ(json_text(tree.get()), c.one_line);
        // The tree itself keeps the raw text.
        const std::string *detail = json_find_string(tree.get(), "detail");
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(*detail, c.detail);
    }
    json_tree tree = parse_quietly(cases[1].text);
    ASSERT_NE(tree, nullptr);
    // Keys keep their raw bytes as well; escaping happens only on output.
    EXPECT_EQ(tree->names[1].value, "k\xc2\x85\xed\xa0\x80");
    EXPECT_EQ(tree->values[1].values[0].value, "\xc0\xaf\xf5");
}

TEST(JsonDump, EightLineExample)
{
    json_tree tree = parse_quietly(R"({"a":[1,"x"],"b":{}})");
    ASSERT_NE(tree, nullptr);
    // The closing bracket stands at the level of the line that opened it, and an empty object
    // still takes two lines.
    EXPECT_EQ(dump(tree.get()), "{\n"
                                "    \"a\": [\n"
                                "        1,\n"
                                "        \"x\"\n"
                                "    ],\n"
                                "    \"b\": {\n"
                                "    }\n"
                                "}\n");
}

TEST(JsonDump, EmptyContainersAndBareKeys)
{
    struct Case {
        const char *text;
        const char *dumped;
    };
    const Case cases[] = {
        {"{}", "{\n}\n"},
        {"[]", "[\n]\n"},
        {R"({"a":[]})", "{\n    \"a\": [\n    ]\n}\n"},
        {"[[],{}]", "[\n    [\n    ],\n    {\n    }\n]\n"},
        {"{a:1,b:null}", "{\n    a: 1,\n    b: null\n}\n"},
        {"[1,[2,[3]]]", "[\n    1,\n    [\n        2,\n        [\n            3\n        ]\n    ]\n]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        json_tree tree = parse_quietly(c.text);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(dump(tree.get()), c.dumped);
    }
    EXPECT_EQ(dump(nullptr), "");
}

TEST(JsonDump, AcmeOrderDumpsAndReadsBack)
{
    const std::string_view order =
        R"({"status":"ready","expires":"2030-01-01T00:00:00Z",)"
        R"("identifiers":[{"type":"dns","value":"a.example"},{"type":"dns","value":"b.example"}],)"
        R"("authorizations":["https://ca/authz/1","https://ca/authz/2"],)"
        R"("finalize":"https://ca/finalize/1","note":"a \"quoted\" \\ word \u00e9",)"
        R"("retry":[],"meta":{"flags":[true,false,null,-1.5e3]}})";
    const std::string expected =
        "{\n"
        "    \"status\": \"ready\",\n"
        "    \"expires\": \"2030-01-01T00:00:00Z\",\n"
        "    \"identifiers\": [\n"
        "        {\n"
        "            \"type\": \"dns\",\n"
        "            \"value\": \"a.example\"\n"
        "        },\n"
        "        {\n"
        "            \"type\": \"dns\",\n"
        "            \"value\": \"b.example\"\n"
        "        }\n"
        "    ],\n"
        "    \"authorizations\": [\n"
        "        \"https://ca/authz/1\",\n"
        "        \"https://ca/authz/2\"\n"
        "    ],\n"
        "    \"finalize\": \"https://ca/finalize/1\",\n"
        "    \"note\": \"a \\\"quoted\\\" \\\\ word \\u00e9\",\n"
        "    \"retry\": [\n"
        "    ],\n"
        "    \"meta\": {\n"
        "        \"flags\": [\n"
        "            true,\n"
        "            false,\n"
        "            null,\n"
        "            -1.5e3\n"
        "        ]\n"
        "    }\n"
        "}\n";
    json_tree tree = parse_quietly(order);
    ASSERT_NE(tree, nullptr);
    expect_linked(*tree);
    EXPECT_EQ(dump(tree.get()), expected);

    // Nothing is re-encoded, so the dump is JSON that gives the same tree.
    json_tree again = parse_quietly(expected);
    ASSERT_NE(again, nullptr);
    // Dumping the second tree gives the same bytes again, which also shows that the added blanks
    // and line ends leave no trace in the tree.
    EXPECT_EQ(dump(again.get()), expected);

    const json_value_t *ids = json_find(tree.get(), "identifiers");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(json_compare_string(&ids->values[1], "value", "b.example"), 0);
    // ids points into the root's values, so the parent links can be compared by address.
    EXPECT_EQ(ids->values[1].parent, ids);
    EXPECT_EQ(ids->parent, tree.get());
}

std::string nested_arrays(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepth, FiveHundredTwelveLevelsAreFine)
{
    json_tree tree = parse_quietly(nested_arrays(JSON_MAX_DEPTH));
    ASSERT_NE(tree, nullptr);
    const json_value_t *node = tree.get();
    // Starts at the outermost array as level 1 and steps down 511 times, to the 512th.
    for (size_t level = 1; level < JSON_MAX_DEPTH; level++) {
        ASSERT_EQ(node->size(), 1u);
        node = &node->values[0];
    }
    EXPECT_EQ(node->type, JSON_ARRAY);
    EXPECT_EQ(node->size(), 0u);

    std::string expected;
    for (size_t level = 0; level < JSON_MAX_DEPTH; level++)
        expected += std::string(4 * level, ' ') + "[\n";
    // Counts from 511 down to 0; the comparison uses the value before the decrement, so the
    // unsigned level does not wrap inside the loop.
    for (size_t level = JSON_MAX_DEPTH; level-- > 0;)
        expected += std::string(4 * level, ' ') + "]\n";
    EXPECT_EQ(dump(tree.get()), expected);

    std::string objects;
    for (size_t level = 0; level < JSON_MAX_DEPTH; level++)
        objects += R"({"k":)";
    // The innermost 1 sits at depth 512 and still passes, as the limit applies to containers only.
    objects += "1" + std::string(JSON_MAX_DEPTH, '}');
    EXPECT_NE(parse_quietly(objects), nullptr);
}

TEST(JsonDepth, DeeperNestingFailsWithALine)
{
    const std::string line = message_prefix() + "json_parse: nesting deeper than 512 levels\n";
    EXPECT_EQ(parse_failure(nested_arrays(JSON_MAX_DEPTH + 1)), line);

    std::string objects;
    // One round more than the limit, 513 objects in all.
    for (size_t level = 0; level <= JSON_MAX_DEPTH; level++)
        objects += R"({"k":)";
    objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');
    EXPECT_EQ(parse_failure(objects), line);

    // Lenient text nests by its counts, not by its brackets: after "[]:" the
    // closed array takes the next array as its child, so this chain is as
    // deep as it is long although no bracket encloses another.
    std::string chain;
    // With the last pair this makes 601 arrays, each after the first the child of the one before,
    // well over 512.
    for (size_t i = 0; i < 600; i++)
        chain += "[]:";
    chain += "[]";
    EXPECT_EQ(parse_failure(chain), line);
}

TEST(JsonDepth, MillionOpenBracketsFailCleanly)
{
    // Fails in the tokenizer, so json_build and its depth check are not reached.
    EXPECT_EQ(parse_failure(std::string(1000000, '[')),
              message_prefix() + "json_parse: jsmn_parse failed with code -3\n");
    // Closed, they tokenize in linear time and then meet the depth limit.
    EXPECT_EQ(parse_failure(nested_arrays(1000000)),
              message_prefix() + "json_parse: nesting deeper than 512 levels\n");
}

TEST(JsonParse, LongFlatRepliesTokenizeInLinearTime)
{
    // Each closing bracket and each comma after a member's value would cost
    // a scan over all earlier tokens if the tokenizer searched backwards.
    const size_t n = 200000;
    std::string array = "[";
    std::string object = "{";
    for (size_t i = 0; i < n; i++) {
        array += "[],";
        object += "\"k\":1,";
    }
    array += "[]]";
    object += "\"last\":\"x\"}";

    json_tree tree = parse_quietly(array);
    ASSERT_NE(tree, nullptr);
    // The loop adds n empty arrays and the closing piece one more.
    EXPECT_EQ(tree->size(), n + 1);
    tree = parse_quietly(object);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->size(), n + 1);
    // "last" comes after n members named k, so the lookup passes over them all.
    EXPECT_EQ(json_compare_string(tree.get(), "last", "x"), 0);
}

// Parses with the k-th allocation failing, for every k until the parse no
// longer needs to allocate that often. Under the sanitizer build this also
// proves that nothing is left allocated after any of the failures.
TEST(JsonParse, AllocationFailureAnywhereLeavesNothing)
{
    // Several values are longer than the buffer std::string keeps inline. Short ones are stored
    // without allocating, so without the long ones the failing text copy would not be reached.
    const std::string_view text =
        R"({"identifiers":[{"type":"dns","value":"a-rather-long-name.example"}],)"
        R"("authorizations":["https://ca.example/authz/000000001"],"empty":{},"list":[],)"
        R"("status":"pending-with-a-long-status-word"})";
    // Built before the countdown is armed, so these allocations do not count. warn appends a colon
    // and the text for errno, hence the strerror part.
    const std::string messages[] = {
        message_prefix() + "json_parse: calloc failed: " + strerror(ENOMEM) + "\n",
        message_prefix() + "json_parse: realloc failed: " + strerror(ENOMEM) + "\n",
        message_prefix() + "json_build: calloc failed: " + strerror(ENOMEM) + "\n",
        message_prefix() + "json_build: strndup failed: " + strerror(ENOMEM) + "\n",
    };
    std::set<std::string> seen;
    for (long k = 0;; k++) {
        SCOPED_TRACE(k);
        testing::internal::CaptureStderr();
        alloc_failed = false;
        // Armed last before the parse and disarmed right after it, since gtest's capture allocates
        // too and must not take the failure.
        alloc_countdown = k;
        json_tree tree = parse(text);
        alloc_countdown = -1;
        std::string err = testing::internal::GetCapturedStderr();
        // The countdown outlasted the parse: k has reached the number of its allocations, so the
        // parse has to succeed and the loop ends.
        if (!alloc_failed) {
            ASSERT_NE(tree, nullptr);
            EXPECT_EQ(err, "");
            // Guards against a loop that ends at once, for instance if the replaced operator new
            // were not in use.
            EXPECT_GT(k, 10);
            break;
        }
        EXPECT_EQ(tree, nullptr);
        EXPECT_NE(std::find(std::begin(messages), std::end(messages), err), std::end(messages))
            << err;
        seen.insert(err);
    }
    // Each of the four messages has to turn up at least once, which shows that each kind of
    // failure was reached.
    EXPECT_EQ(seen.size(), std::size(messages));
}

TEST(JsonFree, AcceptsNullAndIgnoresChildren)
{
    json_free(nullptr);
    json_tree tree = parse_quietly("[1,[2]]");
    ASSERT_NE(tree, nullptr);
    json_free(&tree->values[1]); // a child goes only with its root
    EXPECT_EQ(dump(tree.get()), "[\n    1,\n    [\n        2\n    ]\n]\n");
    // release takes the root out of the smart pointer; otherwise its deleter would free the tree a
    // second time.
    json_free(tree.release());
}

} // namespace
