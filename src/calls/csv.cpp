/*
 * Builds CSV text in memory, row by row, with each field escaped on its own.
 */
#include "calls/csv.h"

namespace dosarin {

std::string csvField(std::string_view value) {
    std::string cell;
    if (!value.empty() &&
        std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos)
        cell += '\'';
    cell += value;
    // Any apostrophe is already in the cell, so it lands inside the quotes: =1,2 becomes "'=1,2".
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Text without rows still holds these three bytes, so it is never empty.
CsvWriter::CsvWriter() : text_("\xEF\xBB\xBF") {}

void CsvWriter::row(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) text_ += ',';
        first = false;
        text_ += csvField(f);
    }
    text_ += "\r\n";
}

}  // namespace dosarin
