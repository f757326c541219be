/*
 * Serves cameras over HTTP, with JSON or binary image answers, and answers UDP discovery probes,
 * all on one io_context run by a small pool of threads. The Server constructor binds and listens;
 * run() starts the accept chain and the discovery receivers and blocks until a shutdown. An
 * accepted socket becomes a Session, which loops from read() through parse(), on_read(), handle()
 * and send() back to read() while the connection is kept alive. Sessions share the State, held by
 * shared_ptr so that pending handlers keep it alive. A shutdown closes the listening sockets, then
 * the cameras, and stops the loop last.
 */
#include "server.h"

#include <array>
#include <atomic>
#include <charconv>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include <morvax_wrapper_version.h>

#include "image_stream.h"
#include "morvax/client/interrupt.h"
#include "setup_page.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <net/if.h>
#endif

namespace morvax_alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using json = nlohmann::json;

namespace {

// A response body written piece by piece by an ImageStream.
struct StreamBody {
  struct value_type {
    std::shared_ptr<ImageStream> stream;
  };
  // Beast calls init() once, then get() until it returns none. The writer keeps a reference to the
  // message's body, so the message must stay where it is while the serializer works on it;
  // Outgoing sees to that.
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields> &, value_type &body) : body_(body) {}
    void init(beast::error_code &ec) {
      // Sized before the first get(), because next() is handed this same buffer for each piece.
      buffer_.resize(body_.stream->scratch_size());
      ec = {};
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code &ec) {
      ec = {};
      // An empty piece ends the body. The true returned beside a piece says that more may follow,
      // so the last piece needs no mark of its own: the call after it returns none. A piece has to
      // stay valid until the next get(), as Beast writes straight from it.
      const std::span<const std::uint8_t> piece = body_.stream->next(buffer_);
      if (piece.empty()) return boost::none;
      return std::make_pair(asio::const_buffer(piece.data(), piece.size()), true);
    }

   private:
    value_type &body_;
    std::vector<std::uint8_t> buffer_;
  };
};

using TextResponse = http::response<http::string_body>;
using StreamResponse = http::response<StreamBody>;

