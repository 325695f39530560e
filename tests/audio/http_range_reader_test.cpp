// A server's file read as a seekable one: over a server that serves ranges and one that
// ignores them the bytes are the file's, wherever a read starts; what is no piece of the
// file asked for is refused in words.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "audio/http_range_reader.hpp"
#include "platform/folders.hpp"
#include "settings/db_fixtures.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

namespace {

// 2.5 pieces of bytes that differ from offset to offset.
std::string file_bytes() {
    std::string bytes(5 * 512 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
}

// "bytes=<a>-<b>" as the reader asks; the end clipped to the file.
test::ServedReply ranged(const std::string& file, const test::HttpExchange& ex, std::int64_t shift = 0,
                        bool names_length = true) {
    const std::string range = ex.headers.count("range") ? ex.headers.at("range") : "";
    std::uint64_t a = 0, b = 0;
    const char* p = range.data() + 6;
    p = std::from_chars(p, range.data() + range.size(), a).ptr + 1;
    std::from_chars(p, range.data() + range.size(), b);
    const std::string length = names_length ? std::to_string(file.size()) : "*";
    if (a >= file.size()) return {416, {{"Content-Range", "bytes */" + length}}, ""};
    b = std::min<std::uint64_t>(b, file.size() - 1);
    const auto sent = a + static_cast<std::uint64_t>(shift);
    return {206,
            {{"Content-Type", "audio/flac"},
             {"Content-Range", "bytes " + std::to_string(sent) + "-" + std::to_string(b) + "/" + length}},
            file.substr(a, b - a + 1)};
}

std::string read_from(audio::HttpRangeReader& reader, std::uint64_t at, std::size_t n) {
    reader.seek(at);
    std::string out;
    std::vector<std::uint8_t> buf(70000);
    while (out.size() < n) {
        const auto got = reader.read(std::span(buf).first(std::min(buf.size(), n - out.size())));
        if (got == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    return out;
}

TEST(HttpRangeReader, TheFilesBytesFromAnyOffsetWhetherOrNotTheServerServesRanges) {
    const std::string file = file_bytes();
    enum class Serves { Ranges, RangesOfNoNamedLength, WholeFile };
    for (const Serves serves : {Serves::Ranges, Serves::RangesOfNoNamedLength, Serves::WholeFile}) {
        SCOPED_TRACE(static_cast<int>(serves));
        test::LoopbackServer server([&](const test::HttpExchange& ex, test::LoopbackServer&) -> test::ServedReply {
            if (serves == Serves::WholeFile) return {200, {{"Content-Type", "audio/flac"}}, file};
            return ranged(file, ex, 0, serves == Serves::Ranges);
        });
        audio::HttpRangeReader reader(server.url("/rest/stream?id=1"));
        const bool named = serves != Serves::RangesOfNoNamedLength;
        EXPECT_EQ(reader.size(), named ? std::optional<std::uint64_t>(file.size()) : std::nullopt);
        EXPECT_EQ(read_from(reader, 0, file.size() + 10), file);
        EXPECT_EQ(read_from(reader, file.size() - 100, 1000), file.substr(file.size() - 100));
        EXPECT_EQ(read_from(reader, 1234567, 300000), file.substr(1234567, 300000));
        EXPECT_EQ(read_from(reader, file.size() + 5, 10), "");
        // Pieces over ranges; one transfer when the server sends the whole file anyway.
        EXPECT_EQ(server.requests() > 3, serves != Serves::WholeFile) << server.requests();
    }
}

// A server that ignores ranges and sends the file as fast as it can make it (a transcoded
// stream) or over a slow link takes longer than any one request was allowed in total: the
// transfer goes on for as long as bytes keep coming.
TEST(HttpRangeReader, AFileThatComesSlowlyIsReadToItsEnd) {
    const std::string file = file_bytes().substr(0, 34 * 4096);
    test::LoopbackServer server([&](const test::HttpExchange&, test::LoopbackServer&) {
        test::ServedReply reply{200, {{"Content-Type", "audio/mpeg"}}, file};
        reply.pace_ms = 1000;
        reply.pace_bytes = 4096;
        return reply;
    });
    audio::HttpRangeReader reader(server.url("/rest/stream?id=1&format=mp3"));
    EXPECT_EQ(reader.size(), file.size());
    EXPECT_TRUE(read_from(reader, 0, file.size()) == file);

    // One that sends its head and then nothing has gone: the player hears so, it does not
    // wait for ever.
    test::LoopbackServer silent([&](const test::HttpExchange&, test::LoopbackServer&) {
        test::ServedReply reply{200, {{"Content-Type", "audio/mpeg"}}, file};
        reply.pace_ms = 10 * 60 * 1000;
        reply.pace_bytes = 4096;
        return reply;
    });
    EXPECT_THROW(audio::HttpRangeReader(silent.url("/rest/stream?id=1")), Error);
}

TEST(HttpRangeReader, WhatIsNoPieceOfTheFileIsRefused) {
    const std::string file = file_bytes();
    struct Case {
        const char* name;
        std::function<test::ServedReply(const test::HttpExchange&)> answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not found", [](const test::HttpExchange&) { return test::ServedReply{404, {}, "gone"}; }, "HTTP 404 Not Found"},
        {"an error document",
         [](const test::HttpExchange&) {
             return test::ServedReply{200, {{"Content-Type", "application/json"}}, R"({"subsonic-response":{}})"};
         },
         "the server sent no audio but a document"},
        {"another piece", [&](const test::HttpExchange& ex) { return ranged(file, ex, 1); },
         "the server sent another part of the file than asked for"},
    };
    for (const auto& c : cases) {
        test::LoopbackServer server([&](const test::HttpExchange& ex, test::LoopbackServer&) { return c.answer(ex); });
        try {
            audio::HttpRangeReader reader(server.url("/x"));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
    }
}

// A server (or its proxy) that asks to be spared for a moment mid-track, with 429 or 503:
// the piece is asked once more after the wait it names, and the track plays on; a second
// refusal is the reader's error, and the server is not asked a third time.
TEST(HttpRangeReader, APieceRefusedForTheMomentIsAskedOnceMoreAfterTheWait) {
    const std::string file = file_bytes();
    struct Case {
        const char* name;
        test::ServedReply refusal;
    };
    for (const auto& c : {Case{"too many", {429, {{"Retry-After", "1"}}, "<html>slow down</html>"}},
                          Case{"unavailable", {503, {{"Content-Type", "text/html"}}, "<html>busy</html>"}}}) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        int requests = 0, refusals = 1;
        test::LoopbackServer server([&](const test::HttpExchange& ex, test::LoopbackServer&) {
            std::lock_guard lock(mutex);
            ++requests;
            // The first piece comes; the next one is refused `refusals` times.
            if (requests > 1 && refusals > 0) {
                --refusals;
                return c.refusal;
            }
            return ranged(file, ex);
        });
        {
            audio::HttpRangeReader reader(server.url("/x"));
            EXPECT_EQ(read_from(reader, 1024 * 1024 + 5, 1000), file.substr(1024 * 1024 + 5, 1000));
            std::lock_guard lock(mutex);
            EXPECT_EQ(requests, 3);
        }
        {
            std::unique_lock lock(mutex);
            requests = 0;
            refusals = 2;
            lock.unlock();
            audio::HttpRangeReader reader(server.url("/x"));
            try {
                read_from(reader, 1024 * 1024 + 5, 1000);
                ADD_FAILURE() << "read past two refusals";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), "HTTP " + net::status_description(c.refusal.status));
            }
            lock.lock();
            EXPECT_EQ(requests, 3);
        }
    }
}

}  // namespace

// A track re-tagged or replaced on the server while it plays: the pieces after the change
// belong to another file, and joined to the first ones they are no file at all.
TEST(HttpRangeReader, AFileThatChangesOnTheServerBetweenPiecesIsRefused) {
    const std::string before = file_bytes();
    std::string same_length = before;
    same_length[2 * 1024 * 1024 + 100] ^= 0x5a;
    const std::string longer = before + "more";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> first, later;  // validators sent
        const std::string& after;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"another entity tag", {{"ETag", "\"a\""}}, {{"ETag", "\"b\""}}, same_length, true},
        {"another modification time",
         {{"Last-Modified", "Tue, 29 Dec 2026 10:00:00 GMT"}},
         {{"Last-Modified", "Wed, 30 Dec 2026 18:00:00 GMT"}},
         same_length,
         true},
        {"another length, no validators", {}, {}, longer, true},
        {"the same validators", {{"ETag", "\"a\""}}, {{"ETag", "\"a\""}}, before, false},
        // A file stamped ahead of the server's clock is dated at each answer's time.
        {"the same entity tag, another date",
         {{"ETag", "\"a\""}, {"Last-Modified", "Tue, 29 Dec 2026 10:00:00 GMT"}},
         {{"ETag", "\"a\""}, {"Last-Modified", "Tue, 29 Dec 2026 10:00:07 GMT"}},
         before,
         false},
        {"another entity tag, the same date",
         {{"ETag", "\"a\""}, {"Last-Modified", "Tue, 29 Dec 2026 10:00:00 GMT"}},
         {{"ETag", "\"b\""}, {"Last-Modified", "Tue, 29 Dec 2026 10:00:00 GMT"}},
         same_length,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> replaced{false};
        test::LoopbackServer server([&](const test::HttpExchange& ex, test::LoopbackServer&) {
            const bool now = replaced.load();
            auto reply = ranged(now ? c.after : before, ex);
            for (const auto& h : now ? c.later : c.first) reply.headers.push_back(h);
            return reply;
        });
        audio::HttpRangeReader reader(server.url("/rest/stream?id=1"));
        replaced = true;
        if (c.changed) {
            try {
                const auto got = read_from(reader, 2 * 1024 * 1024, 1024 * 1024);
                ADD_FAILURE() << "read " << got.size() << " bytes of the changed file";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "the file changed on the server");
            }
        } else {
            EXPECT_EQ(read_from(reader, 2 * 1024 * 1024, 1024 * 1024), before.substr(2 * 1024 * 1024, 1024 * 1024));
        }
    }
}

