#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/panic_hook.hpp"
#include "lib/glibc/free_memory.hpp"
#include "lib/glibc/sigpipe_held.hpp"
#include "lib/glibc/tcp_progress.hpp"
#include "lib/openssl/socket_writes.hpp"
#include "lib/openssl/tls.hpp"

namespace mavelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// asio's stream rather than beast::ssl_stream: with the latter, clang finds two equal teardown
// overloads for a WebSocket over TLS and refuses the call.
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

Response json_response(unsigned version, Status status, std::string body) {
    Response res{status, version};
    res.set(beast_http::field::content_type, "application/json");
    res.set(beast_http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

Response error_response(unsigned version, Status status, std::string_view text) {
    return json_response(version, status, dump(json(std::string(text))));
}

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Caches and renderers reckon an answer's age from its Date (RFC 9110, 6.6.1), which an
// origin server with a clock must send. Spelt out here, as the names of days and months
// must not follow the locale.
std::string imf_fixdate(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    text = trim_blanks(text);
    // The words of the text, split at blanks (and the "-" of the obsolete RFC 850 form).
    std::vector<std::string_view> words;
    const auto comma = text.find(',');
    std::string_view rest = comma == std::string_view::npos ? text : text.substr(comma + 1);
    const bool rfc850 = comma != std::string_view::npos && rest.find('-') != std::string_view::npos;
    for (std::size_t i = 0; i < rest.size();) {
        const auto is_sep = [&](char c) { return c == ' ' || (rfc850 && c == '-'); };
        while (i < rest.size() && is_sep(rest[i])) ++i;
        const auto from = i;
        while (i < rest.size() && !is_sep(rest[i])) ++i;
        if (i > from) words.push_back(rest.substr(from, i - from));
    }
    auto month_of = [](std::string_view m) -> int {
        for (int i = 0; i < 12; ++i)
            if (m == kMonths[i]) return i;
        return -1;
    };
    auto number = [](std::string_view d, std::size_t min_digits, std::size_t max_digits) -> int {
        if (d.size() < min_digits || d.size() > max_digits) return -1;
        const auto v = ascii_decimal(d);
        return v ? static_cast<int>(*v) : -1;
    };
    static constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
    auto is_weekday = [](std::string_view w, bool long_name) {
        for (int i = 0; i < 7; ++i)
            if (w == (long_name ? kLongDays[i] : kDays[i])) return true;
        return false;
    };
    std::string_view day, month, year, clock;
    if (comma == std::string_view::npos) {
        // asctime: "Sun Nov  6 08:49:37 1994", the weekday among the words.
        if (words.size() != 5 || !is_weekday(words[0], false)) return std::nullopt;
        month = words[1], day = words[2], clock = words[3], year = words[4];
    } else {
        if (!is_weekday(text.substr(0, comma), rfc850)) return std::nullopt;
        // "06 Nov 1994 08:49:37 GMT", or RFC 850's "06-Nov-94 08:49:37 GMT".
        if (words.size() != 5 || words[4] != "GMT") return std::nullopt;
        day = words[0], month = words[1], year = words[2], clock = words[3];
    }
    std::tm tm{};
    tm.tm_mday = number(day, 1, 2);
    tm.tm_mon = month_of(month);
    int y = number(year, rfc850 ? 2 : 4, rfc850 ? 2 : 4);
    // A two-digit year is taken as the one of the nearest century that is not more than
    // 50 years ahead; read in this century, from 70 on that is the last one.
    if (rfc850 && y >= 0) y += y >= 70 ? 1900 : 2000;
    if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
    tm.tm_hour = number(clock.substr(0, 2), 2, 2);
    tm.tm_min = number(clock.substr(3, 2), 2, 2);
    tm.tm_sec = number(clock.substr(6, 2), 2, 2);
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || y < 1900 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
        tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = y - 1900;
    const std::time_t t = timegm(&tm);
    // The clock's time points end in 2262: a later date (a year 9999 sent to mean "never")
    // is no date this server compares with.
    constexpr std::time_t kLast = 7'258'118'400;  // 2200-01-01
    if (t == static_cast<std::time_t>(-1) || t >= kLast) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

bool cached_copy_is_current(const Request& request, std::string_view etag,
                            std::optional<std::chrono::system_clock::time_point> last_modified) {
    if (request.method() != beast_http::verb::get && request.method() != beast_http::verb::head) return false;
    auto value_of = [&](beast_http::field f) -> std::optional<std::string_view> {
        const auto it = request.find(f);
        if (it == request.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    if (const auto none_match = value_of(beast_http::field::if_none_match)) {
        // Its tags stand for copies the client holds; any one of them being the answer's
        // will do, a weak one as well (RFC 9110, 13.1.2).
        if (etag.empty()) return false;
        auto opaque = [](std::string_view tag) {
            if (tag.starts_with("W/")) tag.remove_prefix(2);
            return tag;
        };
        std::string_view list = *none_match;
        for (std::size_t from = 0; from <= list.size();) {
            auto to = list.find(',', from);
            if (to == std::string_view::npos) to = list.size();
            const auto tag = trim_blanks(list.substr(from, to - from));
            if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
            from = to + 1;
        }
        // If-Modified-Since is not asked once If-None-Match has answered.
        return false;
    }
    const auto since_text = value_of(beast_http::field::if_modified_since);
    if (!since_text || !last_modified) return false;
    const auto since = parse_http_date(*since_text);
    if (!since) return false;
    return std::chrono::floor<std::chrono::seconds>(*last_modified) <= *since;
}

Response not_modified(const Response& head) {
    Response res{Status::not_modified, head.version()};
    for (const auto f : {beast_http::field::etag, beast_http::field::last_modified, beast_http::field::cache_control,
                         beast_http::field::vary, beast_http::field::expires, beast_http::field::content_location})
        if (const auto it = head.find(f); it != head.end()) res.set(f, it->value());
    return res;
}


bool BodyBudget::take(std::size_t bytes) noexcept {
    auto left = left_.load();
    do {
        if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes));
    return true;
}

namespace {

// Something the server can close at its stop.
struct Closable {
    virtual ~Closable() = default;
    virtual void shutdown() noexcept = 0;
};

template <class Message>
void stamp_date(Message& res) {
    if (res.find(beast_http::field::date) == res.end())
        res.set(beast_http::field::date, imf_fixdate(std::chrono::system_clock::now()));
}

// A target in absolute form ("http://host:port/path?query") must be accepted (RFC 9112,
// 3.2.2): the request is served as its path and query, and its authority stands in for the
// Host field, so every handler and every check of the host sees one form.
void to_origin_form(Request& head) {
    const std::string_view target(head.target().data(), head.target().size());
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"})
        if (target.size() > scheme.size() && equal_ignoring_ascii_case(target.substr(0, scheme.size()), scheme))
            rest = target.substr(scheme.size());
    if (rest.empty()) return;
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string path(rest.substr(end));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    const std::string host(authority);
    head.set(beast_http::field::host, host);
    head.target(path);
}

}  // namespace

// The connections open now, in all and by peer address, and those that may be closed to
// make room, oldest first: the ones that wait for their peer without having proved
// anything, and the ones kept alive between requests whatever their callers proved.
struct ConnectionPlaces::State {
    struct Waiting {
        void* slot;
        std::weak_ptr<Closable> connection;
    };
    struct Peer {
        std::size_t open = 0;
        std::size_t leaving = 0;  // closed to make room, not yet gone
    };
    State(std::size_t total, std::size_t per_peer) : max_total(total), max_per_peer(per_peer) {}

    const std::size_t max_total, max_per_peer;
    mutable std::mutex mutex;
    std::size_t total = 0;
    std::size_t leaving = 0;  // closed to make room, not yet gone
    std::map<asio::ip::address, Peer> by_peer;
    std::uint64_t next_wait = 0;
    std::map<std::uint64_t, Waiting> waiting;

    std::size_t open() const {
        std::lock_guard lock(mutex);
        return total;
    }
    // The longest-waiting unproven connection or, given `idle_of`, the connection of that
    // peer that has been idle longest between requests, taken off the list and counted as
    // leaving; the caller closes it after letting go of the mutex.
    std::shared_ptr<Closable> pick_oldest_waiting(const asio::ip::address* idle_of = nullptr);
    // Closes the longest-waiting connection, if any; any thread.
    void close_oldest_waiting() {
        std::shared_ptr<Closable> victim;
        {
            std::lock_guard lock(mutex);
            victim = pick_oldest_waiting();
        }
        if (victim) victim->shutdown();
    }
};

ConnectionPlaces::ConnectionPlaces(std::size_t max_total, std::size_t max_per_peer)
    : state_(std::make_shared<State>(max_total, max_per_peer)) {}
std::size_t ConnectionPlaces::open() const { return state_->open(); }
std::size_t ConnectionPlaces::max_total() const noexcept { return state_->max_total; }

namespace {

using Places = ConnectionPlaces::State;

// What a burst of connections allocated (TLS record buffers, body buffers: some 150 KiB a
// stream) is freed into the arenas of the threads that served it, and glibc keeps freed
// memory of its per-thread arenas resident, fragmented a little differently after each
// burst: a server streaming to many peers now and then would hold the high-water mark of
// every burst and creep with each. Handed back once the server has no connection left.
void release_freed_memory() noexcept { glibc::return_free_memory(); }

// Holds one place until the connection (or the WebSocket session that took it over) ends.
class Slot {
public:
    // None when the caps leave no place for another connection of `peer`, even after
    // closing the longest-waiting unproven one or, for a peer at its share, its own
    // connection idle longest between requests.
    static std::shared_ptr<Slot> take(const std::shared_ptr<Places>& places, const asio::ip::address& peer,
                                      std::shared_ptr<std::atomic<std::size_t>> of_server) {
        std::shared_ptr<Closable> victim;
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(places->mutex);
            auto& of_peer = places->by_peer[peer];
            // A peer at its share gives up one of its own idle connections, which leaves room
            // in all as well: a browser or an app keeps several open between its requests, and
            // its new one is what it waits for. Others' connections are never its to take.
            const bool peer_full = places->max_per_peer && of_peer.open - of_peer.leaving >= places->max_per_peer;
            const bool full = places->max_total && places->total - places->leaving >= places->max_total;
            if ((peer_full || full) && !(victim = places->pick_oldest_waiting(peer_full ? &peer : nullptr))) {
                if (of_peer.open == 0) places->by_peer.erase(peer);
                return nullptr;
            }
            ++places->total;
            ++of_peer.open;
            slot = std::shared_ptr<Slot>(new Slot(places, peer, std::move(of_server)));
        }
        if (victim) victim->shutdown();
        return slot;
    }
    ~Slot() {
        // Before the place is given back: whoever sees the server empty sees its memory back.
        if (of_server_->fetch_sub(1) == 1) release_freed_memory();
        std::lock_guard lock(places_->mutex);
        if (wait_) places_->waiting.erase(*wait_);
        --places_->total;
        if (leaving_) --places_->leaving;
        if (auto it = places_->by_peer.find(peer_); it != places_->by_peer.end()) {
            if (leaving_) --it->second.leaving;
            if (--it->second.open == 0) places_->by_peer.erase(it);
        }
    }
    // The connection waits for its peer: with nothing proved, the first to go when room is
    // needed; `idle` between requests, also its peer's to give up for a new one of its own,
    // whatever was proved. It keeps its turn (the time it began waiting) until it is served
    // or proven, and a proven one's turn lasts while it is idle.
    void waiting(std::weak_ptr<Closable> connection, bool idle) {
        std::lock_guard lock(places_->mutex);
        if (leaving_) return;
        idle_ = idle;
        if (proven_ && !idle) return leave_line();
        if (wait_) return;
        wait_ = places_->next_wait++;
        places_->waiting.emplace(*wait_, Places::Waiting{this, std::move(connection)});
    }
    void busy() {
        std::lock_guard lock(places_->mutex);
        leave_line();
    }
    // The connection goes on as `successor`, in its turn among the waiting ones. False when
    // it was already picked to make room (it is closing).
    bool hand_over(std::weak_ptr<Closable> successor) {
        std::lock_guard lock(places_->mutex);
        if (leaving_) return false;
        if (wait_) places_->waiting.at(*wait_).connection = std::move(successor);
        return true;
    }
    // Any thread: the caller proved its credentials, and the connection is never closed to
    // make room again.
    void prove() {
        std::lock_guard lock(places_->mutex);
        proven_ = true;
        leave_line();
    }

private:
    friend struct ConnectionPlaces::State;
    Slot(std::shared_ptr<Places> places, asio::ip::address peer, std::shared_ptr<std::atomic<std::size_t>> of_server)
        : places_(std::move(places)), peer_(peer), of_server_(std::move(of_server)) {
        of_server_->fetch_add(1);
    }
    // Under the places' mutex.
    void leave_line() {
        if (wait_) places_->waiting.erase(*wait_);
        wait_.reset();
        idle_ = false;
    }

    std::shared_ptr<Places> places_;
    asio::ip::address peer_;
    std::shared_ptr<std::atomic<std::size_t>> of_server_;  // this server's connections
    // Under the places' mutex.
    std::optional<std::uint64_t> wait_;
    bool leaving_ = false;
    bool proven_ = false;
    bool idle_ = false;
};

}  // namespace

std::shared_ptr<Closable> ConnectionPlaces::State::pick_oldest_waiting(const asio::ip::address* idle_of) {
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto* slot = static_cast<Slot*>(it->second.slot);
        // A proven connection is in the line only while idle, and only its own peer may
        // close it then.
        if (idle_of ? !slot->idle_ || slot->peer_ != *idle_of : slot->proven_) {
            ++it;
            continue;
        }
        auto node = waiting.extract(it++);
        slot->wait_.reset();
        slot->idle_ = false;
        auto connection = node.mapped().connection.lock();
        if (!connection) continue;  // ending by itself
        slot->leaving_ = true;
        ++leaving;
        ++by_peer.at(slot->peer_).leaving;
        return connection;
    }
    return nullptr;
}

namespace {

// Bytes of a body taken from the budget until the answer to its request is written.
class Reservation {
public:
    Reservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    ~Reservation() { budget_->give(bytes_); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_;
};

// A request head may not exceed the parser's limit (8 KiB), and a connection reads
// through no more than this, so an idle or slow connection holds little memory.
constexpr std::size_t kReadBufferLimit = 16 * 1024;
// How long a Close we send waits for the peer's reply before the socket goes.
constexpr auto kCloseReplyWait = std::chrono::milliseconds(250);
// How long a client we send away may take to read what is still queued for it and our
// Close: one that has stopped reading would otherwise keep its connection, and what was
// queued for it, until its idle time runs out minutes later.
constexpr auto kCloseDeadline = std::chrono::seconds(1);
// What a WebSocket client sends is read only to be thrown away, yet the library would gather
// a message of up to 16 MiB before handing it over: a client may say something small (a
// hello); one that sends more is closed (1009) rather than held in memory.
constexpr std::size_t kIgnoredMessageMax = 64 * 1024;
// How long a peer sending a refused body has, in all, before the connection goes.
constexpr auto kRefusedBodyLinger = std::chrono::seconds(5);

// Closing with a peer's bytes unread resets the connection, and a reset can overtake the
// answer on its way, so the peer would see the connection break instead of the refusal.
// What it still sends is dropped until it stops, its time is up, or it has sent more than
// any body may bring. This happens on the bare socket, after the connection that answered
// is gone with its buffers and TLS session (some 40 KiB of them): a crowd of refused
// senders then holds a descriptor and a timer each. Evictable in the answering connection's
// turn.
class RefusedBodyDrain final : public Closable, public std::enable_shared_from_this<RefusedBodyDrain> {
public:
    RefusedBodyDrain(tcp::socket socket, std::shared_ptr<Slot> slot, std::size_t left)
        : slot_(std::move(slot)), socket_(std::move(socket)), deadline_(socket_.get_executor()), left_(left) {}

    // On the socket's strand. A place already given away is closed at once.
    void start() {
        if (!slot_->hand_over(weak_from_this())) return end();
        deadline_.expires_after(kRefusedBodyLinger);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->end();
        });
        wait();
    }
    void shutdown() noexcept override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
    }

private:
    void wait() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->end();
            self->drop_what_came();
        });
    }
    void drop_what_came() {
        // TCP discards what MSG_TRUNC takes rather than copying it: the buffer is only the
        // most one call takes, and is never written.
        static char sink[64 * 1024];
        for (;;) {
            const auto n = ::recv(socket_.native_handle(), sink, std::min(sizeof sink, left_), MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait();
            if (n <= 0 || static_cast<std::size_t>(n) >= left_) return end();
            left_ -= static_cast<std::size_t>(n);
        }
    }
    void end() noexcept {
        beast::error_code ignored;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // First, so it goes last (see WsSession::slot_).
    std::shared_ptr<Slot> slot_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::size_t left_;
};

beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(TlsStream& s) { return s.next_layer(); }

// A body pulled from a BodySource through one fixed buffer.
struct PullBody {
    struct value_type {
        BodySource source;
    };
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const beast_http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (!buffer_) buffer_ = std::make_unique<char[]>(kSize);
            std::size_t n = 0;
            try {
                n = body_.source ? body_.source(std::span<char>(buffer_.get(), kSize)) : 0;
            } catch (...) {
                ec = beast::errc::make_error_code(beast::errc::io_error);
                return boost::none;
            }
            if (n == 0) return boost::none;
            return std::make_pair(const_buffers_type(buffer_.get(), n), true);
        }

    private:
        static constexpr std::size_t kSize = 64 * 1024;
        value_type& body_;
        std::unique_ptr<char[]> buffer_;
    };
};
using PullResponse = beast_http::response<PullBody>;