// The result -1 marks a character that is no hex digit, which url_decode() turns into a
// BadRequest. For example 'b' gives 'b' - 'a' + 10 = 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so a percent sign that comes out of an escape is not decoded again:
// %2541 gives %41, not A. A plus becomes a space in paths too, since handle() decodes both paths
// and parameters here.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie within the text: in a%4 the percent sign is at 1 and the size is 3,
      // so 1 + 2 >= 3 and the escape is refused before anything is read past the end.
      if (i + 2 >= s.size()) throw BadRequest{"a truncated percent escape"};
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) throw BadRequest{"an invalid percent escape"};
      // %41 gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and the percent
      // sign by the loop's own step.
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// application/x-www-form-urlencoded, as query strings and PUT bodies are;
// a PUT's keys are matched exactly.
Params parse_form(std::string_view text, bool exact) {
  Params params(exact);
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    // Items are cut at & and = before they are decoded, so an escaped %26 or %3D stays part of its
    // key or value. Empty items, as in a=1&&b=2, are passed over.
    const std::string_view item = text.substr(0, amp);
    if (!item.empty()) {
      // The first = divides the item: x=1=2 has the key x and the value 1=2. Without one, the
      // whole item is a key with an empty value, since substr(0, npos) takes everything.
      const std::size_t eq = item.find('=');
      params.add(url_decode(item.substr(0, eq)),
                 eq == std::string_view::npos ? "" : url_decode(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return params;
}

// An optional unsigned 32-bit parameter (ClientID, ClientTransactionID); in
// a PUT, one in another casing is not it.
std::uint32_t transaction_number(const Params &params, std::string_view key) {
  const std::string *v = params.find_exact(key);
  // A missing number counts as 0, while one that is present but malformed is refused below.
  if (!v) return 0;
  // Parsed as 64 bits so that a negative number or one just too large gets the range message:
  // 4294967295 is accepted, 4294967296 and -1 are not. A number beyond even 64 bits fails in
  // from_chars and is reported as not an integer.
  long long n = 0;
  const char *end = v->data() + v->size();
  const auto [p, ec] = std::from_chars(v->data(), end, n);
  // from_chars stops at the first character it can't use, so p != end refuses trailing text such
  // as 12x. The value quoted in the message is cut to 40 characters.
  if (v->empty() || ec != std::errc() || p != end)
    throw BadRequest{std::string(key) + " is not an integer: " + v->substr(0, 40)};
  if (n < 0 || n > 0xFFFFFFFFll)
    throw BadRequest{std::string(key) + " is not an unsigned 32-bit number: " + v->substr(0, 40)};
  return std::uint32_t(n);
}

// Repeated, leading and trailing slashes make no empty parts: /api//v1/ gives api and v1. The
// parts are views into the path, so the string behind it must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

// Every exposure aborted, every camera closed, the SDK released; what
// failed is said on standard error, the server ends either way.
void close_cameras(std::vector<std::unique_ptr<CameraDevice>> &cameras) {
  // A camera that fails to disconnect doesn't keep the next ones from being closed; disconnect()
  // returns the reason as text, empty on success. Both shutdown() and run() come here, so a camera
  // may be asked to disconnect twice.
  for (auto &c : cameras)
    if (const std::string failure = c->disconnect(); !failure.empty())
      std::cerr << "morvax_alpaca: " << c->name() << ": " << failure << std::endl;
}

}  // namespace

// What the accept chain, the discovery receivers and the sessions share. The io_context is
// declared before the sockets and timers that use it, so it is destroyed after them.
struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  // A reference: the vector belongs to the caller and must outlive the server, and its order gives
  // the device numbers used in paths.
  std::vector<std::unique_ptr<CameraDevice>> &cameras;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Discovery's sockets; answers go out of the first (on the --bind
  // address), whatever socket heard the probe.
  std::vector<std::unique_ptr<udp::socket>> discovery;
  asio::signal_set signals{ioc};
  asio::steady_timer accept_pause{ioc};
  bool accept_failing = false;  // of the accept chain alone
  // Raised in the accept handler and lowered in the destructor of a counted Session, which may run
  // on another thread, hence atomic.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint32_t> server_transaction{0};
  // A signal, stop() and a console event can each ask for a shutdown; this flag lets one of them
  // do the work.
  std::once_flag stopping;

  State(const ServerOptions &o, std::vector<std::unique_ptr<CameraDevice>> &c)
      : options(o), cameras(c) {}

  // Incremented before it is returned, so the first request gets 1. The atomic increment gives
  // concurrent sessions different numbers until the 32-bit counter wraps round to 0.
  std::uint32_t next_transaction() { return ++server_transaction; }

  void accept();
  void receive_discovery(udp::socket &socket);
  void shutdown();
};

namespace {

// One connection, serving one request at a time. No owner holds it: each pending handler captures
// shared_from_this(), and the session is destroyed when the last handler ends without starting
// another operation. Its socket is bound to a strand, so these handlers don't run at the same time
// even with several threads.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::State> server, bool counted)
      : stream_(std::move(socket)), server_(std::move(server)), counted_(counted) {}
  ~Session() {
    // A refused session was never left in the count, so it must not be taken out of it either.
    if (counted_) --server_->connections;
  }

  void start() {
    // Answers go out when written, not held back for a delayed ACK.
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    read();
  }

  // Over the connection limit: one 503, then the connection is closed.
  void refuse() {
    auto res = text(http::status::service_unavailable, "text/plain",
                    "too many connections; try again later\n", 11);
    // Without keep-alive, need_eof() is true once the answer is written, and write_some() then
    // closes the connection.
    res.keep_alive(false);
    send(std::move(res));
  }

 private:
  // --idle-timeout bounds the time without a byte moved, not a whole
  // request or answer: every piece read or written restarts it.
  void read() {
    // A Beast parser takes one message, so each request gets a fresh one. The buffer is left as it
    // is: it may already hold the start of a pipelined next request, which parse() takes up before
    // it reads from the socket.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    continued_ = head_ = false;
    parse();
  }

  // What has come is handed to the parser here, as it comes (Beast's own
  // reads wait for a whole header under one timeout).
  void parse() {
    beast::error_code ec;
    // One put() may stop after the header, so the loop goes on while there are bytes and the
    // message isn't complete. need_more means an unfinished element: its bytes stay in the buffer
    // until more arrive.
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return on_read(ec, 0);
      // Nothing consumed and no error: leave the loop to read more rather than spin.
      if (used == 0) break;
    }
    if (parser_->is_done()) return on_read({}, 0);
    // Reached only with an incomplete request, so a client whose whole body has already come gets
    // no interim answer. continued_ keeps the later rounds of the same request from sending it
    // again.
    if (parser_->is_header_done() && !continued_ &&
        beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_->options.idle);
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->close();
                                 self->parse();
                               });
    }
    // A read is bounded by 64 KiB and by what is left in the buffer. The buffer holds at most 8192
    // + 65536 + 4096 = 77824 bytes, so with 20000 unparsed bytes the room is 57824. No room left
    // means that an element doesn't fit, and the request is refused.
    const std::size_t room = std::min<std::size_t>(64 * 1024, buffer_.max_size() - buffer_.size());
    if (room == 0) return on_read(http::error::buffer_overflow, 0);
    stream_.expires_after(server_->options.idle);
    stream_.async_read_some(
        buffer_.prepare(room), [self = shared_from_this()](beast::error_code e, std::size_t n) {
          if (e == asio::error::eof) {
            // An end before the first byte of a request is the normal close of an idle connection.
            // After some bytes the request was cut short, and put_eof() lets the parser say so.
            if (!self->parser_->got_some()) return self->on_read(http::error::end_of_stream, 0);
            self->parser_->put_eof(e);
            return self->on_read(e ? e : beast::error_code(http::error::partial_message), 0);
          }
          if (e) return self->on_read(e, 0);
          self->buffer_.commit(n);
          self->parse();
        });
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // A request cut short by its bounds or malformed: said, then closed.
      if (ec == http::error::body_limit) {
        return close_with(http::status::payload_too_large, "the body is larger than 64 KiB\n");
      }
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return close_with(http::status::request_header_fields_too_large,
                          "the request line and headers are larger than 8 KiB\n");
      }
      // Comparing categories picks out the HTTP parser's own errors, which deserve a 400. The two
      // ends of stream belong to the same category but leave nobody to answer, so they fall
      // through to a plain close, as timeouts and socket errors do.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return close_with(http::status::bad_request, "a malformed request: " + ec.message() + "\n");
      }
      return close();  // closed, reset or idle
    }
    // release() moves the request out of the parser, so handle() owns it and the next read() can
    // replace the parser.
    handle(parser_->release());
  }

  TextResponse text(http::status status, const char *type, std::string body, unsigned version) {
    TextResponse res{status, version};
    res.set(http::field::server, "morvax_alpaca/" MORVAX_WRAPPER_VERSION_STRING);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    // Sets Content-Length from the body, so the body must be in place first. To a HEAD the length
    // is still sent although the body is not.
    res.prepare_payload();
    return res;
  }

  // The rest of a failed request can't be told from the start of another one, so the connection
  // isn't kept. The version is fixed at 11, meaning HTTP/1.1, since the request's own may never
  // have been parsed.
  void close_with(http::status status, std::string reason) {
    auto res = text(status, "text/plain; charset=utf-8", std::move(reason), 11);
    res.keep_alive(false);
    send(std::move(res));
  }

  // The answer, written piece by piece; to a HEAD its header alone.
  template <class Body>
  struct Outgoing {
    // The serializer refers to the message beside it, so the message is declared, and thus
    // constructed, first, and the pair stays in one shared allocation until the last write.
    explicit Outgoing(http::response<Body> m) : message(std::move(m)), serializer(message) {}
    http::response<Body> message;
    http::response_serializer<Body> serializer;
  };

  template <class Body>
  void send(http::response<Body> res) {
    auto out = std::make_shared<Outgoing<Body>>(std::move(res));
    // Split makes the serializer give out the header apart from the body. Without it a HEAD answer
    // could carry the first piece of the body in the same write.
    if (head_) out->serializer.split(true);
    write_some(std::move(out));
  }

  template <class Body>
  void write_some(std::shared_ptr<Outgoing<Body>> out) {
    stream_.expires_after(server_->options.idle);
    http::async_write_some(
        stream_, out->serializer,
        [self = shared_from_this(), out](beast::error_code ec, std::size_t) mutable {
          if (ec) return self->close();
          // A HEAD is finished once its header is out; other answers go on until the serializer is
          // done. Moving out into the next call carries the same message and its progress along.
          if (!(self->head_ ? out->serializer.is_header_done() : out->serializer.is_done()))
            return self->write_some(std::move(out));
          // True when keep-alive is off or when neither a length nor chunking marks the end of the
          // body; the close then tells the client where it ends.
          if (out->message.need_eof()) return self->close();
          self->read();
        });
  }

  void close() {
    beast::error_code ignored;
    // Sends the end of stream after the bytes already written. Errors are ignored, as the peer may
    // be gone already.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  void handle(http::request<http::string_body> req) {
    head_ = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    // Gives the answer the request's keep-alive choice before it is sent. image_array() builds its
    // own answers and has to do the same itself.
    auto reply = [&](auto res) {
      res.keep_alive(keep_alive);
      send(std::move(res));
    };
    try {
      const std::string_view target = req.target();
      const std::size_t q = target.find('?');
      // Routes are lower case, as Alpaca spells them; the browser pages are
      // found in any case.
      const std::string path = url_decode(target.substr(0, q));
      const std::string_view query =
          q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
      const auto parts = split_path(path);
      // HEAD is answered as GET is, without the body.
      const bool get = req.method() == http::verb::get || head_,
                 put = req.method() == http::verb::put;

      // The browser pages.
      if (!parts.empty() && ascii_lower(parts[0]) == "setup") {
        // A lower-cased copy, split again, so /Setup/V1/Camera/0/Setup is found too. The views in
        // pages point into this copy.
        const std::string page = ascii_lower(path);
        const auto pages = split_path(page);
        if (!get) throw BadRequest{"the setup pages take GET"};
        if (pages.size() == 1)
          return reply(text(http::status::ok, "text/html; charset=utf-8",
                            setup_index_html(server_->cameras), version));
        if (pages.size() == 5 && pages[1] == "v1" && pages[2] == "camera") {
          CameraDevice &camera = device(pages[3]);
          if (pages[4] == "setup")
            return reply(text(http::status::ok, "text/html; charset=utf-8",
                              camera_setup_html(camera), version));
          if (pages[4] == "preview.png") {
            if (auto png = preview_png(camera))
              return reply(text(http::status::ok, "image/png", std::move(*png), version));
            return reply(text(http::status::not_found, "text/plain; charset=utf-8",
                              "no image to preview yet\n", version));
          }
        }
        return reply(text(http::status::not_found, "text/plain", "no such page\n", version));
      }

      // Five parts are needed: api, v1, the device type, its number and the member, as in
      // /api/v1/camera/0/gain.
      const bool api = parts.size() == 5 && parts[0] == "api" && parts[1] == "v1";
      const bool management = !parts.empty() && parts[0] == "management";
      if (!api && !management) {
        // A path that differs from its lower-case form gets a 400 that names the rule; one already
        // in lower case is simply not found.
        if (path != ascii_lower(path))
          throw BadRequest{"Alpaca routes are lower case: " + path.substr(0, 80)};
        return reply(text(http::status::not_found, "text/plain; charset=utf-8",
                          "no such resource\n", version));
      }
      if (!get && !put) throw BadRequest{"Alpaca requests are GET or PUT"};
      // A GET takes its parameters from the query and a PUT from its body alone, so a query on a
      // PUT is not looked at.
      const Params params =
          get ? parse_form(query, false) : parse_form(std::string_view(req.body()), true);
      // The braces fix the order from left to right: a malformed ClientTransactionID throws before
      // a server number is used up.
      Transaction t{transaction_number(params, "ClientTransactionID"), server_->next_transaction()};
      // The value isn't needed; the call is there to refuse a malformed ClientID with a 400.
      transaction_number(params, "ClientID");

      if (management) {
        if (!get) throw BadRequest{"management requests are GET"};
        json value;
        if (parts.size() == 2 && parts[1] == "apiversions") {
          value = json::array({1});
        } else if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "description") {
          value = {{"ServerName", "morvax_alpaca"},
                   {"Manufacturer", "morvax_wrapper"},
                   {"ManufacturerVersion", MORVAX_WRAPPER_VERSION_STRING},
                   {"Location", server_->options.bind}};
        } else if (parts.size() == 3 && parts[1] == "v1" && parts[2] == "configureddevices") {
          value = json::array();
          for (const auto &c : server_->cameras)
            value.push_back({{"DeviceName", c->name()},
                             {"DeviceType", "Camera"},
                             {"DeviceNumber", c->number()},
                             {"UniqueID", c->unique_id()}});
        } else {
          return reply(text(http::status::not_found, "text/plain; charset=utf-8",
                            "no such management resource\n", version));
        }
        return reply(answer(t, value, version));
      }

      if (parts[2] != "camera") {
        if (ascii_lower(parts[2]) == "camera")
          throw BadRequest{"the device type is lower case: camera, not " + std::string(parts[2])};
        throw BadRequest{"this server has cameras only"};
      }
      CameraDevice &camera = device(parts[3]);
      const std::string member(parts[4]);
      if (!CameraDevice::known(member)) {
        if (CameraDevice::known(ascii_lower(member)))
          throw BadRequest{"members are named in lower case: " + ascii_lower(member)};
        throw BadRequest{"no such member: " + member.substr(0, 64)};
      }
      if (get && (member == "imagearray" || member == "imagearrayvariant"))
        return image_array(camera, t, req, version, keep_alive);
      // A device error is still a 200, with its number in the JSON. A BadRequest thrown by the
      // member passes this catch and becomes a 400 in the outer one, and other exceptions derived
      // from std::exception become a 500.
      try {
        if (get) return reply(answer(t, camera.get(member, params), version));
        camera.put(member, params);
        // A PUT has no value to return, and nullopt leaves Value out of the answer.
        return reply(answer(t, std::nullopt, version));
      } catch (const AlpacaError &e) {
        return reply(failure(t, e, version));
      }
    } catch (const BadRequest &e) {
      return reply(
          text(http::status::bad_request, "text/plain; charset=utf-8", e.reason + "\n", version));
    } catch (const std::exception &e) {
      return reply(text(http::status::internal_server_error, "text/plain; charset=utf-8",
                        std::string(e.what()) + "\n", version));
    }
  }

  // The number is an index into the cameras, and the whole text must be digits: with two cameras,
  // 0 and 1 are found, while 2, -1, 1x and an empty text are refused.
  CameraDevice &device(std::string_view number) {
    unsigned n = 0;
    const auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (number.empty() || ec != std::errc() || p != number.data() + number.size() ||
        n >= server_->cameras.size())
      throw BadRequest{"no camera device " + std::string(number.substr(0, 16))};
    return *server_->cameras[n];
  }

  TextResponse answer(Transaction t, std::optional<json> value, unsigned version) {
    json body;
    // Value is absent for nullopt but present for a JSON null, which is why the parameter is an
    // optional.
    if (value) body["Value"] = std::move(*value);
    body["ErrorNumber"] = 0;
    body["ErrorMessage"] = "";
    body["ClientTransactionID"] = t.client;
    body["ServerTransactionID"] = t.server;
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw and
    // turn the answer into a 500.
    return text(http::status::ok, "application/json",
                body.dump(-1, ' ', false, json::error_handler_t::replace), version);
  }

  TextResponse failure(Transaction t, const AlpacaError &e, unsigned version) {
    json body{{"ErrorNumber", e.number},
              {"ErrorMessage", e.message},
              {"ClientTransactionID", t.client},
              {"ServerTransactionID", t.server}};
    return text(http::status::ok, "application/json",
                body.dump(-1, ' ', false, json::error_handler_t::replace), version);
  }

  void image_array(CameraDevice &camera, Transaction t, const http::request<http::string_body> &req,
                   unsigned version, bool keep_alive) {
    // A substring search, so the binary form is chosen wherever the type stands in a list of
    // accepted types, whatever its casing. Otherwise the image goes out as JSON.
    const bool bytes =
        ascii_lower(std::string(req[http::field::accept])).find("application/imagebytes") !=
        std::string::npos;
    std::shared_ptr<const Image> image;
    try {
      image = camera.image();
    } catch (const AlpacaError &e) {
      // The call comes from outside handle()'s AlpacaError catch, so the error is answered here,
      // in the format the client would have got the image in.
      if (!bytes) {
        auto res = failure(t, e, version);
        res.keep_alive(keep_alive);
        return send(std::move(res));
      }
      auto res = text(http::status::ok, "application/imagebytes",
                      image_bytes_error(e.number, e.message, t), version);
      res.keep_alive(keep_alive);
      return send(std::move(res));
    }
    StreamResponse res{http::status::ok, version};
    res.set(http::field::server, "morvax_alpaca/" MORVAX_WRAPPER_VERSION_STRING);
    res.set(http::field::content_type, bytes ? "application/imagebytes" : "application/json");
    std::shared_ptr<ImageStream> stream =
        bytes ? image_bytes_stream(std::move(image), t) : image_json_stream(std::move(image), t);
    // The binary form announces its size, which has to be read before the stream is moved into the
    // body. The JSON form is chunked, so it needs no length, but chunking exists from HTTP/1.1 on;
    // under HTTP/1.0 the close marks its end, so keep-alive is dropped below.
    if (bytes)
      res.content_length(stream->size());
    else if (version >= 11)
      res.chunked(true);
    res.body().stream = std::move(stream);
    res.keep_alive(keep_alive && (bytes || version >= 11));
    send(std::move(res));
  }

  beast::tcp_stream stream_;
  bool continued_ = false;  // 100 Continue sent for this request
  bool head_ = false;       // this request is a HEAD: the answer has no body
  beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes + 4096};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Server::State> server_;
  bool counted_;
};

}  // namespace