// A server that compresses what it sends when the client accepts it (as a web server set
// to compress every answer does) counts the range in the compressed bytes: the pieces are
// then no pieces of the file, and the file is asked for as it is.
TEST(HttpRangeReader, AServerThatCompressesRangesStillGivesTheFilesBytes) {
    const std::string file = file_bytes();
    const std::string compressed = test::dbfix::gzip(file);
    test::LoopbackServer server([&](const test::HttpExchange& ex, test::LoopbackServer&) {
        const auto accepted = ex.headers.count("accept-encoding") ? ex.headers.at("accept-encoding") : "";
        if (accepted.find("gzip") == std::string::npos) return ranged(file, ex);
        auto reply = ranged(compressed, ex);
        reply.headers.push_back({"Content-Encoding", "gzip"});
        return reply;
    });
    audio::HttpRangeReader reader(server.url("/rest/stream?id=1"));
    EXPECT_EQ(reader.size(), file.size());
    // Compared as a whole: a failure's bytes would fill pages.
    const auto whole = read_from(reader, 0, file.size() + 10);
    EXPECT_EQ(whole.size(), file.size());
    EXPECT_TRUE(whole == file);
    EXPECT_TRUE(read_from(reader, 1234567, 300000) == file.substr(1234567, 300000));
}