// What one connection hands the kernel before the other connections of its thread get
// their turn: a reader as fast as loopback would otherwise keep the thread to itself.
constexpr std::size_t kSendfileTurn = 1u << 20;

// A file slice on its way over TLS: read a piece at a time into one buffer and sent from
// there as records, straight to the socket. Reads of the file as large as the pull buffer's.
struct TlsFileSend {
    static constexpr std::size_t kPiece = 64 * 1024;
    TlsFileSend(std::shared_ptr<FileSlice> f, SSL* ssl, int fd)
        : file(std::move(f)), buffer(std::make_unique<char[]>(kPiece)), writes(ssl, fd) {}
    std::shared_ptr<FileSlice> file;
    std::unique_ptr<char[]> buffer;
    std::size_t begin = 0, end = 0;  // what of the buffer is still to be sent
    openssl::SocketWrites writes;
};

// The stream under a WebSocket session, as it is but for its end. Once a Close has gone
// both ways (or ours named the peer's fault) the library ends the connection only when the
// peer ends its side, waiting for it as long as an idle connection may stay (minutes): a
// client that keeps its socket open after that holds its place, one of the few its address
// gets, for nothing. The protocol lets the server drop it (RFC 6455, 7.1.1): the session is
// told when the teardown begins, and gives the peer a short grace.
template <class NextLayer>
class GracefulTeardown {
public:
    using executor_type = typename NextLayer::executor_type;

