// An Office package's bytes read for text (Word, PowerPoint and Excel
// parts), with and without a cap on the characters kept, and the markup
// stripper on the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "knowledge/openxml_text.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto file = fuzz_support::scratch() / "package.docx";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  for (std::string_view extension : {"docx", "pptx", "xlsx"}) {
    auto whole = file_extract::read_openxml_parts(file, file_extract::openxml_targets(extension), 1 << 22);
    auto capped = file_extract::read_openxml_parts(file, file_extract::openxml_targets(extension), 1 << 22, 100);
    // A capped read is the start of the whole text.
    if (whole.ok() && capped.ok() && whole->compare(0, capped->size(), *capped) != 0) std::abort();
  }
  (void)file_extract::xml_to_text(bytes);
  return 0;
}
