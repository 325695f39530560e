/*
 * Wraps libcurl's easy handles and header lists in owning objects, and takes URLs apart with
 * curl's URL parser. Creating an Easy runs the process-wide initialisation first; options set on
 * it then hold for each perform() until reset(), and the getters read what the handle noted about
 * its last transfer. Transfer and set-up failures are thrown as Error, while the URL functions
 * report an unusable address through their return value.
 */
#include "lib/curl/curl.hpp"

#include <cstring>
#include <mutex>

namespace mavelin::curl {

namespace {
std::once_flag g_init_once;
// Kept outside the once-only call so that later callers, for whom the lambda does not run again,
// still see its failure.
CURLcode g_init_code = CURLE_OK;
}  // namespace

void global_init() {
    std::call_once(g_init_once, [] { g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_init_code != CURLE_OK)
        throw Error(std::string("curl_global_init failed: ") + curl_easy_strerror(g_init_code), g_init_code);
}

HeaderList& HeaderList::operator=(HeaderList&& o) noexcept {
    // Without this test a self-assignment would free the list and then keep pointing at it.
    if (this != &o) {
        curl_slist_free_all(list_);
        list_ = o.list_;
        o.list_ = nullptr;
    }
    return *this;
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

void HeaderList::append(std::string_view line) {
    std::string text(line);
    // curl copies the text, so the temporary string may go. On failure it returns null and leaves
    // the old list intact, which is why list_ changes only after the check.
    curl_slist* next = curl_slist_append(list_, text.c_str());
    if (!next) throw Error("out of memory building the header list", CURLE_OUT_OF_MEMORY);
    list_ = next;
}

Easy::Easy() {
    global_init();
    handle_.reset(curl_easy_init());
    if (!handle_) throw Error("curl_easy_init failed", CURLE_FAILED_INIT);
    // On the heap because curl keeps the bare pointer: moving an Easy moves the ownership, but the
    // buffer's address stays the same.
    errbuf_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
    errbuf_[0] = 0;
    check(curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, errbuf_.get()));
}

void Easy::check(CURLcode code) const {
    if (code != CURLE_OK) throw Error(curl_easy_strerror(code), code);
}

void Easy::perform() {
    // Cleared so that a failure for which curl writes no text does not report the message of an
    // earlier transfer.
    errbuf_[0] = 0;
    CURLcode code = curl_easy_perform(handle_.get());
    if (code == CURLE_OK) return;
    std::string message = errbuf_[0] ? std::string(errbuf_.get()) : std::string(curl_easy_strerror(code));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    throw Error(std::move(message), code);
}

void Easy::reset() noexcept {
    curl_easy_reset(handle_.get());
    errbuf_[0] = 0;
    // The reset also made curl forget the error buffer, so it is registered again; perform()
    // depends on it for its detailed messages.
    curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, errbuf_.get());
}

long Easy::response_code() const {
    long code = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

bool Easy::connected() const {
    curl_off_t us = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_CONNECT_TIME_T, &us);
    return us > 0;
}

std::string Easy::effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &url);
    // The string belongs to the handle and may change with its next use, hence the copy.
    return url ? std::string(url) : std::string();
}

std::string Easy::redirect_url() const {
    char* url = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &url);
    return url ? std::string(url) : std::string();
}

std::string Easy::local_ip() const {
    char* ip = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_LOCAL_IP, &ip);
    return ip ? std::string(ip) : std::string();
}

std::string url_account(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // With no flags curl refuses an address that lacks a scheme, so "host/path" gives an empty
    // result.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* text = nullptr;
    // The user and the password as one: the address's own writing, escapes included.
    if (curl_url_get(u.get(), CURLUPART_USER, &text, 0) != CURLUE_OK || !text) return {};
    std::string account(text);
    curl_free(text);
    text = nullptr;
    // An absent password adds no colon, so "user" and "user:" stay distinct for with_url_account.
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &text, 0) == CURLUE_OK && text) {
        account += ':';
        account += text;
        curl_free(text);
    }
    return account;
}

std::string with_url_account(const std::string& to, const std::string& account) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, to.c_str(), 0) != CURLUE_OK) return to;
    // The first colon separates the two: "user:a:b" gives the user "user" and the password "a:b".
    // A colon within the user name arrives escaped as %3A, since url_account does not decode.
    const auto colon = account.find(':');
    const std::string user = account.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : account.substr(colon + 1);
    // A null password removes the one `to` already had, so it cannot end up paired with the new
    // user.
    if (curl_url_set(u.get(), CURLUPART_USER, user.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_PASSWORD, colon == std::string::npos ? nullptr : password.c_str(), 0) !=
            CURLUE_OK)
        return to;
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return to;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string url_origin(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || !text) return std::string();
        std::string out(text);
        curl_free(text);
        return out;
    };
    std::string scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0),
                port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return {};
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Only ASCII letters change, whatever the locale; this runs before the zone is inserted, which
    // must keep its case.
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // curl gives the zone apart from the host; interface names keep their letter case.
    if (const auto zone = part(CURLUPART_ZONEID, 0); !zone.empty() && host.ends_with(']'))
        host.insert(host.size() - 1, "%25" + zone);
    return scheme + "://" + host + ":" + port;
}

}  // namespace mavelin::curl
