// A provider request that got no answer, in the user's words: each way the
// client reports a failure becomes its sentence in the interface language,
// naming the address as the user typed it minus anything secret; what the
// sentence cannot improve on keeps the client's text.
#include "models/provider_failure.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace {

using namespace std::chrono_literals;

http::TransferInfo failed(http::FailureKind kind, http::ConnectStep step = http::ConnectStep::Unknown) {
  http::TransferInfo info;
  info.failure = kind;
  info.connect_step = step;
  return info;
}

std::string shown(bool is_zh, const http::TransferInfo& info, std::string_view base_url = "http://127.0.0.1:9/v1") {
  return chat::provider_failure(is_zh, info, fail("error sending request to somewhere: raw detail"),
                                chat::ProviderTimeouts{30s, 1500ms}, base_url)
      .text;
}

http::TransferInfo untrusted_issuer() {
  http::TransferInfo info = failed(http::FailureKind::Connect, http::ConnectStep::Tls);
  info.issuer_unknown = true;
  return info;
}

TEST(ProviderFailure, EachWayOfFailingHasItsSentenceInBothLanguages) {
  using http::ConnectStep;
  using http::FailureKind;
  struct Case {
    const char* name;
    http::TransferInfo info;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {"refused", failed(FailureKind::Connect, ConnectStep::Reach),
       "Could not connect to the model provider at http://127.0.0.1:9/v1. Check that the service is running and that "
       "the Base URL in Settings is correct.",
       "无法连接到模型供应商 http://127.0.0.1:9/v1。请确认该服务正在运行，并检查设置中的 Base URL 是否正确。"},
      {"proxy or other connect failure", failed(FailureKind::Connect),
       "Could not connect to the model provider at http://127.0.0.1:9/v1. Check that the service is running and that "
       "the Base URL in Settings is correct.",
       "无法连接到模型供应商 http://127.0.0.1:9/v1。请确认该服务正在运行，并检查设置中的 Base URL 是否正确。"},
      {"name does not resolve", failed(FailureKind::Connect, ConnectStep::Resolve),
       "Could not find the model provider at http://127.0.0.1:9/v1: its host name does not resolve. Check the Base URL "
       "in Settings and your network connection.",
       "找不到模型供应商 http://127.0.0.1:9/v1：无法解析其中的主机名。请检查设置中的 Base URL 和网络连接。"},
      {"TLS handshake", failed(FailureKind::Connect, ConnectStep::Tls),
       "Could not set up a secure connection to the model provider at http://127.0.0.1:9/v1: its certificate or "
       "encryption was not accepted. Check whether the address should start with http or https, and the service's "
       "certificate.",
       "无法与模型供应商 http://127.0.0.1:9/v1 建立安全连接：它的证书或加密设置未被接受。请确认地址应以 http 还是 "
       "https 开头，并检查该服务的证书。"},
      {"certificate of an issuer trusted by nobody here", untrusted_issuer(),
       "Could not set up a secure connection to the model provider at http://127.0.0.1:9/v1: its certificate was "
       "issued by an authority this computer does not trust. If your network (a company proxy, say) uses a "
       "certificate authority of its own, name its PEM file in SSL_CERT_FILE (or a folder of them in SSL_CERT_DIR) "
       "and start the program again.",
       "无法与模型供应商 http://127.0.0.1:9/v1 建立安全连接：它的证书由本机不信任的证书颁发机构签发。如果你的网络（例如"
       "公司代理）使用自己的证书颁发机构，请在 SSL_CERT_FILE 中写明其 PEM 文件（或在 SSL_CERT_DIR 中写明存放它们的文件"
       "夹），然后重新启动本程序。"},
      {"time-out", failed(FailureKind::Timeout),
       "The model provider at http://127.0.0.1:9/v1 did not answer within 30 seconds. Check your network connection "
       "and the Base URL in Settings, or try again later.",
       "模型供应商 http://127.0.0.1:9/v1 在 30 秒内没有响应。请检查网络连接和设置中的 Base URL，或稍后重试。"},
      {"closed before answering", failed(FailureKind::Transport),
       "The model provider at http://127.0.0.1:9/v1 closed the connection without answering. Try again; if it keeps "
       "happening, check the service and the Base URL in Settings.",
       "模型供应商 http://127.0.0.1:9/v1 没有作答就关闭了连接。请重试；如果一再出现，请检查该服务和设置中的 Base URL。"},
      {"broke off while answering", failed(FailureKind::Body),
       "The connection to the model provider at http://127.0.0.1:9/v1 broke off during the reply, so the reply is "
       "incomplete. Please try again.",
       "与模型供应商 http://127.0.0.1:9/v1 的连接在回复途中断开，回复不完整。请重试。"},
      {"no http address", failed(FailureKind::InvalidRequest),
       "The model provider address \"http://127.0.0.1:9/v1\" is not a valid http or https address. Correct the Base "
       "URL in Settings.",
       "模型供应商的地址“http://127.0.0.1:9/v1”不是有效的 http 或 https 地址。请在设置中更正 Base URL。"},
      {"silent", failed(FailureKind::IdleTimeout),
       "The model provider sent nothing for 2 seconds; the request was stopped.",
       "模型供应商 2 秒内没有发送任何数据，请求已停止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(false, c.info), c.english);
    EXPECT_EQ(shown(true, c.info), c.chinese);
  }
}

TEST(ProviderFailure, WhatTheSentenceCannotImproveOnKeepsTheClientsText) {
  for (auto kind : {http::FailureKind::Cancelled, http::FailureKind::TooLarge, http::FailureKind::AddressRefused,
                    http::FailureKind::None}) {
    EXPECT_EQ(shown(true, failed(kind)), "error sending request to somewhere: raw detail") << static_cast<int>(kind);
  }
}

// A provider that led a request from a public address to an internal one:
// the outbound rule's refusal in the interface language.
TEST(ProviderFailure, AnAddressTheRuleRefusedIsSaidInTheUsersWords) {
  http::TransferInfo info = failed(http::FailureKind::AddressRefused);
  info.refused_address = "10.0.0.7";
  info.refusal = net::Refusal::Internal;
  EXPECT_EQ(shown(false, info),
            "Not allowed to connect to 10.0.0.7: it is a loopback, local-network or reserved address, where an address "
            "from outside may not lead.");
  EXPECT_EQ(shown(true, info), "不允许连接 10.0.0.7：这是本机回环、局域网或保留地址，外部给出的地址不能通向那里。");
}

TEST(ProviderFailure, TheAddressIsShownWithoutAnythingSecret) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1"},
      {"https://user:s3cret@api.example.com:8443/v1", "https://api.example.com:8443/v1"},
      {"https://gw.example.com/openai?api-key=s3cret#frag", "https://gw.example.com/openai"},
      {"https://gw.example.com/path@v2", "https://gw.example.com/path@v2"},
      {"http://[::1]:11434///", "http://[::1]:11434"},
      {"localhost:11434/v1", "localhost:11434/v1"},
      {"", ""},
  };
  for (const auto& [base_url, expected] : cases) {
    EXPECT_EQ(chat::provider_address_for_display(base_url), expected) << base_url;
  }
  const std::string endless = "https://example.com/" + std::string(500, 'a');
  const std::string cut = chat::provider_address_for_display(endless);
  EXPECT_EQ(cut, endless.substr(0, 199) + "\u2026");
  EXPECT_EQ(chat::provider_address_for_display("https://example.com/\xff"), "https://example.com/\uFFFD");
}

}  // namespace
