// libFuzzer entry for the JSON reader: every input is parsed, dumped and
// released. Failed parses print their one warning line, which is expected.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "json/json.h"

namespace {

FILE *sink()
{
    static FILE *out = [] {
        FILE *f = std::fopen("/dev/null", "w");
        if (f == nullptr)
            std::abort();
        return f;
    }();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_tree tree = json_parse(reinterpret_cast<const char *>(data), size);
    if (tree)
        json_dump(sink(), tree.get());
    return 0;
}
