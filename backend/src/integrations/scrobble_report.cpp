#include "integrations/scrobble_report.hpp"

#include <exception>

namespace mavelin::integrations {

net::HttpClient scrobble_http_client(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
    try {
        return net::builder().timeout(total).connect_timeout(connect).user_agent("").build();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace mavelin::integrations
