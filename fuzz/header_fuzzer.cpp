// libFuzzer entry for reading reply headers: every input is a raw header
// block as the transport collects it (interim sections included). The first
// line of each looked-up header is found with a plain line scan here and
// compared with find_header; the media-type test is checked on every
// Content-Type it finds and on the raw input.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include "acme/request.h"
#include "fuzz_check.h"

namespace {

const char *const HEADER_NAMES[] = {"Replay-Nonce", "Content-Type", "Location",
                                    "Link", "Retry-After"};

const char *const MEDIA_TYPES[] = {"application/problem+json", "application/json",
                                   "application/pem-certificate-chain"};

// The value of the first line "NAME: VALUE\r" (letter case of NAME aside)
// among the '\n'-terminated lines before the first NUL.
std::optional<std::string> first_header_line(const std::string &headers,
                                             std::string_view name)
{
    std::string_view text(headers.c_str());
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view line = text.substr(start, end - start);
        if (line.size() >= name.size() + 3 &&
            strncasecmp(line.data(), name.data(), name.size()) == 0 &&
            line.substr(name.size(), 2) == ": " && line.back() == '\r')
            return std::string(line.substr(name.size() + 2,
                                           line.size() - name.size() - 3));
        start = end + 1;
    }
}

std::string swap_case(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void check_media_types(std::string_view content_type)
{
    for (const char *type : MEDIA_TYPES) {
        bool is = media_type_is(content_type, type);
        fuzz_require(media_type_is(swap_case(content_type), type) == is,
                     "media_type_is depends on letter case");
        if (is)
            fuzz_require(strcasestr(std::string(content_type).c_str(), type) !=
                             nullptr,
                         "media_type_is matched a value without the type");
    }
    std::string with_parameter = std::string(content_type) + "; charset=utf-8";
    for (const char *type : MEDIA_TYPES)
        if (media_type_is(content_type, type))
            fuzz_require(media_type_is(with_parameter, type),
                         "a parameter changed the media type");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string headers(reinterpret_cast<const char *>(data), size);
    for (const char *name : HEADER_NAMES) {
        std::optional<std::string> found = find_header(headers, name);
        std::optional<std::string> expected = first_header_line(headers, name);
        fuzz_require(found == expected, "find_header differs from a line scan");
        if (found) {
            fuzz_require(found->find('\n') == std::string::npos,
                         "header value holds a line feed");
            if (std::strcmp(name, "Content-Type") == 0)
                check_media_types(*found);
        }
    }
    check_media_types(std::string_view(headers).substr(0, 256));
    return 0;
}
