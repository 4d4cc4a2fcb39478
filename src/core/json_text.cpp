/*
 * Escapes one string in a single pass over its bytes. Plain bytes and valid UTF-8 sequences only
 * lengthen a pending run; a byte that needs an escape first flushes that run, and the closing step
 * flushes the last one.
 */
#include "core/json_text.h"

#include "core/utf8.h"

namespace dosarin {

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Marks where this string begins, so the invalid UTF-8 path can take back the quote and runs
    // already written while keeping what the caller had in out.
    const size_t start = out.size();
    out += '"';
    size_t plain = 0;  // start of the run of bytes copied as they are
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                // Invalid UTF-8: the document writer's replacement rules, exactly.
                out.resize(start);
                out += dumpJson(Json(std::string(text)));
                return;
            }
            i += length;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        out += '\\';
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\t':
                out += 't';
                break;
            case '\n':
                out += 'n';
                break;
            case '\f':
                out += 'f';
                break;
            case '\r':
                out += 'r';
                break;
            default:
                out += "u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        // The next run starts after the escaped byte, which must not be copied again.
        plain = ++i;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace dosarin
