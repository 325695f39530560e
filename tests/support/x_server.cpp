#include "support/x_server.hpp"

#include <exception>
#include <vector>

namespace mavelin::test {

XServer::XServer() {
    try {
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                                 "1280x800x24"});
    } catch (const std::exception&) {
        return;
    }
    auto number = server_->read_line(10000);
    if (number && !number->empty()) display_ = ":" + *number;
}

}  // namespace mavelin::test