    explicit GracefulTeardown(NextLayer&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    // On the strand, as the teardown begins.
    std::function<void()> on_teardown;

    // Found by the library for this stream type.
    template <class Handler>
    friend void async_teardown(beast::role_type role, GracefulTeardown& s, Handler&& handler) {
        if (s.on_teardown) s.on_teardown();
        using websocket::async_teardown;
        async_teardown(role, s.next_, std::forward<Handler>(handler));
    }

private:
    NextLayer next_;
};

template <class NextLayer>
class WsSession final : public WebSocketClient,
                        public Closable,
                        public std::enable_shared_from_this<WsSession<NextLayer>> {
public:
    WsSession(NextLayer&& stream, std::size_t max_queued, std::shared_ptr<Slot> slot, int idle_seconds)
        : slot_(std::move(slot)), ws_(std::move(stream)), max_queued_(max_queued), idle_seconds_(idle_seconds),
          close_deadline_(ws_.get_executor()) {}

    void accept(Request&& req, std::function<void(std::shared_ptr<WebSocketClient>)> on_open,
                std::function<void()> on_close) {
        req_ = std::move(req);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(timeouts());
        ws_.read_message_max(kIgnoredMessageMax);
        // A client's Close is answered and the connection torn down only once what we are
        // writing has gone, which a client that stopped reading never takes: it has the grace
        // a client we send away has, from its Close on.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close && !closed_.load()) arm_close_deadline();
        });
        // Closing the socket ends a teardown under way, with an error the session takes as
        // its end. (Both run inside an operation of the session, which keeps it alive.)
        ws_.next_layer().on_teardown = [this] {
            if (!closed_.load()) arm_close_deadline();
        };
        ws_.async_accept(req_, [self = this->shared_from_this(), on_open = std::move(on_open),
                                on_close = std::move(on_close)](beast::error_code ec) mutable {
            if (ec) return self->end();
            self->on_close_ = std::move(on_close);
            if (on_open) on_open(self);
            self->do_read();
        });
    }

    bool send(std::shared_ptr<const std::string> msg) override {
        // The count is read off the strand: a message may slip past a full queue by one,
        // which is harmless; what matters is that a stalled client stops growing.
        if (closed_.load() || closing_.load() || queued_.load() >= max_queued_) return false;
        ++queued_;
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), msg = std::move(msg)] {
            if (self->closed_.load()) {
                --self->queued_;
                return;
            }
            self->queue_.push_back(msg);
            if (!self->writing_) self->do_write();
        });
        return true;
    }

    bool closed() const noexcept override { return closed_.load(); }

    void close(std::uint16_t code, std::string reason) override {
        if (closing_.exchange(true)) return;
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
            self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            if (code == 0) self->close_reason_ = websocket::close_reason();
            if (self->closed_.load()) return;
            self->arm_close_deadline();
            if (!self->writing_) self->do_close();
        });
    }

    void shutdown() noexcept override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->end();
        });
    }