void Server::State::accept() {
  // Each connection gets a strand of its own, so its handlers are serialized while different
  // connections run in parallel.
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec,
                                                                            tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS): the
      // connection waits in the backlog; tried again after a pause, not at
      // once for ever on a spinning CPU.
      if (!self->accept_failing)
        std::cerr << "morvax_alpaca: cannot accept a connection: " << ec.message()
                  << " (trying again every 100 ms)" << std::endl;
      self->accept_failing = true;
      self->accept_pause.expires_after(std::chrono::milliseconds(100));
      self->accept_pause.async_wait([self](beast::error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    self->accept_failing = false;
    // fetch_add returns the count before this connection: with a limit of 32, an old value of 31
    // is served and one of 32 is refused. The refused one is taken out again at once, so it holds
    // no place.
    if (self->connections.fetch_add(1) < self->options.max_connections) {
      std::make_shared<Session>(std::move(socket), self, true)->start();
    } else {
      --self->connections;
      std::make_shared<Session>(std::move(socket), self, false)->refuse();
    }
    // The next accept starts only now, so the chain never has two handlers at once and
    // accept_failing needs no lock.
    self->accept();
  });
}

void Server::State::receive_discovery(udp::socket &socket) {
  struct Datagram {
    std::array<char, 256> data;
    udp::endpoint from;
  };
  // The buffer and the sender's address are written while the receive is pending, so the handler
  // holds them by shared_ptr. Each round allocates a new pair.
  auto d = std::make_shared<Datagram>();
  socket.async_receive_from(
      asio::buffer(d->data), d->from,
      [self = shared_from_this(), d, &socket](beast::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !socket.is_open()) return;
        static constexpr std::string_view request = "alpacadiscovery1";
        // A prefix test on the bytes received: a longer datagram that starts with the text is
        // answered too, a shorter one can't match. After a receive error there is no answer, but
        // the socket goes on listening.
        if (!ec && std::string_view(d->data.data(), n).substr(0, request.size()) == request) {
          const std::string reply =
              json{{"AlpacaPort", self->acceptor.local_endpoint().port()}}.dump();
          beast::error_code ignored;
          self->discovery.front()->send_to(asio::buffer(reply), d->from, 0, ignored);
        }
        self->receive_discovery(socket);
      });
}

