// Handling of inbound channel attachments.
#include "channels/attachments.h"

#include <glib.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/outbound_refusal.h"
#include "knowledge/file_extract.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace channels::attachments {

namespace {

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

std::string too_large_text(bool is_zh) {
  return i18n::format_with_int(is_zh, "channels.fileTooLarge", "limit", kMaxAttachmentMegabytes);
}

bool is_http_url(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
  g_uri_unref(uri);
  return ok;
}

SavedChannelAttachment start_record(const ChannelAttachmentInput& in) {
  SavedChannelAttachment r;
  r.size_bytes = in.sizeBytes;
  r.kind = text::trim(in.kind);
  if (r.kind.empty()) r.kind = "file";
  r.file_name = stored_file_name(in);
  r.mime_type = text::trim(in.mimeType);
  r.url = text::trim(in.url);
  r.data_base64 = text::trim(in.dataBase64);
  r.encrypted_query_param = text::trim(in.encryptedQueryParam);
  r.aes_key = text::trim(in.aesKey);
  r.file_id = text::trim(in.fileId);
  r.text_content = text::trim(in.text);
  return r;
}

/// Downloads the record's URL; answers the body, or nothing after putting
/// the failure into the record.
std::optional<std::string> download(AppState& state, SavedChannelAttachment& r, bool is_zh) {
  if (!state.http_client) {
    r.status = "error";
    r.error = catalogue(is_zh, "channels.downloadFailed") + ": no HTTP client";
    return std::nullopt;
  }
  bool announced_too_large = false;
  http::Request request;
  request.url = r.url;
  request.connect_timeout = kDownloadConnectTimeout;
  request.idle_timeout = kDownloadIdleTimeout;
  request.total_timeout = kDownloadTotalTimeout;
  request.max_body_bytes = static_cast<uint64_t>(kMaxAttachmentBytes) + 1;
  // The address came with a message from outside: it must not lead into this
  // machine or its network.
  request.addresses = http::AddressRule::public_only();
  request.named_by = http::NamedBy::Outside;
  request.on_head = [&](const http::ResponseHead& head) {
    auto length = head.header("content-length");
    if (head.status >= 200 && head.status <= 299 && length) {
      try {
        announced_too_large = std::stoull(*length) > static_cast<uint64_t>(kMaxAttachmentBytes);
      } catch (...) {
        announced_too_large = false;
      }
    }
    return !announced_too_large;
  };
  http::TransferInfo info;
  auto response = state.http_client->send(request, &info);
  if (!response.ok()) {
    if (info.failure == http::FailureKind::TooLarge) {
      r.status = "unsupported";
      r.error = too_large_text(is_zh);
      return std::nullopt;
    }
    r.status = "error";
    const std::string why = info.failure == http::FailureKind::AddressRefused && info.refusal
                                ? i18n::outbound_refusal(is_zh, info.refused_address, *info.refusal)
                                : response.error();
    r.error = catalogue(is_zh, "channels.downloadFailed") + ": " + why;
    return std::nullopt;
  }
  if (!response->is_success()) {
    r.status = "error";
    r.error = catalogue(is_zh, "channels.downloadFailed") + ": HTTP " + std::to_string(response->status);
    return std::nullopt;
  }
  if (announced_too_large || response->body.size() > static_cast<size_t>(kMaxAttachmentBytes)) {
    r.status = "unsupported";
    r.error = too_large_text(is_zh);
    return std::nullopt;
  }
  return std::move(response->body);
}

void handle_one(AppState& state, const ChannelMessageInput& message, const ChannelAttachmentInput& in,
                SavedChannelAttachment& r, bool is_zh) {
  if (!r.text_content.empty()) {
    r.status = "parsed";
    return;
  }
  if (!r.data_base64.empty()) {
    auto bytes = decode_base64(r.data_base64);
    if (!bytes) {
      r.status = "error";
      r.error = catalogue(is_zh, "channels.fileReadFailed") + ": invalid Base64 data";
      return;
    }
    save_attachment(state, message, r.file_name, *bytes, r, is_zh);
    return;
  }
  if (r.url.empty()) {
    r.error = catalogue(is_zh, r.encrypted_query_param.empty() ? "channels.noDownloadUrl"
                                                               : "channels.downloadOrDecryptFailed");
    return;
  }
  if (in.sizeBytes && *in.sizeBytes > kMaxAttachmentBytes) {
    r.status = "unsupported";
    r.error = too_large_text(is_zh);
    return;
  }
  if (!is_http_url(r.url)) {
    r.status = "unsupported";
    r.error = catalogue(is_zh, "channels.invalidFileUrl");
    return;
  }
  if (auto body = download(state, r, is_zh)) save_attachment(state, message, r.file_name, *body, r, is_zh);
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alpha || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string stored_file_name(const ChannelAttachmentInput& input) {
  std::string name;
  std::filesystem::path path(text::trim(input.fileName));
  auto last = path.filename().string();
  if (!last.empty() && last != "." && last != "..") name = text::trim(last);
  if (name.empty()) name = text::trim(input.fileId);
  if (name.empty()) name = "file";
  return file_extract::safe_file_name(name, "file");
}

std::vector<SavedChannelAttachment> handle_attachments(AppState& state, const ChannelMessageInput& message,
                                                       bool is_zh) {
  std::vector<SavedChannelAttachment> records;
  for (size_t i = 0; i < message.attachments.size() && i < kMaxAttachments; ++i) {
    const auto& in = message.attachments[i];
    auto record = start_record(in);
    handle_one(state, message, in, record, is_zh);
    records.push_back(std::move(record));
  }
  return records;
}

void save_attachment(AppState& state, const ChannelMessageInput& message, const std::string& stored_name,
                     const std::string& bytes, SavedChannelAttachment& r, bool is_zh) {
  if (bytes.size() > static_cast<size_t>(kMaxAttachmentBytes)) {
    r.status = "unsupported";
    r.error = too_large_text(is_zh);
    return;
  }
  std::string external_message = message.externalMessageId ? *message.externalMessageId : std::string();
  auto folder = state.data_dir_path / "channel-attachments" / file_extract::safe_file_name(message.channelId, "channel") /
                file_extract::safe_file_name(message.externalConversationId, "conversation") /
                file_extract::safe_file_name(external_message, "message");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    r.status = "error";
    r.error = catalogue(is_zh, "channels.createFileDirFailed") + ": " + ec.message();
    return;
  }
  auto path = folder / stored_name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      r.status = "error";
      r.error = catalogue(is_zh, "channels.saveFileFailed") + ": " + std::generic_category().message(errno);
      return;
    }
  }
  r.local_path = path.string();
  r.size_bytes = static_cast<int64_t>(bytes.size());
  // One character past what is kept tells a cut text from a whole one.
  file_extract::ExtractBudget budget;
  budget.max_chars = kMaxAttachmentTextChars + 1;
  budget.pdf_time = kAttachmentPdfTime;
  auto extracted = file_extract::extract_file_text_within(path, is_zh, budget);
  if (!extracted.ok()) {
    r.status = "unsupported";
    r.error = extracted.error();
    return;
  }
  const std::string& content = extracted->text;
  if (!extracted->stopped_early && text::char_count(content) <= kMaxAttachmentTextChars) {
    r.text_content = content;
    r.status = "parsed";
    return;
  }
  r.text_content = text::take_chars(content, kMaxAttachmentTextChars) + "\n\n[" +
                   catalogue(is_zh, "channels.fileTooLong") + "]";
  r.status = "parsed_truncated";
}

