/*
 * Compiles a locale with localedef into a temporary folder and makes it the process's locale until
 * destruction.
 */
#include "support/user_locale.hpp"

#include <clocale>

#include "support/audio_fixtures.hpp"

namespace mavelin::test {

UserLocale::UserLocale(std::string_view name) {
    const std::string full = std::string(name) + ".UTF-8";
    const std::string built = (dir_ / full).string();
    if (run_shell("localedef -i '" + std::string(name) + "' -f UTF-8 '" + built + "' >/dev/null 2>&1") != 0) return;
    // setlocale looks for the folder under LOCPATH, so the variable has to be set first.
    locpath_ = std::make_unique<EnvGuard>("LOCPATH", dir_.path().c_str());
    available_ = std::setlocale(LC_ALL, full.c_str()) != nullptr;
}

UserLocale::~UserLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace mavelin::test
