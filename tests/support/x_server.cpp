/*
 * Starts Xvfb and keeps the display name, which stays empty on failure.
 */
#include "support/x_server.hpp"

#include <exception>
#include <vector>

namespace mavelin::test {

XServer::XServer(const std::string& screen) {
    try {
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                                 screen});
    } catch (const std::exception&) {
        return;
    }
    // Xvfb writes its number to descriptor 1, so a line "99" becomes ":99".
    auto number = server_->read_line(10000);
    if (number && !number->empty()) display_ = ":" + *number;
}

}  // namespace mavelin::test
