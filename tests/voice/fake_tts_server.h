// A local stand-in for the read-aloud websocket service: plain ws on
// 127.0.0.1, one connection at a time. It records the handshake and the two
// messages the client sends, then plays the scripted frames.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voice_test {

// Serves websocket clients one after another on a background thread and plays a scripted exchange
// to each. For a connection it reads and records the upgrade request, copies the current script,
// reads two client messages and then runs the actions in order. The test thread and the server
// thread share the script, the date and the records under one mutex. Call script() before the
// client connects, because a connection works from the copy it took at its handshake.
class FakeTtsServer {
 public:
  struct Action {
    // Only Text and Binary use `data`; the other three end the connection, so actions listed after
    // them are not played.
    enum class Kind { Text, Binary, Close, Drop, WaitForClient } kind;
    std::string data;
  };
  struct Seen {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in received order
    std::vector<std::string> messages;

    // The match is case-sensitive and the first hit wins, so the client's exact spelling counts.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [key, value] : headers) {
        if (key == name) return value;
      }
      return std::nullopt;
    }
  };

  FakeTtsServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, once the members declared after thread_ are initialised; the acceptor
    // is already listening by then.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeTtsServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    // The flag alone would not wake a blocked accept(), so a throwaway connection does, after the
    // flag is set. The join also waits for a handle() still in progress.
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/consumer/speech/synthesize/readaloud/edge/v1";
  }

  void script(std::vector<Action> actions, std::optional<std::string> date = std::nullopt) {
    std::lock_guard lock(mutex_);
    // The script is not used up: later connections replay it until it is replaced, and leaving out
    // `date` clears an earlier one.
    actions_ = std::move(actions);
    date_ = std::move(date);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static std::string audio_frame(std::string_view audio, std::string_view header = "Path:audio\r\n") {
    std::string frame;
    // The header length goes first as two bytes, high byte first: the default header has 12
    // characters, giving 0x00 0x0C.
    frame.push_back(static_cast<char>((header.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(header.size() & 0xFF));
    frame += header;
    frame += audio;
    return frame;
  }

 private:
  void serve() {
    namespace beast = boost::beast;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      try {
        handle(std::move(socket));
      } catch (const std::exception&) {
        // The client went away mid-script; the next connection starts afresh.
      }
    }
  }

  void handle(boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(socket, buffer, request);
    Seen seen;
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::vector<Action> actions;
    std::optional<std::string> date;
    {
      // Copied in a short scope so that the lock is not held during blocking network calls.
      std::lock_guard lock(mutex_);
      actions = actions_;
      date = date_;
    }
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
    // Must be set before accept(), which sends the response this changes.
    ws.set_option(websocket::stream_base::decorator([date](websocket::response_type& response) {
      if (date) response.set(beast::http::field::date, *date);
    }));
    ws.accept(request);
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer message;
      ws.read(message);
      seen.messages.push_back(beast::buffers_to_string(message.data()));
    }
    {
      std::lock_guard lock(mutex_);
      // Stored before any action runs, so a client that has received a scripted frame finds its
      // record in seen(). A client that leaves before its second message makes read() throw and is
      // not recorded.
      seen_.push_back(seen);
    }
    for (const Action& action : actions) {
      switch (action.kind) {
        case Action::Kind::Text:
          ws.text(true);
          ws.write(boost::asio::buffer(action.data));
          break;
        case Action::Kind::Binary:
          ws.binary(true);
          ws.write(boost::asio::buffer(action.data));
          break;
        case Action::Kind::Close:
          ws.close(websocket::close_code::normal);
          return;
        case Action::Kind::Drop:
          // Closes the TCP socket without a websocket close frame, unlike Close above.
          ws.next_layer().close();
          return;
        case Action::Kind::WaitForClient: {
          beast::flat_buffer ignored;
          boost::system::error_code ec;
          ws.read(ignored, ec);  // returns once the client hangs up
          return;
        }
      }
    }
    boost::system::error_code ec;
    beast::flat_buffer rest;
    ws.read(rest, ec);  // keep the connection until the client releases it
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<Action> actions_;
  std::optional<std::string> date_;
  std::vector<Seen> seen_;
};

}  // namespace voice_test
