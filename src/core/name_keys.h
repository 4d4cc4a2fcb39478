// The keys the patient list sorts and searches names by, kept in the patients table beside the
// names (sort_key, caregiver_key), and their filling. In core because more than one area
// writes them: registration and the sign-in import write them with the names, and the finder
// and the import fill the keys of rows written without them (by an older version, or a
// change of name, which a trigger answers by emptying both keys).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/error.h"

namespace dosarin {

// A name as the list compares it: lower case, accents dropped (U+00C0 to U+024F and U+1E00
// to U+1EFF to their base letter, combining marks removed), runs of white space as one
// blank, ends trimmed.
std::string searchFold(std::string_view text);

// A patient's sort key: the folded last name (the first name when there is no last name),
// then the folded first name.
std::string patientSortKey(std::string_view first, std::string_view last);

// Whether any patient is without keys: one seek on the name index (the two keys are emptied
// and written together, so an empty sort key stands for both).
Result<bool> nameKeysMissing(Executor& db);

// Writes the keys of at most `most` patients without them, in one statement through db (the
// caller's transaction, on a connection from openDatabaseAt, which adds the SQL functions
// name_sort_key and name_fold); returns how many it wrote.
Result<size_t> fillNameKeys(Executor& db, size_t most);

}  // namespace dosarin
