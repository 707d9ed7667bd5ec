/*
 * Writes and reads the small record that heads a history sequence, and turns page records into
 * pages of a PageList. Decoder::init yields the screen key and page count, and decodePage then
 * handles one page record per call. Inside decodePage the new node belongs to the call until
 * prependPage succeeds, and each failure after its creation destroys it.
 */
#include "terminal/snapshot/history.h"

#include "base/assert.h"
#include "terminal/snapshot/page.h"

namespace kel::terminal::snapshot::history {

Result<void> encode(record::Writer& writer, const Header& header) {
  KEL_ASSERT(header.key <= 1);
  writer.begin(record::Tag::history);
  // The key fills bytes 0 and 1, the count bytes 2 to 5: key 1 with 3 pages gives 01 00 03 00 00
  // 00.
  std::uint8_t b[kPayloadLen];
  io::putInt(b, header.key);
  io::putInt(b + 2, header.page_count);
  auto r = writer.writer().write(b);
  if (!r) {
    writer.cancel();
    return r;
  }
  return writer.finish();
}

Result<void> Decoder::init(io::Source& source, const record::Header& header) {
  if (header.tag != static_cast<std::uint16_t>(record::Tag::history)) {
    return fail(Error::UnexpectedRecordTag);
  }
  auto r = record::Reader::initHeader(source, header);
  const auto key = KEL_TRY(io::readInt<std::uint16_t>(r));
  if (key > 1) return fail(Error::InvalidKey);
  const auto count = KEL_TRY(io::readInt<std::uint32_t>(r));
  KEL_TRY_VOID(r.finish());
  // Set only after finish() has accepted the record, so a failed init keeps the old value.
  header_ = Header{count, key};
  return {};
}

bool hasSemanticPrompt(const terminal::page::Page& p) {
  using terminal::page::Cell;
  using terminal::page::Row;
  for (std::size_t y = 0; y < p.size.rows; ++y) {
    const Row* row = p.getRow(y);
    if (row->semanticPrompt() != Row::SemanticPrompt::none) return true;
    for (const Cell& c : p.cellsOf(row)) {
      if (c.semanticContent() == Cell::SemanticContent::prompt) return true;
    }
  }
  return false;
}

Result<DecodedPage> decodePage(io::Source& source, const record::Header& header,
                               PageList& pages, const DecodeOptions& options) {
  page::Decoder decoder;
  KEL_TRY_VOID(decoder.init(source, header, options.spool));
  PageList::Node* node = KEL_TRY(pages.createHistoryPage(decoder.capacity()));
  // Until it is prepended the node is this call's.
  auto fail_with = [&](Error e) -> Result<DecodedPage> {
    pages.destroyNode(node);
    return std::unexpected(e);
  };
  terminal::page::Page& page = node->page();
  if (auto r = decoder.decode(page); !r) return fail_with(r.error());
  if (page.size.rows == 0 || page.size.cols == 0) return fail_with(Error::InvalidPageDimensions);
  // Taken while the node is still private: prepending hands the page to the list, and compression
  // may follow at once.
  DecodedPage out{page.size.rows, hasSemanticPrompt(page)};
  if (auto r = pages.prependPage(node); !r) return fail_with(r.error());
  if (options.compress && pages.getTopLeft(point::Tag::viewport).node != node) {
    pages.compressPage(node);
  }
  return out;
}

}  // namespace kel::terminal::snapshot::history