private:
    // Unpinged, the library ends a connection that has sent nothing for the idle time, and
    // our clients send nothing: every open page and phone lost its events every few minutes.
    websocket::stream_base::timeout timeouts() const {
        auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
        t.idle_timeout = std::chrono::seconds(idle_seconds_);
        t.keep_alive_pings = true;
        return t;
    }
    // On the strand: whatever is still under way, the connection ends within kCloseDeadline.
    void arm_close_deadline() {
        close_deadline_.expires_after(kCloseDeadline);
        close_deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_.load()) return;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->end();
        });
    }
    void do_read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->end();
            self->buffer_.consume(n);
            self->do_read();
        });
    }
    void do_write() {
        if (queue_.empty() || closed_.load()) {
            writing_ = false;
            if (closing_.load() && !close_sent_) do_close();
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec || self->closed_.load()) {
                                self->writing_ = false;
                                return self->end();
                            }
                            self->queue_.pop_front();
                            --self->queued_;
                            self->do_write();
                        });
    }
    void do_close() {
        if (close_sent_ || closed_.load()) return;
        close_sent_ = true;
        writing_ = true;
        // The peer's answer to the Close is not awaited for long: a refused client must not
        // hold its place for the handshake time-out.
        auto waits = timeouts();
        waits.handshake_timeout = kCloseReplyWait;
        ws_.set_option(waits);
        ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->end();
        });
    }
    void end() {
        closed_ = true;
        close_deadline_.cancel();
        if (on_close_) std::exchange(on_close_, {})();
        if (writing_ && !queue_.empty()) {
            // The write in flight still reads the front message: it goes when that write ends.
            queued_ -= queue_.size() - 1;
            queue_.erase(std::next(queue_.begin()), queue_.end());
            return;
        }
        queued_ -= queue_.size();
        queue_.clear();
        writing_ = false;
    }

    // First, so it goes last: its end may hand the memory of the connection back (see
    // release_freed_memory), which must be freed by then.
    std::shared_ptr<Slot> slot_;
    websocket::stream<GracefulTeardown<NextLayer>> ws_;
    const std::size_t max_queued_;
    const int idle_seconds_;
    Request req_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::atomic<std::size_t> queued_{0};
    bool writing_ = false;
    bool close_sent_ = false;
    websocket::close_reason close_reason_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> closed_{false};
    std::function<void()> on_close_;
    asio::steady_timer close_deadline_;
};

}  // namespace

// ------------------------------------------------------------------ WebSocket group

struct WebSocketGroup::State {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::weak_ptr<WebSocketClient>> clients;

    void prune() {
        std::erase_if(clients, [](const auto& kv) {
            auto c = kv.second.lock();
            return !c || c->closed();
        });
    }
    std::shared_ptr<WebSocketClient> find(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second.lock();
    }
};

WebSocketGroup::WebSocketGroup() : state_(std::make_shared<State>()) {}

std::uint64_t WebSocketGroup::add(const std::shared_ptr<WebSocketClient>& client) {
    std::lock_guard lock(state_->mutex);
    state_->prune();
    const auto id = state_->next_id++;
    state_->clients.emplace(id, client);
    return id;
}

void WebSocketGroup::remove(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    state_->clients.erase(id);
}

std::size_t WebSocketGroup::broadcast(std::string text, const std::function<void(std::uint64_t)>& on_drop) noexcept {
    try {
        auto shared = std::make_shared<const std::string>(std::move(text));
        std::vector<std::pair<std::uint64_t, std::shared_ptr<WebSocketClient>>> live;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [id, w] : state_->clients)
                if (auto c = w.lock()) live.emplace_back(id, std::move(c));
        }
        std::size_t dropped = 0;
        for (auto& [id, c] : live) {
            if (c->closed() || c->send(shared)) continue;
            if (c->closed()) continue;  // went away meanwhile: not a drop
            ++dropped;
            if (on_drop) on_drop(id);
        }
        return dropped;
    } catch (...) {
        return 0;
    }
}

void WebSocketGroup::close(std::uint64_t id, std::uint16_t code, std::string reason) {
    if (auto c = state_->find(id)) c->close(code, std::move(reason));
}

void WebSocketGroup::close_all(std::uint16_t code, std::string reason) {
    std::vector<std::shared_ptr<WebSocketClient>> live;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, w] : state_->clients)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->close(code, reason);
}

std::size_t WebSocketGroup::size() {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [id, w] : state_->clients)
        if (auto c = w.lock(); c && !c->closed()) ++n;
    return n;
}

// ------------------------------------------------------------------ HTTP

struct Exchange::Connection {
    virtual ~Connection() = default;
    virtual void respond(Response&& res) = 0;
    virtual void respond_body(Response&& head, BodySource source, WriteDone done) = 0;
    virtual void respond_file(Response&& head, FileSlice slice, WriteDone done) = 0;
    virtual void upgrade(Request&& req, std::size_t max_queued,
                         std::function<void(std::shared_ptr<WebSocketClient>)> on_open,
                         std::function<void()> on_close) = 0;
    virtual void close() = 0;
    // Any thread (see Exchange::authenticated).
    virtual void prove() noexcept = 0;
    asio::ip::address peer;
    bool secure = false;
    std::atomic<bool> authenticated{false};
};

struct Server::Impl {
    Impl(ServerOptions o, Handler h)
        : options(std::move(o)), handler(std::move(h)), contexts(make_contexts(options.threads)), ioc(*contexts[0]) {
        if (options.tls) ssl.emplace(options.tls->new_reference());
        if (options.header_seconds <= 0) options.header_seconds = options.idle_seconds;
        if (options.body_seconds <= 0) options.body_seconds = options.idle_seconds;
        if (options.unauthenticated_idle_seconds <= 0) options.unauthenticated_idle_seconds = options.idle_seconds;
        if (!options.places)
            options.places =
                std::make_shared<ConnectionPlaces>(options.max_connections, options.max_connections_per_peer);
        places = options.places->state();
        // Each context's reactor is made with its first socket or timer, and with it its
        // wake-up descriptor: made here, where a failure is the constructor's, and never on
        // a server thread when the descriptors have run out.
        for (auto& context : contexts) asio::steady_timer warm(*context);
    }

    ServerOptions options;
    Handler handler;
    // One io_context per thread, each connection on one of them: a connection's completions
    // then run on the thread that started them, where one shared context would hand each
    // (every TLS record of a stream) to whichever idle thread it wakes.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    asio::io_context& ioc;  // the acceptor's
    std::atomic<std::size_t> next_context{0};
    std::optional<asio::ssl::context> ssl;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stopped{false};
    std::shared_ptr<Places> places;
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer accept_pause{ioc};
    std::chrono::milliseconds accept_backoff{0};
    std::mutex live_mutex;
    std::vector<std::weak_ptr<Closable>> live;

    void track(const std::shared_ptr<Closable>& c) {
        std::lock_guard lock(live_mutex);
        std::erase_if(live, [](const auto& w) { return w.expired(); });
        live.push_back(c);
    }
    void do_accept(std::weak_ptr<Impl> self);
    void pause_accept(boost::system::error_code ec, std::weak_ptr<Impl> self);

    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(int threads) {
        std::vector<std::unique_ptr<asio::io_context>> c;
        for (int i = 0; i < std::max(threads, 1); ++i) c.push_back(std::make_unique<asio::io_context>(1));
        return c;
    }
    asio::io_context& context_for_next_connection() noexcept {
        return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }
};

namespace {

template <class Stream>
class HttpConnection final : public Exchange::Connection,
                             public Closable,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
    HttpConnection(Stream&& s, Server::Impl& srv, std::weak_ptr<Server::Impl> owner, std::shared_ptr<Slot> slot)
        : slot_(std::move(slot)), stream_(std::move(s)), server_(srv), owner_(std::move(owner)),
          stall_(lowest(stream_).get_executor()) {}

