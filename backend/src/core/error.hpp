#pragma once
// Errors inside the core are exceptions; at the command boundary they become the
// exact error text the caller sees. `Error` marks an expected failure (bad input, a
// database or network error). Anything else escaping a locked section counts as a
// crash of that work and poisons the lock (see lib/sqlite/database.hpp).
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace mavelin {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure half of a command's outcome: its text reaches the caller unchanged.
struct ErrorText {
    std::string text;
};

inline ErrorText fail(std::string text) { return ErrorText{std::move(text)}; }

// A value or an error text. Bodies return it; the wrappers turn it into the answer.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorText e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, ErrorText> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, ErrorText> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(ErrorText e) : err_(std::move(e.text)), failed_(true) {}
    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const { return err_; }

private:
    std::string err_;
    bool failed_ = false;
};

// Runs `f` at a command boundary and turns an expected failure (a mavelin::Error) into
// `prefix` followed by its text; anything else passes on, so a crash stays a crash.
template <class F>
auto worded(std::string_view prefix, F&& f) -> Result<std::invoke_result_t<F&>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const Error& e) {
        return fail(std::string(prefix) + e.what());
    }
}

// The same inside a subsystem: an expected failure of `f` leaves as an Error whose text is
// `prefix` followed by the original text.
template <class F>
auto reworded(std::string_view prefix, F&& f) -> std::invoke_result_t<F&> {
    try {
        return f();
    } catch (const Error& e) {
        throw Error(std::string(prefix) + e.what());
    }
}

}  // namespace mavelin
