#pragma once
// Thin RAII wrapper over libcurl's easy interface: the process-wide initialisation run
// once, an easy handle that owns its error buffer, a header list, and curl::Error carrying
// curl's own message. Nothing here knows about our defaults; net.hpp sets those.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::curl {

class Error : public mavelin::Error {
public:
    Error(std::string message, CURLcode code) : mavelin::Error(std::move(message)), code_(code) {}
    CURLcode code() const noexcept { return code_; }

private:
    CURLcode code_;
};

// Runs curl_global_init (which also initialises the TLS library) once per process;
// concurrent first callers wait for it. Throws Error when that one run failed, on
// every call, since no handle can be trusted afterwards.
void global_init();

// "scheme://host:port" of an absolute address, scheme and host in lower case and the
// scheme's default port filled in; empty when curl cannot parse it. An IPv6 host keeps its
// zone ("[fe80::1%25eth0]"), as typed: the same link-local address on another link is
// another machine.
std::string url_origin(const std::string& url);

// The account an absolute address carries ("user:password@", as written there); empty when
// it carries none or curl cannot parse it.
std::string url_account(const std::string& url);
// `to` with `account` (as url_account gives it) in place of any of its own; `to` as it is
// when curl cannot parse it.
std::string with_url_account(const std::string& to, const std::string& account);

// A list of "Name: value" lines for CURLOPT_HTTPHEADER.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(HeaderList&& o) noexcept : list_(o.list_) { o.list_ = nullptr; }
    HeaderList& operator=(HeaderList&& o) noexcept;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList();

    // Throws Error when curl cannot allocate the entry.
    void append(std::string_view line);
    curl_slist* get() const noexcept { return list_; }
    bool empty() const noexcept { return list_ == nullptr; }

private:
    curl_slist* list_ = nullptr;
};

class Easy {
public:
    // Calls global_init first. Throws Error when no handle can be created.
    Easy();
    Easy(Easy&&) noexcept = default;
    Easy& operator=(Easy&&) noexcept = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() = default;

    CURL* get() const noexcept { return handle_.get(); }

    // Sets one option; throws Error naming the option's failure.
    template <class T>
    void set(CURLoption option, T value) {
        check(curl_easy_setopt(handle_.get(), option, value));
    }
    void set(CURLoption option, const std::string& value) { set(option, value.c_str()); }

    // Runs the transfer. Throws Error with curl's detailed message (the error buffer,
    // else the code's generic text).
    void perform();
    // Back to the default options (the error buffer kept); the handle's open connections
    // stay for its next transfer.
    void reset() noexcept;

    long response_code() const;
    std::string effective_url() const;
    // Where a 3xx response points, resolved against the request's address; empty when
    // the response is no redirect.
    std::string redirect_url() const;
    // This machine's address on the connection of the last transfer; empty when none was made.
    std::string local_ip() const;
    // The last transfer got as far as a completed connection to the server (or proxy).
    bool connected() const;

private:
    void check(CURLcode code) const;

    struct Cleanup {
        void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
    };
    std::unique_ptr<CURL, Cleanup> handle_;
    std::unique_ptr<char[]> errbuf_;
};

}  // namespace mavelin::curl