    void run() {
        asio::dispatch(lowest(stream_).get_executor(), [self = this->shared_from_this()] {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                self->waiting();
                lowest(self->stream_).expires_after(std::chrono::seconds(self->server_.options.handshake_seconds));
                self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                    if (ec) return self->drop();
                    self->do_read();
                });
            } else {
                self->do_read();
            }
        });
    }

    void respond(Response&& res) override {
        const auto code = res.result_int();
        if (code / 100 == 1 || code == 204 || code == 304) {
            // These have no content, and the library would still write a length of 0: one a
            // 204 must not carry, and one a 304 would give as the length of the copy the client
            // holds. A 304 keeps a length its caller set, the full answer's.
            res.body().clear();
            if (code != 304) res.erase(beast_http::field::content_length);
        } else if (!res.body().empty() || res.find(beast_http::field::content_length) == res.end()) {
            // An answer to HEAD keeps the length of the body it leaves out.
            res.prepare_payload();
        }
        post_answer([res = std::move(res)](HttpConnection& c) mutable {
            c.write(std::make_shared<Response>(std::move(res)), {});
        });
    }

    void respond_body(Response&& head, BodySource source, WriteDone done) override {
        auto res = pull_response(std::move(head), std::move(source));
        post_answer([res, done = std::move(done)](HttpConnection& c) mutable { c.write(res, std::move(done)); });
    }

    void respond_file(Response&& head, FileSlice slice, WriteDone done) override {
        head.content_length(slice.length);
        if (head_request_) return respond_body(std::move(head), {}, std::move(done));
        auto res = std::make_shared<Response>(std::move(head));
        post_answer([res, slice = std::move(slice), done = std::move(done)](HttpConnection& c) mutable {
            // Each TLS record is a write of its own, and with Nagle off each would leave as a
            // segment of its own, mostly short of the segment size (a quarter of one on
            // loopback), each a wake-up and an acknowledgement at the peer. Corked, the kernel
            // sends full segments, and uncorking at the end sends the rest at once.
            if constexpr (std::is_same_v<Stream, TlsStream>) c.cork(true);
            c.write_file(res, std::make_shared<FileSlice>(std::move(slice)), std::move(done));
        });
    }

    void upgrade(Request&& req, std::size_t max_queued, std::function<void(std::shared_ptr<WebSocketClient>)> on_open,
                 std::function<void()> on_close) override {
        // The library takes any key, an empty one too, and answers it 101: the protocol asks
        // for 400 to a key that is not 16 bytes in Base64 (RFC 6455, 4.2.1 and 4.2.2).
        const auto key = req[beast_http::field::sec_websocket_key];
        const auto bytes = base64_decode(std::string_view(key.data(), key.size()));
        if (!bytes || bytes->size() != 16) {
            auto res = error_response(req.version(), Status::bad_request, "invalid Sec-WebSocket-Key");
            res.keep_alive(false);
            return respond(std::move(res));
        }
        if (answered_.exchange(true)) return;
        asio::post(lowest(stream_).get_executor(), [self = this->shared_from_this(), req = std::move(req), max_queued,
                                                    on_open = std::move(on_open), on_close = std::move(on_close)]() mutable {
            lowest(self->stream_).expires_never();
            self->reservation_.reset();
            auto ws = std::make_shared<WsSession<Stream>>(std::move(self->stream_), max_queued, self->slot_,
                                                         self->server_.options.websocket_idle_seconds);
            self->server_.track(ws);
            ws->accept(std::move(req), std::move(on_open), std::move(on_close));
        });
    }

    void close() override {
        if (answered_.exchange(true)) return;
        shutdown();
    }

    void shutdown() noexcept override {
        asio::post(lowest(stream_).get_executor(), [self = this->shared_from_this()] { self->drop(); });
    }

    void prove() noexcept override {
        authenticated = true;
        try {
            slot_->prove();
        } catch (...) {
            // A mutex that cannot be locked leaves the connection evictable, nothing worse.
        }
    }