// The acceptor and the discovery sockets go first, so no new work comes in while the cameras
// close, and stop() comes last because it lets run() return. A second caller waits in call_once
// until the first has finished.
void Server::State::shutdown() {
  std::call_once(stopping, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);  // a pending pause then finds it closed
    for (auto &socket : discovery) socket->close(ignored);
    signals.cancel(ignored);
    close_cameras(cameras);
    ioc.stop();
  });
}

#if defined(_WIN32)
namespace {
// Weak, so the console handler doesn't keep a destroyed server alive; lock() then gives null and
// there is nothing to stop.
std::weak_ptr<Server::State> console_server;
std::atomic<bool> console_done{false};

// Windows calls this on a thread of its own, so the shutdown is posted to the loop instead of
// being run here. The wait is at most 100 * 50 ms = 5 s and ends early once run() sets
// console_done.
BOOL WINAPI on_console_event(DWORD event) {
  if (auto s = console_server.lock()) {
    asio::post(s->ioc, [s] { s->shutdown(); });
    // Windows ends the process when this returns from a close event: wait
    // for the cameras to close first.
    for (int i = 0; i < 100 && !console_done; ++i) Sleep(50);
  }
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
         event == CTRL_SHUTDOWN_EVENT || event == CTRL_LOGOFF_EVENT;
}
}  // namespace
#endif

