#pragma once
// An X server of the test's own: Xvfb on a free display number it picks itself, asked to
// end (removing its socket and lock file) when this goes.
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace mavelin::test {

class XServer {
public:
    // `screen` is the screen's size as Xvfb takes it ("WIDTHxHEIGHTxDEPTH").
    explicit XServer(const std::string& screen = "1280x800x24");
    // ":N", or nullopt when Xvfb could not be started.
    const std::optional<std::string>& display() const noexcept { return display_; }

private:
    std::optional<ChildProcess> server_;
    std::optional<std::string> display_;
};

}  // namespace mavelin::test