private:
    // `head`'s status and headers over `source`: none for an answer to HEAD, and without a
    // Content-Length chunked for HTTP/1.1 peers or ended with the connection for HTTP/1.0 ones.
    std::shared_ptr<PullResponse> pull_response(Response&& head, BodySource source) const {
        auto res = std::make_shared<PullResponse>(head.result(), head.version());
        for (const auto& f : head.base()) res->set(f.name_string(), f.value());
        if (head_request_) {
            res->body().source = {};
        } else {
            res->body().source = std::move(source);
            if (res->find(beast_http::field::content_length) == res->end()) {
                if (res->version() >= 11)
                    res->chunked(true);
                else
                    res->keep_alive(false);
            }
        }
        return res;
    }

    template <class F>
    void post_answer(F&& f) {
        if (answered_.exchange(true)) return;
        asio::post(lowest(stream_).get_executor(),
                   [self = this->shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
    }

    void do_read() {
        reservation_.reset();
        too_large_.reset();
        parser_.emplace();
        // The declared length is judged with the head, against the limit the head earns.
        parser_->body_limit(boost::none);
        if (first_ || buffer_.size() > 0) {
            first_ = false;
            return read_head();
        }
        // A kept-alive connection may wait idle for its next request, briefly while its
        // caller has proved nothing; once that request begins, its head has no longer than
        // the first one's.
        waiting(true);
        lowest(stream_).expires_after(std::chrono::seconds(authenticated ? server_.options.idle_seconds
                                                                         : server_.options.unauthenticated_idle_seconds));
        stream_.async_read_some(buffer_.prepare(buffer_.max_size() - buffer_.size()),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    // A peer that ended its side after its last answer (a
                                    // half-close) is told the stream ends whole as well.
                                    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                                        self->close_notify();
                                    if (ec) return self->drop();
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        waiting();
        lowest(stream_).expires_after(std::chrono::seconds(server_.options.header_seconds));
        beast_http::async_read_header(stream_, buffer_, *parser_,
                                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                          self->on_head(ec);
                                      });
    }

    void read_body() {
        beast_http::async_read(stream_, buffer_, *parser_,
                               [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                   self->on_read(ec);
                               });
    }

    // Until its caller proved credentials the connection stays where it was in the line of
    // the evictable ones while its head is judged and its body comes, however slowly: a head
    // without its body holds a place no less than an idle connection does.
    void on_head(beast::error_code ec) {
        if (ec) return unreadable(ec);
        to_origin_form(parser_->get());
        // A transfer coding that does not end in chunked leaves the body's end unknown, and
        // the parser would take the body for the next request (RFC 9112, 6.3): such a head
        // ends the connection as a malformed one does.
        if (!parser_->chunked() && parser_->get().find(beast_http::field::transfer_encoding) != parser_->get().end())
            return unreadable(beast_http::error::bad_transfer_encoding);
        // The check and the body have their own time from here.
        lowest(stream_).expires_after(std::chrono::seconds(server_.options.body_seconds));
        if (!server_.options.head_check) return on_verdict(HeadVerdict::read(server_.options.body_limit));
        auto decided = std::make_shared<std::atomic<bool>>(false);
        HeadDecision decide = [self = this->shared_from_this(), decided](HeadVerdict verdict) {
            if (decided->exchange(true)) return;
            asio::post(lowest(self->stream_).get_executor(),
                       [self, verdict = std::move(verdict)]() mutable { self->on_verdict(std::move(verdict)); });
        };
        try {
            server_.options.head_check(parser_->get(), peer, secure, decide);
        } catch (const std::exception& e) {
            report_panic(fmt::format("{}: {}", server_.options.thread_name, e.what()));
            decide(HeadVerdict::refuse(
                error_response(parser_->get().version(), Status::internal_server_error, "Internal error")));
        }
    }

    Response too_large(std::optional<Response> answer) const {
        if (answer) return std::move(*answer);
        return error_response(parser_->get().version(), Status::payload_too_large, "request body too large");
    }

    void on_verdict(HeadVerdict verdict) {
        std::optional<Response> refusal = std::move(verdict.answer);
        if (!refusal && verdict.caller == Caller::proven) prove();
        if (!refusal) {
            const auto limit = std::min(verdict.body_limit, server_.options.body_limit);
            const auto declared = parser_->content_length();
            // A chunked body is counted at its limit: its length is known only at its end.
            const std::size_t body = declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit))
                                     : parser_->chunked() ? limit : 0;
            // Only a proven caller's body is counted: the budget is there for the large bodies
            // that only proven callers may send, and strangers must not use it up. An unproven
            // body is bounded by its route's small limit and by its evictable place.
            const std::size_t need = verdict.caller == Caller::proven && server_.options.body_budget ? body : 0;
            if (declared && *declared > limit) {
                refusal = too_large(std::move(verdict.too_large));
            } else if (need > 0 && !server_.options.body_budget->take(need)) {
                refusal = error_response(parser_->get().version(), Status::service_unavailable, "server busy");
                refusal->set(beast_http::field::retry_after, "1");
            } else {
                if (need > 0) reservation_ = std::make_unique<Reservation>(server_.options.body_budget, need);
                too_large_ = std::move(verdict.too_large);
                parser_->body_limit(limit);
                if (body > 0 && expects_continue()) return send_continue();
                return read_body();
            }
        }
        refuse(std::move(*refusal));
    }

    // A client that asked to be told before it sends its body (RFC 9110, 10.1.1) hears so
    // only once the head was accepted; one refused hears the refusal and sends nothing.
    bool expects_continue() const {
        const auto& head = parser_->get();
        if (head.version() < 11) return false;
        const auto it = head.find(beast_http::field::expect);
        return it != head.end() &&
               equal_ignoring_ascii_case(std::string_view(it->value().data(), it->value().size()), "100-continue");
    }

    void send_continue() {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->drop();
                              self->read_body();
                          });
    }

    // A request that breaks the syntax is answered (RFC 9112: 400 and the connection closed;
    // 414 and 431 name the limit it broke) rather than cut off unanswered. A peer that hung
    // up or ran out of time hears nothing.
    void unreadable(beast::error_code ec) {
        if (ec.category() != beast_http::make_error_code(beast_http::error::bad_method).category() ||
            ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message)
            return drop();
        auto status = Status::bad_request;
        if (!parser_->is_header_done() &&
            (ec == beast_http::error::header_limit || ec == beast_http::error::buffer_overflow)) {
            // A request line still without its end is the target that is too long. The parser
            // takes the request line and each whole field line off the buffer as it reads them,
            // so a line it has taken shows in the request it is building, not in the buffer.
            const auto* data = static_cast<const char*>(buffer_.data().data());
            const bool line_ended = !parser_->get().target().empty() ||
                                    std::find(data, data + buffer_.size(), '\n') != data + buffer_.size();
            status = line_ended ? Status::request_header_fields_too_large : Status::uri_too_long;
        }
        buffer_.consume(buffer_.size());
        const auto reason = beast_http::obsolete_reason(status);
        // Whatever else the peer sends is not read as a request: it is read away.
        refuse(error_response(11, status, std::string_view(reason.data(), reason.size())), true);
    }

    // The unread body would be taken for the next request: this answer ends the connection.
    void refuse(Response answer, bool more_may_come = false) {
        lowest(stream_).expires_never();
        keep_alive_ = false;
        // A peer that sends its body without waiting is still sending it.
        linger_ = more_may_come || !parser_->is_done();
        head_request_ = parser_->get().method() == beast_http::verb::head;
        answered_ = false;
        answer.keep_alive(false);
        respond(std::move(answer));
    }

    void on_read(beast::error_code ec) {
        if (ec == beast_http::error::body_limit) return refuse(too_large(std::move(too_large_)));
        if (ec) return unreadable(ec);
        // Being served, the connection is no longer one that waits.
        slot_->busy();
        // The handler's answer may take as long as the peer needs to read it.
        lowest(stream_).expires_never();
        Request req = parser_->release();
        keep_alive_ = req.keep_alive();
        head_request_ = req.method() == beast_http::verb::head;
        answered_ = false;
        const unsigned version = req.version();
        auto alive = owner_.lock();
        if (!alive) return;
        try {
            server_.handler(std::move(req), Exchange(this->shared_from_this(), std::move(alive)));
        } catch (const std::exception& e) {
            report_panic(fmt::format("{}: {}", server_.options.thread_name, e.what()));
            answered_ = false;
            respond(error_response(version, Status::internal_server_error, "Internal error"));
        }
    }

    template <class Message>
    void write(std::shared_ptr<Message> res, WriteDone done) {
        // An answer whose peer does not take it waits on that peer as an idle connection does.
        waiting();
        watch_stall();
        res->keep_alive(keep_alive_ && res->keep_alive());
        stamp_date(*res);
        if (head_request_) {
            // Headers only, whatever body the answer holds: the serializer would send it, and
            // the peer would read it as the start of the next answer.
            auto sr = std::make_shared<beast_http::response_serializer<typename Message::body_type>>(*res);
            beast_http::async_write_header(stream_, *sr, [self = this->shared_from_this(), res, sr,
                                                          done = std::move(done)](beast::error_code ec, std::size_t) {
                self->after_write(ec, res->keep_alive(), done);
            });
            return;
        }
        beast_http::async_write(stream_, *res,
                                [self = this->shared_from_this(), res, done = std::move(done)](beast::error_code ec,
                                                                                               std::size_t) {
                                    self->after_write(ec, res->keep_alive(), done);
                                });
    }

    // The head through the serializer, then the slice: by sendfile on a plain socket, as
    // records written straight to the socket over TLS.
    void write_file(std::shared_ptr<Response> res, std::shared_ptr<FileSlice> file, WriteDone done) {
        waiting();
        watch_stall();
        res->keep_alive(keep_alive_ && res->keep_alive());
        stamp_date(*res);
        auto sr = std::make_shared<beast_http::response_serializer<beast_http::string_body>>(*res);
        beast_http::async_write_header(
            stream_, *sr,
            [self = this->shared_from_this(), res, sr, file, done = std::move(done)](beast::error_code ec,
                                                                                     std::size_t) mutable {
                if (ec) return self->after_write(ec, false, done);
                beast::error_code ignored;
                lowest(self->stream_).socket().native_non_blocking(true, ignored);
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    // The head went through the stream, which has sent all of it: its records
                    // and the body's keep their order.
                    try {
                        self->tls_send_ = std::make_unique<TlsFileSend>(std::move(file), self->stream_.native_handle(),
                                                                        lowest(self->stream_).socket().native_handle());
                    } catch (const std::exception&) {
                        const auto ec = beast::errc::make_error_code(beast::errc::not_enough_memory);
                        return self->after_write(ec, false, done);
                    }
                    self->send_records(res->keep_alive(), std::move(done));
                } else {
                    self->send_file(std::move(file), res->keep_alive(), std::move(done));
                }
            });
    }

    // The rest of the slice as TLS records, on the connection's strand, a turn at a time as
    // send_file does. The session's memory pair and the stream's loop are passed by: each
    // record goes from the session's buffer to the socket.
    void send_records(bool keep_alive, WriteDone done) {
        auto& socket = lowest(stream_).socket();
        auto& s = *tls_send_;
        // Closed meanwhile (to make room, or at the stop): the descriptor may be another's now.
        if (!socket.is_open())
            return end_records(beast::errc::make_error_code(beast::errc::operation_canceled), false, done);
        std::size_t turn = 0;
        try {
            for (;;) {
                if (s.begin == s.end) {
                    if (s.file->length == 0) break;
                    if (turn >= kSendfileTurn) {
                        asio::post(socket.get_executor(), [self = this->shared_from_this(), keep_alive,
                                                           done = std::move(done)]() mutable {
                            self->send_records(keep_alive, std::move(done));
                        });
                        return;
                    }
                    const auto want =
                        static_cast<std::size_t>(std::min<std::uint64_t>(s.file->length, TlsFileSend::kPiece));
                    ssize_t n;
                    do {
                        n = ::pread(s.file->fd, s.buffer.get(), want, static_cast<off_t>(s.file->offset));
                    } while (n < 0 && errno == EINTR);
                    // The peer was promised the whole length: a file that shrank leaves it short.
                    if (n <= 0)
                        return end_records(n == 0 ? beast::errc::make_error_code(beast::errc::io_error)
                                                  : beast::error_code(errno, boost::system::system_category()),
                                           false, done);
                    s.begin = 0;
                    s.end = static_cast<std::size_t>(n);
                    s.file->offset += static_cast<std::uint64_t>(n);
                    s.file->length -= static_cast<std::uint64_t>(n);
                }
                const auto sent =
                    s.writes.write(std::span<const char>(s.buffer.get() + s.begin, s.end - s.begin));
                if (sent == 0) {
                    socket.async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), keep_alive,
                                                                done = std::move(done)](beast::error_code ec) mutable {
                        if (ec) return self->end_records(ec, false, done);
                        self->send_records(keep_alive, std::move(done));
                    });
                    return;
                }
                s.begin += sent;
                turn += sent;
            }
        } catch (const std::exception&) {
            return end_records(beast::errc::make_error_code(beast::errc::io_error), false, done);
        }
        end_records({}, keep_alive, done);
    }

    // The session writes through its stream again before anything else happens on it.
    void end_records(beast::error_code ec, bool keep_alive, const WriteDone& done) {
        tls_send_.reset();
        after_write(ec, keep_alive, done);
    }

    void send_file(std::shared_ptr<FileSlice> file, bool keep_alive, WriteDone done) {
        auto& socket = lowest(stream_).socket();
        std::size_t turn = 0;
        while (file->length > 0) {
            if (turn >= kSendfileTurn) {
                asio::post(socket.get_executor(), [self = this->shared_from_this(), file, keep_alive,
                                                   done = std::move(done)]() mutable {
                    self->send_file(std::move(file), keep_alive, std::move(done));
                });
                return;
            }
            auto offset = static_cast<off_t>(file->offset);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file->length, kSendfileTurn));
            ssize_t n;
            {
                // sendfile has no MSG_NOSIGNAL, and a peer that hung up mid-file must not end
                // a process that kept SIGPIPE's default.
                glibc::SigpipeHeld held;
                n = ::sendfile(socket.native_handle(), file->fd, &offset, want);
            }
            if (n > 0) {
                file->offset += static_cast<std::uint64_t>(n);
                file->length -= static_cast<std::uint64_t>(n);
                turn += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                socket.async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), file, keep_alive,
                                                            done = std::move(done)](beast::error_code ec) mutable {
                    if (ec) return self->after_write(ec, false, done);
                    self->send_file(std::move(file), keep_alive, std::move(done));
                });
                return;
            }
            // The peer was promised the whole length: a file that shrank leaves it short.
            const auto ec = n == 0 ? beast::errc::make_error_code(beast::errc::io_error)
                                   : beast::error_code(errno, boost::system::system_category());
            return after_write(ec, false, done);
        }
        after_write({}, keep_alive, done);
    }

    // Holds short segments back until the answer ends (after_write lets them go), so the
    // stream leaves in full segments; the kernel sends a held one after 200 ms in any case.
    void cork(bool on) noexcept {
        const int flag = on ? 1 : 0;
        if (::setsockopt(lowest(stream_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &flag, sizeof flag) == 0)
            corked_ = on;
    }

    void after_write(beast::error_code ec, bool keep_alive, const WriteDone& done) {
        ++answer_;
        stall_.cancel();
        if (ec && stalled_) ec = beast::error::timeout;
        if (corked_) cork(false);
        if (done) {
            try {
                done(ec ? ec.message() : std::string());
            } catch (...) {
            }
        }
        reservation_.reset();
        if (ec) return drop();
        if (!keep_alive) {
            close_notify();
            beast::error_code ignored;
            lowest(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
            // The socket leaves this connection, which then ends with its buffers.
            if (linger_) {
                auto drain = std::make_shared<RefusedBodyDrain>(std::move(lowest(stream_).socket()), slot_,
                                                                server_.options.body_limit);
                server_.track(drain);
                drain->start();
            }
            return;
        }
        do_read();
    }

    // Over TLS an end of the stream without close_notify is what a cut connection looks
    // like: a peer reading an answer to its end (one without a length, or any answer to a
    // careful client) takes it as truncated. Sent without waiting for the peer's own alert.
    void close_notify() noexcept {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            try {
                openssl::SocketWrites(stream_.native_handle(), lowest(stream_).socket().native_handle()).close_notify();
            } catch (const std::exception&) {
                // No alert then; the connection still ends.
            }
        }
    }

    void drop() {
        beast::error_code ignored;
        lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream_).socket().close(ignored);
    }

    // While an answer goes out, on the strand. The peer's progress is read off the socket,
    // not off our writes: a write in flight (sendfile, a TLS record, a serializer's buffer)
    // tells nothing until it ends, and a peer reading slowly ends one only now and then.
    void watch_stall() {
        if (server_.options.write_stall_seconds <= 0) return;
        const auto progress = glibc::tcp_send_progress(lowest(stream_).socket().native_handle());
        acknowledged_ = progress ? progress->acknowledged : 0;
        moved_ = std::chrono::steady_clock::now();
        check_stall_later(++answer_);
    }
    void check_stall_later(std::uint64_t answer) {
        const std::chrono::milliseconds limit = std::chrono::seconds(server_.options.write_stall_seconds);
        stall_.expires_after(std::max(limit / 4, std::chrono::milliseconds(250)));
        stall_.async_wait([self = this->shared_from_this(), answer, limit](beast::error_code ec) {
            if (!ec && answer == self->answer_) self->check_stall(answer, limit);
        });
    }
    void check_stall(std::uint64_t answer, std::chrono::milliseconds limit) {
        auto& socket = lowest(stream_).socket();
        if (!socket.is_open()) return;
        const auto now = std::chrono::steady_clock::now();
        // Nothing waiting for the peer is no stall of the peer's: the answer's own source
        // (a file on a sleeping disk) holds it up. Unknown counts as moving.
        const auto progress = glibc::tcp_send_progress(socket.native_handle());
        if (!progress || progress->queued == 0 || progress->acknowledged != acknowledged_) {
            acknowledged_ = progress ? progress->acknowledged : 0;
            moved_ = now;
        } else if (now - moved_ >= limit) {
            // The write under way ends with an error, and the answer with it.
            stalled_ = true;
            return drop();
        }
        check_stall_later(answer);
    }

    // Waiting for the peer: unless its caller proved credentials, the connection may be
    // closed to make room for a new one; `idle` between requests, to make room for a new one
    // of its own peer whatever was proved.
    void waiting(bool idle = false) {
        // A proven connection is in the line only while idle.
        if (authenticated && !idle && !idle_) return;
        idle_ = idle;
        slot_->waiting(std::weak_ptr<Closable>(this->shared_from_this()), idle);
    }

    // First, so it goes last (see WsSession::slot_).
    std::shared_ptr<Slot> slot_;
    Stream stream_;
    // After the stream, so it gives the session back its write BIO before the stream ends.
    std::unique_ptr<TlsFileSend> tls_send_;
    Server::Impl& server_;
    std::weak_ptr<Server::Impl> owner_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
    std::unique_ptr<Reservation> reservation_;  // the body's bytes in the budget
    std::optional<Response> too_large_;         // the answer to a body that outgrows its limit
    bool keep_alive_ = true;
    bool linger_ = false;  // a refused body may still be on its way
    bool head_request_ = false;
    bool first_ = true;
    bool idle_ = false;  // listed as idle between requests
    bool corked_ = false;
    std::atomic<bool> answered_{false};
    // The stall watch of the answer going out (see watch_stall), on the strand.
    asio::steady_timer stall_;
    std::uint64_t answer_ = 0;  // which answer the watch's timer is for
    std::uint64_t acknowledged_ = 0;
    std::chrono::steady_clock::time_point moved_;
    bool stalled_ = false;
};

}  // namespace