// Binds and listens at once, so port() and url() are usable before run(). A failure is rethrown
// with the address and port in its message.
Server::Server(const ServerOptions &options, std::vector<std::unique_ptr<CameraDevice>> &cameras)
    : state_(std::make_shared<State>(options, cameras)) {
  State &s = *state_;
  asio::ip::address address;
  try {
    address = asio::ip::make_address(options.bind);
    const tcp::endpoint endpoint(address, options.port);
    s.acceptor.open(endpoint.protocol());
#if !defined(_WIN32)
    // A restart binds at once; on Windows the same option would let another
    // program take the port from under the server.
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error &e) {
    throw std::runtime_error("cannot listen on " + options.bind + " port " +
                             std::to_string(options.port) + ": " + e.code().message());
  }
  if (options.discovery_port >= 0) {
    // Discovery listens where HTTP does: on 127.0.0.1 it hears the probes
    // of this machine only (sent to 127.0.0.1, or broadcast on loopback),
    // and only --bind 0.0.0.0 (every interface) hears the broadcasts of the
    // network.  No SO_REUSEADDR: a second server on the port would take
    // the unicast probes from the first, so it is refused, and says so.
    const auto port = std::uint16_t(options.discovery_port);
    // Opens, binds and keeps one socket. It is added after bind() has succeeded, so a failed
    // attempt leaves the list unchanged; the callers decide whether the error is fatal.
    auto listen = [&](const asio::ip::address &at) {
      const udp::endpoint endpoint(at, port);
      auto socket = std::make_unique<udp::socket>(s.ioc);
      socket->open(endpoint.protocol());
      socket->bind(endpoint);
      s.discovery.push_back(std::move(socket));
    };
    try {
      listen(address);
    } catch (const boost::system::system_error &e) {
      throw std::runtime_error(
          "cannot listen for discovery on " + options.bind + " UDP port " +
          std::to_string(options.discovery_port) + ": " + e.code().message() +
          (e.code() == asio::error::address_in_use
               ? " (another Alpaca server? give it --discovery-port N or --no-discovery)"
               : ""));
    }
    if (address.is_v6() && address.is_unspecified()) {
      // IPv6 discovery is a multicast: joined on every interface that
      // takes it (loopback delivers none, so ::1 answers unicast alone).
      const auto group = asio::ip::make_address_v6("ff12::a1:9aca");
      beast::error_code ignored;
#if defined(_WIN32)
      // The first socket is the one just bound to the unspecified address. Join errors are ignored
      // so that an interface without multicast doesn't stop the server.
      s.discovery.front()->set_option(asio::ip::multicast::join_group(group, 0), ignored);
#else
      if (struct if_nameindex *interfaces = if_nameindex()) {
        for (const struct if_nameindex *i = interfaces; i->if_index != 0; ++i)
          s.discovery.front()->set_option(asio::ip::multicast::join_group(group, i->if_index),
                                          ignored);
        if_freenameindex(interfaces);
      }
#endif
    }
#if !defined(_WIN32)
    if (address.is_v4() && address.is_loopback()) {
      // Loopback's broadcast address, which Linux lets a socket bind (on
      // Windows, which has no broadcast on loopback, unicast alone is
      // answered).
      try {
        listen(asio::ip::make_address_v4("127.255.255.255"));
      } catch (const boost::system::system_error &e) {
        // Only a port already in use is fatal here. On any other error the first socket still
        // answers unicast probes.
        if (e.code() == asio::error::address_in_use)
          throw std::runtime_error("cannot listen for discovery broadcasts on loopback UDP port " +
                                   std::to_string(options.discovery_port) + ": " +
                                   e.code().message() + " (another Alpaca server?)");
      }
    }
#endif
  }
  // Every signal that would end the process (the terminal or ssh session
  // closing, Ctrl-\, a timer, ...): the same ordered end as SIGTERM, not
  // the camera left exposing with its cooler on.
  for (int signal : morvax::client::ending_signal_numbers()) s.signals.add(signal);
}

