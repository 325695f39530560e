#pragma once
// The machine's time zone for the length of a test: TZ set and read again by the C library
// (tzset), the earlier value back afterwards. The zones come from the tzdata package, which
// scripts/setup installs.
#include <ctime>
#include <memory>

#include "support/temp_dir.hpp"

namespace mavelin::test {

class MachineZone {
public:
    explicit MachineZone(const char* zone) : tz_(std::make_unique<EnvGuard>("TZ", zone)) { ::tzset(); }
    ~MachineZone() {
        tz_.reset();
        ::tzset();
    }
    MachineZone(const MachineZone&) = delete;
    MachineZone& operator=(const MachineZone&) = delete;

private:
    std::unique_ptr<EnvGuard> tz_;
};

}  // namespace mavelin::test