void Exchange::respond(Response&& response) const {
    if (connection_) connection_->respond(std::move(response));
}

void Exchange::respond_body(Response&& head, BodySource source, WriteDone done) const {
    if (connection_) connection_->respond_body(std::move(head), std::move(source), std::move(done));
}

void Exchange::respond_file(Response&& head, FileSlice slice, WriteDone done) const {
    if (connection_) connection_->respond_file(std::move(head), std::move(slice), std::move(done));
}

void Exchange::close() const {
    if (connection_) connection_->close();
}

void Exchange::authenticated() const noexcept {
    if (connection_) connection_->prove();
}

const asio::ip::address& Exchange::peer() const noexcept {
    static const asio::ip::address none;
    return connection_ ? connection_->peer : none;
}

bool Exchange::secure() const noexcept { return connection_ && connection_->secure; }

void Exchange::upgrade(Request&& request, std::size_t max_queued,
                       std::function<void(std::shared_ptr<WebSocketClient>)> on_open,
                       std::function<void()> on_close) const {
    if (connection_) connection_->upgrade(std::move(request), max_queued, std::move(on_open), std::move(on_close));
}

void Server::Impl::do_accept(std::weak_ptr<Impl> self) {
    acceptor->async_accept(asio::make_strand(context_for_next_connection()), [this, self](beast::error_code ec, tcp::socket socket) {
        if (stopped.load()) return;
        if (ec) return pause_accept(ec, self);
        accept_backoff = std::chrono::milliseconds(0);
        beast::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec).address();
        if (peer_ec) peer = asio::ip::address();
        auto slot = Slot::take(places, peer, open);
        if (!slot) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            // An answer's last short segment must not wait for the peer's delayed
            // acknowledgement of the one before (about 40 ms on every kept-alive request).
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Connections reach the server by reference: its io_context owns them, so
            // they never outlive it. Only a pending answer holds the server itself.
            if (ssl) {
                auto c = std::make_shared<HttpConnection<TlsStream>>(
                    TlsStream(beast::tcp_stream(std::move(socket)), *ssl), *this, self, std::move(slot));
                c->peer = peer;
                c->secure = true;
                track(c);
                c->run();
            } else {
                auto c = std::make_shared<HttpConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                             *this, self, std::move(slot));
                c->peer = peer;
                track(c);
                c->run();
            }
        }
        do_accept(self);
    });
}

