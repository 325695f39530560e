#include "integrations/scrobble_report.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "net/service_hosts.hpp"

namespace mavelin::integrations {

net::HttpClient scrobble_http_client(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
    try {
        return net::builder().timeout(total).connect_timeout(connect).user_agent(net::catalogue_user_agent()).build();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

void announce_in_background(std::function<void()> post, std::string prefix) {
    try {
        std::thread([post = std::move(post), prefix = std::move(prefix)] {
            try {
                post();
            } catch (const std::exception& e) {
                log::error("{}{}", prefix, e.what());
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace mavelin::integrations
