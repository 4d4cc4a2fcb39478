// CSV text for spreadsheets: RFC 4180 (fields quoted where needed, lines ended by CRLF) in
// UTF-8 with a byte-order mark, so that spreadsheet programs read names in any script. A field
// that a spreadsheet would take as a formula (one that begins with "=", "+", "-", "@", a tab or
// a carriage return) gets a leading apostrophe and stays text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dosarin {

// One field as it goes into the file.
std::string csvField(std::string_view value);

class CsvWriter {
  public:
    CsvWriter();
    void row(std::initializer_list<std::string_view> fields);
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

}  // namespace dosarin
