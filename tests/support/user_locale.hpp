#pragma once
// The locale a user's desktop hands the program (the toolkit takes it for the whole process
// at its start), for tests of what must not change under it.
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace mavelin::test {

// Builds `name` ("tr_TR", "de_DE") in UTF-8 into a folder of its own, so the test needs no
// locale the machine happens to have generated, and puts it in force for the whole process
// (LC_ALL) while the guard lives; "C" is back afterwards. available() is false where the
// machine cannot build it (no localedef or no locale sources): the caller skips.
class UserLocale {
public:
    explicit UserLocale(std::string_view name);
    ~UserLocale();
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

    bool available() const noexcept { return available_; }

private:
    TempDir dir_;
    std::unique_ptr<EnvGuard> locpath_;
    bool available_ = false;
};

}  // namespace mavelin::test
