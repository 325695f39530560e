#pragma once
// The one wrapper mechanism between the dispatch and the command bodies. A body is a free
// function; its parameters say what the wrapper hands it:
//   App&                          the calling application (key "app")
//   T& or std::shared_ptr<T>      the managed state of type T
//   anything else (by value)      an argument decoded from the call's JSON under its key
// and its result type says how the call is answered: void gives null, Result<T> resolves
// with T or rejects with the error text, Result<Unanswered> answers only a failure (the
// body handed the process over, e.g. to a restart), any other T resolves with T as JSON.
//
// Registration, next to the body:
//   MAVELIN_REGISTER_COMMAND(seek, "controller", "position");
// with one key per parameter in order. An exception escaping a body answers the call
// (a mavelin::Error with its text; anything else is reported as a crash first).
#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/app_handle.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_vocabulary.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_decode.hpp"
#include "core/panic_hook.hpp"

namespace mavelin::ipc {

// The success of a body after which the call is never answered: the caller's promise stays
// pending until the process ends.
struct Unanswered {};

using Handler = std::function<void(Call&)>;

// Adds a body's wrapper to the table. Throws std::logic_error when the name is not in the
// vocabulary, is registered twice, or the number of keys does not match.
bool register_handler(std::string_view name, Handler handler);
// The wrapper registered for vocabulary entry `index`, or null.
const Handler* handler_at(int index) noexcept;

// ------------------------------------------------------------------ argument decoding

namespace detail {

using mavelin::detail::is_optional;
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
// The managed type a state parameter names: T for T& and for std::shared_ptr<T>.
template <class T>
struct state_type {
    using type = T;
};
template <class T>
struct state_type<std::shared_ptr<T>> {
    using type = T;
};

// One parameter's slot: decoded before the body runs, handed to it afterwards.
template <class P>
struct Slot {
    using Bare = std::remove_cvref_t<P>;
    static constexpr bool is_app = std::is_same_v<Bare, App>;
    static constexpr bool is_state_ref = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>> && !is_app;
    static constexpr bool is_state_ptr = is_shared_ptr<Bare>::value;

    App* app = nullptr;
    std::shared_ptr<void> state;
    // Only decoded arguments are stored by value (App is abstract, state is shared).
    std::optional<std::conditional_t<is_app || is_state_ref || is_state_ptr, char, Bare>> value;

    // Returns the failure text, or nullopt when the slot is filled.
    std::optional<std::string> fill(Call& call, std::string_view key) {
        if constexpr (is_app) {
            app = call.app;
            if (!app) return fmt::format("state not managed for field `{}` on command `{}`. The application handle is missing", key, call.name);
            return std::nullopt;
        } else if constexpr (is_state_ref || is_state_ptr) {
            using T = typename state_type<Bare>::type;
            std::shared_ptr<T> s = call.app ? call.app->state().template get<T>() : nullptr;
            if (!s)
                return fmt::format(
                    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                    key, call.name);
            state = std::move(s);
            return std::nullopt;
        } else {
            if (!call.args)
                return fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
                                   key, call.name, call.name, key);
            const json& args = *call.args;
            const json* member = nullptr;
            if (args.is_object()) {
                auto it = args.find(key);
                if (it != args.end()) member = &*it;
            }
            if (!member) {
                if constexpr (is_optional<Bare>::value) {
                    value.emplace();
                    return std::nullopt;
                } else {
                    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                       call.name, call.name, key);
                }
            }
            Bare v{};
            if (auto e = decode_value(*member, v))
                return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, *e);
            value.emplace(std::move(v));
            return std::nullopt;
        }
    }

    decltype(auto) get() {
        if constexpr (is_app) {
            return static_cast<App&>(*app);
        } else if constexpr (is_state_ptr) {
            return std::static_pointer_cast<typename state_type<Bare>::type>(state);
        } else if constexpr (is_state_ref) {
            return static_cast<Bare&>(*static_cast<Bare*>(state.get()));
        } else {
            return std::move(*value);
        }
    }
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {
    using value_type = T;
};

// Keeps a responder alive, never answered, until the process ends.
void park_unanswered(const Responder& r);

template <class T>
void answer_value(const Responder& r, T&& v) {
    if constexpr (mavelin::detail::is_written_json<std::decay_t<T>>::value)
        r.resolve(std::forward<T>(v).text);
    else
        r.resolve(json_text(v));
}

template <class R, class... P, std::size_t... I>
void invoke_body(R (*fn)(P...), Call& call, std::span<const std::string> keys, std::index_sequence<I...>) {
    (void)keys;
    std::tuple<Slot<P>...> slots;
    std::optional<std::string> failure;
    // Decode in parameter order, stopping at the first failure.
    ((failure ? void() : void(failure = std::get<I>(slots).fill(call, keys[I]))), ...);
    if (failure) {
        call.responder.reject(*failure);
        return;
    }
    if constexpr (std::is_void_v<R>) {
        fn(std::get<I>(slots).get()...);
        call.responder.resolve("null");
    } else if constexpr (is_result<R>::value) {
        R r = fn(std::get<I>(slots).get()...);
        if (!r.ok()) {
            call.responder.reject(r.error());
        } else if constexpr (std::is_void_v<typename is_result<R>::value_type>) {
            call.responder.resolve("null");
        } else if constexpr (std::is_same_v<typename is_result<R>::value_type, Unanswered>) {
            // The answer channel lives on unanswered, so the caller sees neither a value
            // nor a dropped call before the process goes.
            park_unanswered(call.responder);
        } else {
            answer_value(call.responder, std::move(r).value());
        }
    } else {
        answer_value(call.responder, fn(std::get<I>(slots).get()...));
    }
}

// Runs a body and turns whatever escapes it into the call's answer.
template <class R, class... P>
void run_guarded(R (*fn)(P...), Call& call, std::span<const std::string> keys) {
    try {
        invoke_body(fn, call, keys, std::index_sequence_for<P...>{});
    } catch (const mavelin::Error& e) {
        call.responder.reject(e.what());
    } catch (const std::exception& e) {
        report_panic(fmt::format("command `{}`: {}", call.name, e.what()));
        call.responder.reject(e.what());
    } catch (...) {
        report_panic(fmt::format("command `{}`: {}", call.name, kNonStringPanicPayload));
        call.responder.reject(fmt::format("command {} failed", call.name));
    }
}

}  // namespace detail

template <class R, class... P>
bool register_body(std::string_view name, R (*fn)(P...), std::vector<std::string> keys) {
    if (keys.size() != sizeof...(P))
        throw std::logic_error(fmt::format("command {}: {} keys for {} parameters", name, keys.size(), sizeof...(P)));
    return register_handler(name, [fn, keys = std::move(keys)](Call& call) { detail::run_guarded(fn, call, keys); });
}

}  // namespace mavelin::ipc

#define MAVELIN_REGISTER_COMMAND(fn, ...)                         \
    [[maybe_unused]] static const bool mavelin_registered_##fn = \
        ::mavelin::ipc::register_body(#fn, &fn, std::vector<std::string>{__VA_ARGS__})