namespace {

// The byte at `i` of a file made up as it is sent.
char made_up_byte(std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 11); }

// The reader gives a made-up file of `size` bytes as it is at each offset, and nothing past its end.
void expect_made_up_bytes(audio::HttpRangeReader& reader, std::uint64_t size,
                          std::initializer_list<std::uint64_t> offsets) {
    for (const std::uint64_t at : offsets) {
        const auto got = read_from(reader, at, 4096);
        std::string want;
        for (std::uint64_t i = at; i < std::min(at + 4096, size); ++i) want.push_back(made_up_byte(i));
        EXPECT_TRUE(got == want) << at;
    }
    EXPECT_EQ(read_from(reader, size, 10), "");
}

// A server that ignores every Range and sends `size` made-up bytes whole, 64 KiB at a
// time, holding none of them: what a simple file server, or a media server that converts
// a file as it sends it, does. With `rest_of_range` it answers each Range with 206 and all
// the file from the range's start on, whatever end was asked for, as some servers do.
class WholeFileServer {
public:
    explicit WholeFileServer(std::uint64_t size, bool rest_of_range = false)
        : size_(size), rest_of_range_(rest_of_range), acceptor_(ioc_, test::loopback_endpoint(0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~WholeFileServer() {
        // The serving thread waits in a blocking accept or read, which closing the socket from
        // here does not wake: shutting the listener and the open connection down does.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(connection_mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/long.dsf"; }
    // The body bytes the peer's socket took.
    std::uint64_t sent() const { return sent_; }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket s(ioc_);
            acceptor_.accept(s, ec);
            if (ec || stopping_) return;
            {
                std::lock_guard lock(connection_mutex_);
                connection_ = s.native_handle();
            }
            struct Forget {
                WholeFileServer& server;
                ~Forget() {
                    std::lock_guard lock(server.connection_mutex_);
                    server.connection_ = -1;
                }
            } forget{*this};
            // Every request of the connection, until the peer drops it.
            for (std::string head; !ec;) {
                const auto n = boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
                if (ec) break;
                std::uint64_t from = 0;
                if (const auto at = head.find("Range: bytes="); rest_of_range_ && at != std::string::npos && at < n)
                    from = std::strtoull(head.c_str() + at + 13, nullptr, 10);
                head.erase(0, n);
                const std::string answer =
                    rest_of_range_ ? "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/x-dsf\r\nContent-Range: bytes " +
                                         std::to_string(from) + "-" + std::to_string(size_ - 1) + "/" +
                                         std::to_string(size_) + "\r\nContent-Length: " + std::to_string(size_ - from) +
                                         "\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nContent-Type: audio/x-dsf\r\nContent-Length: " +
                                         std::to_string(size_) + "\r\n\r\n";
                boost::asio::write(s, boost::asio::buffer(answer), ec);
                std::vector<char> chunk(64 * 1024);
                for (std::uint64_t at = from; at < size_ && !ec; at += chunk.size()) {
                    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - at));
                    for (std::size_t i = 0; i < len; ++i) chunk[i] = made_up_byte(at + i);
                    sent_ += boost::asio::write(s, boost::asio::buffer(chunk.data(), len), ec);
                }
                if (!rest_of_range_) return;
            }
        }
    }

    std::uint64_t size_;
    bool rest_of_range_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> stopping_{false};
    std::mutex connection_mutex_;
    int connection_ = -1;  // the connection being served, for the destructor to wake
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// The cache folder of the test, not the user's.
class CacheHome {
public:
    CacheHome() {
        if (const char* v = std::getenv("XDG_CACHE_HOME")) before_ = v;
        ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    }
    ~CacheHome() {
        if (before_)
            ::setenv("XDG_CACHE_HOME", before_->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
    std::optional<std::string> before_;
};

}  // namespace

// A twenty-minute DSD track is some 850 MB, an hour of 24-bit/96 kHz FLAC more: from a server
// that sends it whole it still plays to its end, and nothing of it is left on disk after.
TEST(HttpRangeReader, AWholeFileLargerThanMemoryShouldHoldIsReadToItsEnd) {
    CacheHome cache;
    constexpr std::uint64_t kSize = 600ull * 1024 * 1024 + 12345;
    WholeFileServer server(kSize);
    std::optional<audio::HttpRangeReader> reader;
    ASSERT_NO_THROW(reader.emplace(server.url()));
    EXPECT_EQ(reader->size(), kSize);
    expect_made_up_bytes(*reader, kSize, {0, kSize / 2, kSize - 1000});
    reader.reset();
    std::size_t left = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache.path()))
        if (e.is_regular_file()) ++left;
    EXPECT_EQ(left, 0u);
}

