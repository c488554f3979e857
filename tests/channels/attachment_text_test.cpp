// What a channel message's attachment costs to read: a small file that
// expands into far more text than the turn keeps is read only until the kept
// text is known to be cut.
#include <gtest/gtest.h>

#include "channels/adapter_crypto.h"
#include "channels/attachments.h"
#include "channels_fixture.h"
#include "support/pdf_pages.h"

namespace channels_test {
namespace {

class AttachmentText : public ChannelsDb {};

// 3,000 pages that all draw one content stream of about 10,000 characters:
// read whole, some 30 million characters; the turn keeps 12,000.
TEST_F(AttachmentText, AManyPagePdfIsReadOnlyAsFarAsTheKeptText) {
  reply_with("read it");
  // Room for the kept text: the message's length rule counts its attachments.
  auto channel = open_channel(json{{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}, {"maxMessageLength", 20000}});
  const std::string line = "Ledger line for the quarterly harbour account with its figures and notes set out in full";
  const std::string pdf = support::shared_content_pdf(3000, support::text_content_stream(line, 94));
  ASSERT_LT(pdf.size(), 400'000u) << "the fixture stays a small file";

  auto m = message(channel, "see the ledger");
  m.externalMessageId = "m-pdf";
  channels::ChannelAttachmentInput file;
  file.fileName = "ledger.pdf";
  file.dataBase64 = channels::crypto::base64_encode(pdf);
  m.attachments = {file};

  testing::internal::CaptureStderr();
  auto result = process(m);
  const std::string logged = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->sessionId.has_value()) << result->status << " " << result->reason.value_or("");
  const std::string id = result->inboundMessageId;
  EXPECT_EQ(db.text("SELECT status FROM channel_message_attachments WHERE channel_message_id = ?1", id),
            "parsed_truncated");
  const std::string kept =
      db.text("SELECT text_content FROM channel_message_attachments WHERE channel_message_id = ?1", id).value_or("");
  const std::string note = "\n\n[File content is too long and has been truncated]";
  ASSERT_TRUE(kept.ends_with(note)) << kept.substr(kept.size() > 200 ? kept.size() - 200 : 0);
  EXPECT_EQ(text::char_count(kept) - text::char_count(note), channels::kMaxAttachmentTextChars);
  EXPECT_NE(kept.find(line), std::string::npos);
  const std::string sent =
      db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'", *result->sessionId).value_or("");
  EXPECT_NE(sent.find("User sent a file: ledger.pdf"), std::string::npos);
  EXPECT_LT(sent.size(), 14'000u);
  // Two pages of some 10,000 characters hold more than the 12,000 kept.
  EXPECT_NE(logged.find("ledger.pdf stopped at page 2 of 3000: the caller keeps 12001 characters"), std::string::npos)
      << logged.substr(0, 2000);
}

}  // namespace
}  // namespace channels_test