std::string size_text(std::optional<int64_t> size_bytes, bool is_zh) {
  if (!size_bytes) return catalogue(is_zh, "chat.unknown");
  int64_t bytes = *size_bytes;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double kb = static_cast<double>(bytes) / 1024.0;
  if (kb < 1024.0) return one_decimal(kb) + " KB";
  return one_decimal(kb / 1024.0) + " MB";
}

std::string attachment_block(const SavedChannelAttachment& r, bool is_zh) {
  std::string name = text::trim(r.file_name);
  if (name.empty()) name = catalogue(is_zh, "channels.untitledFile");
  std::string block = catalogue(is_zh, "channels.sentFile") + ": " + name + "\n" + (is_zh ? "大小" : "Size") + ": " +
                      size_text(r.size_bytes, is_zh) + "\n\n";
  auto content = text::trim(r.text_content);
  auto error = text::trim(r.error);
  if (!content.empty()) return block + catalogue(is_zh, "chat.fileContent") + ":\n" + content;
  if (!error.empty()) return block + catalogue(is_zh, "chat.fileParseStatus") + ": " + error;
  return block + catalogue(is_zh, "chat.fileParseStatus") + ": " +
         (is_zh ? "已收到文件，但暂未抽取到文本内容。" : "File received, but no text content has been extracted yet.");
}

}  // namespace channels::attachments