Server::~Server() = default;

// Asks the socket and not the options, so with port 0 it gives the port the system chose. It
// throws once shutdown() has closed the acceptor.
std::uint16_t Server::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string Server::url() const {
  const auto e = state_->acceptor.local_endpoint();
  const std::string host =
      e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
  return "http://" + host + ":" + std::to_string(e.port()) + "/";
}

void Server::run() {
  State &s = *state_;
  // One wait is enough, since the first signal starts the shutdown. A cancelled wait arrives with
  // an error and does nothing.
  s.signals.async_wait([self = state_](beast::error_code ec, int) {
    if (!ec) self->shutdown();
  });
#if defined(_WIN32)
  console_server = state_;
  SetConsoleCtrlHandler(on_console_event, TRUE);
#endif
  // Accepting and receiving are started before the threads, because a loop with no pending work
  // would return at once.
  s.accept();
  for (auto &socket : s.discovery) s.receive_discovery(*socket);
  std::vector<std::thread> threads;
  // The calling thread is one of the workers, so 4 threads means 3 extra ones; 0 and 1 both leave
  // the caller alone.
  for (unsigned i = 1; i < std::max(1u, s.options.threads); ++i)
    threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  // All workers must be out of the loop before the cameras are closed below, so that no handler is
  // still using one.
  for (auto &t : threads) t.join();
  // A stop from outside the handlers (stop(), or the loop ending) closes
  // the cameras too.
  close_cameras(s.cameras);
#if defined(_WIN32)
  console_done = true;
#endif
}

void Server::stop() {
  // Only posts the shutdown, so it can be called from any thread and returns before the server has
  // stopped. Called before run(), it is carried out once the loop runs.
  asio::post(state_->ioc, [s = state_] { s->shutdown(); });
}

}  // namespace morvax_alpaca