// What a server sends whole waits in the program's cache folder while it plays: that folder,
// made on the way, is the user's alone whatever the umask.
TEST(HttpRangeReader, TheCacheFolderAWholeFileWaitsInIsClosedToOtherUsers) {
    CacheHome cache;
    const std::string file = file_bytes().substr(0, 64 * 1024);
    test::LoopbackServer server([&](const test::HttpExchange&, test::LoopbackServer&) -> test::ServedReply {
        return {200, {{"Content-Type", "audio/flac"}}, file};
    });
    const mode_t before = ::umask(022);
    std::optional<audio::HttpRangeReader> reader;
    EXPECT_NO_THROW(reader.emplace(server.url("/rest/stream?id=1")));
    ::umask(before);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_from(*reader, 0, file.size()), file);
    const auto app = cache.path() / std::string(platform::kAppId);
    for (const auto& folder : {app, app / "streams"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

// A server that answers each Range with everything from its start on: a seek in a long
// track reads the piece it needs, not the rest of the file, and the track plays on from
// wherever the reader is.
TEST(HttpRangeReader, ARangeAnsweredWithTheRestOfALongFileCostsOnlyItsPiece) {
    constexpr std::uint64_t kSize = 600ull * 1024 * 1024 + 12345;
    WholeFileServer server(kSize, true);
    std::optional<audio::HttpRangeReader> reader;
    ASSERT_NO_THROW(reader.emplace(server.url()));
    EXPECT_EQ(reader->size(), kSize);
    expect_made_up_bytes(*reader, kSize, {0, kSize / 2, kSize / 2 + 1024 * 1024 - 100, kSize - 1000});
    reader.reset();
    // Five pieces asked for; what the server could push into the sockets before each was
    // dropped is far short of one rest of the file.
    EXPECT_LT(server.sent(), kSize / 4) << server.sent();
}

// A media server may send a track on to where it is stored (another server, which may or
// may not serve ranges), with a page of its own beside the redirect. Every piece is the
// stored file's: neither the page nor its type is taken for the track.
TEST(HttpRangeReader, ATrackRedirectedToWhereItIsStoredIsReadFromThere) {
    const std::string file = file_bytes();
    for (const bool storage_serves_ranges : {true, false}) {
        SCOPED_TRACE(storage_serves_ranges);
        test::LoopbackServer storage([&](const test::HttpExchange& ex, test::LoopbackServer&) -> test::ServedReply {
            if (!storage_serves_ranges) return {200, {{"Content-Type", "audio/flac"}}, file};
            return ranged(file, ex);
        });
        test::LoopbackServer server([&](const test::HttpExchange&, test::LoopbackServer&) -> test::ServedReply {
            return {302, {{"Location", storage.url("/blob/1.flac")}, {"Content-Type", "text/html"}}, "<p>Found</p>"};
        });
        audio::HttpRangeReader reader(server.url("/rest/stream?id=1"));
        EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(file.size()));
        EXPECT_EQ(read_from(reader, 1234567, 300000), file.substr(1234567, 300000));
        EXPECT_EQ(read_from(reader, 0, file.size() + 10), file);
    }
}
