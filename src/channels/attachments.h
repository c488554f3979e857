// Attachments of an inbound channel message: each becomes one saved record
// (its text kept, or its file stored under the data folder and read, or the
// reason nothing could be stored) and one block of the message text, so the
// agent reads what was sent. Nothing here fails a message as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/message_input.h"

struct AppState;

namespace channels {

/// Attachments handled per message; later ones are dropped.
inline constexpr size_t kMaxAttachments = 8;
/// Largest file kept, in bytes (named as 50 MB in the reason text).
inline constexpr int64_t kMaxAttachmentBytes = 52428800;
inline constexpr int64_t kMaxAttachmentMegabytes = 50;
/// Characters of extracted text kept per file.
inline constexpr size_t kMaxAttachmentTextChars = 12000;
/// Time the PDF reader may spend on one file: the turn waits for it, and
/// the text kept is usually whole after a few pages.
inline constexpr std::chrono::milliseconds kAttachmentPdfTime{20000};
/// Bounds of one download: the address comes from outside, so a peer that
/// never answers or trickles must not hold the conversation forever.
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kDownloadIdleTimeout{60000};
inline constexpr std::chrono::milliseconds kDownloadTotalTimeout{600000};

struct SavedChannelAttachment {
  std::optional<int64_t> size_bytes;
  std::string kind;
  std::string file_name;
  std::string mime_type;
  std::string url;
  std::string data_base64;
  std::string encrypted_query_param;
  std::string aes_key;
  std::string file_id;
  std::string local_path;
  std::string text_content;
  std::string status = "metadata";  // metadata, parsed, parsed_truncated, unsupported, error
  std::string error;
};

namespace attachments {

/// The first kMaxAttachments attachments of `message`, each handled in turn
/// (downloads awaited one after another), as records in order.
std::vector<SavedChannelAttachment> handle_attachments(AppState& state, const ChannelMessageInput& message,
                                                       bool is_zh);

/// Stores `bytes` under "channel-attachments/<channel>/<conversation>/<message>/<name>"
/// of the data folder and completes the record (path, size, extracted text
/// and status, or the failure's status and text).
void save_attachment(AppState& state, const ChannelMessageInput& message, const std::string& stored_name,
                     const std::string& bytes, SavedChannelAttachment& record, bool is_zh);

/// The file name a record is stored under: the last ordinary component of
/// fileName, else fileId, else "file", made safe.
std::string stored_file_name(const ChannelAttachmentInput& input);

/// "123 B", "1.5 KB", "1.0 MB"; no size: the "chat.unknown" text.
std::string size_text(std::optional<int64_t> size_bytes, bool is_zh);

/// The record's block of the message text.
std::string attachment_block(const SavedChannelAttachment& record, bool is_zh);

/// Standard-alphabet Base64 with padding; none when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace attachments
}  // namespace channels
