#pragma once
// The front end's built files, compiled into the program at build time (generated from
// frontend/build by cmake/EmbedAssets.cmake). Every lookup is a search of a fixed table:
// no I/O, nothing cached, safe from any thread.
#include <string_view>

namespace mavelin::assets {

struct Asset {
    std::string_view path;      // "/index.html", "/_app/version.json", ...
    std::string_view mime;      // the Content-Type to send
    std::string_view data;      // the stored bytes, encoded as `encoding` says
    std::string_view encoding;  // "" or "br"
    std::string_view sha256;    // lower-case hex SHA-256 of the file's own (decoded) bytes
};

// The asset answering a request path of the application origin. One trailing "/" is
// stripped, the path is percent-decoded, then tried as is, with ".html", with
// "/index.html", and finally as "/index.html": "/" and every unknown path yield the
// single page, which routes on the client. nullptr only when the table has no page.
const Asset* find_asset(std::string_view path);

// The Content-Security-Policy header to send with the HTML page: the fixed policy with
// script-src extended by the hashes of every script file and of the page's inline
// bootstrap. Built once on first use.
std::string_view content_security_policy();

}  // namespace mavelin::assets
