// Writes small PDF files that are costly to read: many pages that all draw
// one shared content stream (text many times the file's size), or one page
// of overlapping lines that takes minutes to lay out. The extraction tests
// and benchmarks build their files with it instead of keeping large files
// in the repository.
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

/// A content stream of `lines` lines of twelve words each, stacked on 95
/// baselines. The overlap makes a page's layout cost grow with the square of
/// its lines: 5,000 of them (a 66 KB file once deflated) keep poppler busy
/// for minutes and take hundreds of megabytes.
inline std::string overlapping_lines_stream(int lines) {
  static const char* const words[] = {"ledger",  "harbour", "quarterly", "north",    "figure", "river",
                                      "account", "summary", "lantern",   "estimate", "column", "review"};
  std::string stream;
  unsigned state = 7;
  for (int i = 0; i < lines; ++i) {
    std::string line;
    for (int w = 0; w < 12; ++w) {
      state = state * 1103515245u + 12345u;
      line += std::string(words[(state >> 16) % 12]) + " ";
    }
    stream += "BT /F1 8 Tf 20 " + std::to_string(780 - (i % 95) * 8) + " Td (" + line + ") Tj ET\n";
  }
  return stream;
}

/// A complete PDF whose page i shows `streams[page_streams[i]]` (content
/// streams using the font /F1), with a correct cross-reference table.
/// `deflate` stores the streams compressed, as most writers do: a stream of
/// repeated lines then takes a few kilobytes. Pages that share a stream cost
/// about 70 bytes each.
inline std::string pages_pdf(const std::vector<std::string>& streams, const std::vector<int>& page_streams,
                             bool deflate = false) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 page tree, 3 font, then the streams, then the pages.
  const size_t first_stream = 4;
  const size_t first_page = first_stream + streams.size();
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < page_streams.size(); ++i) kids += std::to_string(first_page + i) + " 0 R ";
  // Pages inherit their size and resources from the tree, as writers of
  // many-page files do, so each costs only its own few bytes.
  object("<< /Type /Pages /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Count " +
         std::to_string(page_streams.size()) + " /Kids [" + kids + "] >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const std::string& content : streams) {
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
  }
  for (int stream : page_streams) {
    object("<</Type/Page/Parent 2 0 R/Contents " + std::to_string(first_stream + static_cast<size_t>(stream)) +
           " 0 R>>");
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

/// A PDF of `pages` pages that all show `content`.
inline std::string shared_content_pdf(int pages, const std::string& content, bool deflate = false) {
  return pages_pdf({content}, std::vector<int>(static_cast<size_t>(pages), 0), deflate);
}

}  // namespace support
