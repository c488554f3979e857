// Writes PDF files of many pages that all draw one shared content stream: a
// small file whose text, page after page, is many times its own size. The
// extraction tests and the extraction benchmark build their files with it
// instead of keeping large files in the repository.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

namespace support {

/// A content stream of `lines` text lines, each drawing `line` (which must
/// not hold "(", ")" or "\") in Helvetica, top to bottom.
inline std::string text_content_stream(const std::string& line, int lines) {
  std::string stream;
  for (int i = 0; i < lines; ++i) {
    stream += "BT /F1 8 Tf 20 " + std::to_string(780 - (i % 95) * 8) + " Td (" + line + ") Tj ET\n";
  }
  return stream;
}

/// A complete PDF of `pages` pages whose every page shows `content` (a
/// content stream using the font /F1), with a correct cross-reference table.
/// `deflate` stores the stream compressed, as most writers do: a stream of
/// repeated lines then takes a few kilobytes. The file holds the stream and
/// about 70 bytes per page.
inline std::string shared_content_pdf(int pages, const std::string& content, bool deflate = false) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 page tree, 3 font, 4 the shared content, 5.. the pages.
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  // Pages inherit their size and resources from the tree, as writers of
  // many-page files do, so each costs only its own few bytes.
  object("<< /Type /Pages /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Count " +
         std::to_string(pages) + " /Kids [" + kids + "] >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string stored = content;
  std::string filter;
  if (deflate) {
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    stored.assign(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stored.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              static_cast<uLong>(content.size()), Z_BEST_COMPRESSION);
    stored.resize(size);
    filter = " /Filter /FlateDecode";
  }
  object("<< /Length " + std::to_string(stored.size()) + filter + " >>\nstream\n" + stored + "\nendstream");
  for (int i = 0; i < pages; ++i) {
    object("<</Type/Page/Parent 2 0 R/Contents 4 0 R>>");
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace support
