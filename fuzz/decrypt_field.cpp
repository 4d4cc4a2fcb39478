// DecryptField on any stored text (the sealed phone numbers and session values are read
// back from the database, which another program may have written), and the masked form of
// any phone text. Sealing then opening gives the text back.
#include <cstdint>
#include <string>

#include "core/field_protection.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dosarin::FieldKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    dosarin::setFieldKey(key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    const std::string_view text = fuzz::textOf(data, size);
    if (auto opened = DecryptField(text)) (void)opened->size();
    (void)maskPhone(text);
    DOSARIN_FUZZ_CHECK(HashField(text).size() == 64);
    auto sealed = EncryptField(text);
    DOSARIN_FUZZ_CHECK(sealed.has_value());
    auto opened = DecryptField(*sealed);
    DOSARIN_FUZZ_CHECK(opened && *opened == text);
    return 0;
}