void Server::Impl::pause_accept(beast::error_code ec, std::weak_ptr<Impl> self) {
    namespace errc = boost::system::errc;
    // Out of descriptors the listener stays readable and every accept fails at once: the
    // loop waits, growing its pause, and an unproven waiting connection makes room.
    if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
        ec == errc::no_buffer_space || ec == errc::not_enough_memory)
        places->close_oldest_waiting();
    accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
    accept_pause.expires_after(accept_backoff);
    accept_pause.async_wait([this, self](beast::error_code wait_ec) {
        if (wait_ec || stopped.load()) return;
        do_accept(self);
    });
}

void ServerOptions::guard(std::shared_ptr<ConnectionPlaces> shared_places, std::shared_ptr<BodyBudget> budget) {
    header_seconds = 5;
    idle_seconds = 30;
    unauthenticated_idle_seconds = 5;
    body_seconds = 60;
    handshake_seconds = 5;
    // A renderer or a browser that pauses a stream stops reading it, and one paused longer
    // opens it again at its place (a range) when it resumes: five minutes keep a pause to
    // answer the door whole, and give a device whose stalled streams filled its share its
    // places back soon enough.
    write_stall_seconds = 300;
    places = std::move(shared_places);
    body_budget = std::move(budget);
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {
    const auto& o = impl_->options;
    // The step and the system's words: what a user reads of a port already taken, not the
    // library's own source location that its exceptions carry.
    beast::error_code ec;
    const auto failed = [&](std::string_view step) {
        return Error(fmt::format("cannot listen on {}:{}: {}: {}", o.address, o.port, step, ec.message()));
    };
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) throw failed("address");
    const tcp::endpoint ep(address, o.port);
    impl_->acceptor.emplace(impl_->ioc);
    if (impl_->acceptor->open(ep.protocol(), ec); ec) throw failed("open");
    if (impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec); ec) throw failed("set_option");
    if (impl_->acceptor->bind(ep, ec); ec) throw failed("bind");
    if (impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) throw failed("listen");
    const auto local = impl_->acceptor->local_endpoint(ec);
    if (ec) throw failed("local_endpoint");
    impl_->port = local.port();
}

Server::~Server() { stop(); }

void Server::start() {
    impl_->do_accept(impl_);
    for (auto& context : impl_->contexts)
        impl_->threads.emplace_back([impl = impl_.get(), ioc = context.get()] {
            set_thread_name(impl->options.thread_name);
            // Kept running while idle: a context whose connections all ended must still
            // take the next one the acceptor gives it.
            auto work = asio::make_work_guard(*ioc);
            for (;;) {
                try {
                    ioc->run();
                    return;
                } catch (const std::exception& e) {
                    report_panic(fmt::format("{}: {}", impl->options.thread_name, e.what()));
                }
            }
        });
}

void Server::stop() noexcept {
    if (impl_->stopped.exchange(true)) return;
    boost::system::error_code ignored;
    // A raw pointer: a handler left in the queue must not keep the server alive.
    if (impl_->acceptor) asio::post(impl_->ioc, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor->close(ec);
        impl->accept_pause.cancel();
    });
    std::vector<std::shared_ptr<Closable>> live;
    {
        std::lock_guard lock(impl_->live_mutex);
        for (auto& w : impl_->live)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->shutdown();
    live.clear();
    // Give the threads a moment to run the closes, so no socket outlives the stop.
    if (!impl_->threads.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (impl_->open->load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& context : impl_->contexts) context->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
    if (impl_->acceptor) impl_->acceptor->close(ignored);
}

std::uint16_t Server::port() const noexcept { return impl_->port; }

}  // namespace mavelin::http
