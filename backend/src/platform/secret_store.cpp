#include "platform/secret_store.hpp"

#include <atomic>

// The search that reports locked entries apart is of the API libsecret marks as open to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "core/log.hpp"
#include "platform/session_bus.hpp"

namespace mavelin::secrets {

std::string fmt_keychain_error(const KeychainError& e) {
    if (e.is_not_found()) return "keychain entry not found";
    return "keychain unavailable: " + e.message;
}

// ------------------------------------------------------------------ Secret Service

namespace {

// Entries are found by these two attributes; the label only names the entry in keyring
// tools and holds no secret.
const SecretSchema kSchema = {
    "com.mavelin.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
    bool cancelled() const { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

constexpr unsigned kCallTimeoutMs = 10'000;
const char* const kNoAnswer =
    "the Secret Service gave no answer within 10 s (a locked keyring waits for its unlock prompt)";

// After the cancel, how long a call gets to come back before it is given up.
constexpr unsigned kCancelGraceMs = 1'000;

// Runs one asynchronous libsecret call to its end on a main context of the calling thread's
// own, as the *_sync calls do, but cancels it once kCallTimeoutMs have passed: a keyring's
// unlock prompt that nobody answers, or a service that hangs, ends in a cancelled call
// instead of a wait of D-Bus time-outs, one after another. `start` begins the call with a
// cancellable, the completion callback and its data; the result comes back referenced.
// `timed_out` tells whether it was cancelled: a call cancelled while the unlock prompt is
// open may come back with neither a value nor an error, which must not read as "no entry",
// or not come back at all (libsecret then never completes it). Null is a call given up
// kCancelGraceMs after its cancel; its completion data is left allocated, since a late
// completion would still write into it.
template <class Start>
GAsyncResult* run_bounded(Start&& start, bool& timed_out) {
    struct Completion {
        GAsyncResult* result = nullptr;
    };
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    auto* completion = new Completion;
    start(cancel,
          +[](GObject*, GAsyncResult* r, gpointer data) {
              static_cast<Completion*>(data)->result = G_ASYNC_RESULT(g_object_ref(r));
          },
          completion);
    GSource* timer = g_timeout_source_new(kCallTimeoutMs);
    g_source_set_callback(
        timer, +[](gpointer c) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, context);
    bool given_up = false;
    GSource* deadline = g_timeout_source_new(kCallTimeoutMs + kCancelGraceMs);
    g_source_set_callback(
        deadline, +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &given_up, nullptr);
    g_source_attach(deadline, context);
    while (!completion->result && !given_up) g_main_context_iteration(context, TRUE);
    timed_out = g_cancellable_is_cancelled(cancel);
    GAsyncResult* result = completion->result;
    if (result) delete completion;
    for (GSource* source : {timer, deadline}) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

std::string error_text(const GErrorHolder& err) { return err.cancelled() ? kNoAnswer : err.text(); }

const char* const kLockedEntry = "the keyring holding the entry is locked and was not unlocked";

// A lookup or clear of an entry in a locked keyring whose unlock is refused (its prompt
// dismissed, or no prompter in this session) comes back from libsecret as if there were no
// entry: no value, or nothing cleared, and no error either. Only the service's own search,
// which does not unlock, tells the two apart (the items' cached Locked property does not:
// it still says unlocked after a lock). Null when no entry of (service, key) is locked.
std::optional<KeychainError> locked_entry(SecretService* secrets, const std::string& service, const std::string& key) {
    GHashTable* attributes =
        secret_attributes_build(&kSchema, "service", service.c_str(), "key", key.c_str(), nullptr);
    bool timed_out = false;
    GAsyncResult* result = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_service_search_for_dbus_paths(secrets, &kSchema, attributes, c, cb, data);
        },
        timed_out);
    g_hash_table_unref(attributes);
    if (!result) return KeychainError::no_answer(kNoAnswer);
    GErrorHolder err;
    gchar** locked = nullptr;
    secret_service_search_for_dbus_paths_finish(secrets, result, nullptr, &locked, &err.error);
    g_object_unref(result);
    const bool any_locked = locked && locked[0];
    g_strfreev(locked);
    if (timed_out) return KeychainError::no_answer(kNoAnswer);
    if (err.error) return KeychainError::unavailable(error_text(err));
    if (any_locked) return KeychainError::unavailable(kLockedEntry);
    return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
public:
    ~SecretServiceStore() override {
        if (service_) g_object_unref(service_);
    }

    bool reachable() noexcept override {
        std::call_once(probed_, [this] { probe(); });
        return !absence_;
    }

    KeychainLookup get(std::string_view service, std::string_view key) noexcept override {
        try {
            if (!reachable()) return {std::nullopt, KeychainError::unavailable(*absence_)};
            std::string s(service), k(key);
            bool timed_out = false;
            GAsyncResult* result = run_bounded(
                [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                    secret_password_lookup(&kSchema, c, cb, data, "service", s.c_str(), "key", k.c_str(), nullptr);
                },
                timed_out);
            if (!result) return {std::nullopt, KeychainError::no_answer(kNoAnswer)};
            GErrorHolder err;
            gchar* value = secret_password_lookup_finish(result, &err.error);
            g_object_unref(result);
            if (timed_out) {
                if (value) secret_password_free(value);
                return {std::nullopt, KeychainError::no_answer(kNoAnswer)};
            }
            if (err.error) return {std::nullopt, KeychainError::unavailable(error_text(err))};
            if (!value) {
                if (auto locked = locked_entry(service_, s, k)) return {std::nullopt, std::move(*locked)};
                return {std::nullopt, KeychainError::not_found()};
            }
            KeychainLookup out{std::string(value), {}};
            secret_password_free(value);  // wipes the copy libsecret kept
            return out;
        } catch (...) {
            return {std::nullopt, KeychainError::unavailable("out of memory")};
        }
    }

    KeychainStatus set(std::string_view service, std::string_view key, std::string_view value) noexcept override {
        try {
            if (!reachable()) return KeychainError::unavailable(*absence_);
            std::string s(service), k(key), v(value);
            std::string label = s + ": " + k;
            bool timed_out = false;
            GAsyncResult* result = run_bounded(
                [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                    secret_password_store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), c, cb,
                                          data, "service", s.c_str(), "key", k.c_str(), nullptr);
                },
                timed_out);
            std::fill(v.begin(), v.end(), '\0');
            if (!result) return KeychainError::no_answer(kNoAnswer);
            GErrorHolder err;
            gboolean ok = secret_password_store_finish(result, &err.error);
            g_object_unref(result);
            if (timed_out) return KeychainError::no_answer(kNoAnswer);
            if (!ok || err.error)
                return KeychainError::unavailable(err.error ? error_text(err) : "the store refused the value");
            return std::nullopt;
        } catch (...) {
            return KeychainError::unavailable("out of memory");
        }
    }

    KeychainStatus remove(std::string_view service, std::string_view key) noexcept override {
        try {
            if (!reachable()) return KeychainError::unavailable(*absence_);
            std::string s(service), k(key);
            bool timed_out = false;
            GAsyncResult* result = run_bounded(
                [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                    secret_password_clear(&kSchema, c, cb, data, "service", s.c_str(), "key", k.c_str(), nullptr);
                },
                timed_out);
            if (!result) return KeychainError::no_answer(kNoAnswer);
            GErrorHolder err;
            const bool cleared = secret_password_clear_finish(result, &err.error);
            g_object_unref(result);
            if (timed_out) return KeychainError::no_answer(kNoAnswer);
            if (err.error) return KeychainError::unavailable(error_text(err));
            // FALSE without an error is nothing deleted: success only when there was
            // nothing, not when the entry sits locked where it was.
            if (!cleared) return locked_entry(service_, s, k);
            return std::nullopt;
        } catch (...) {
            return KeychainError::unavailable("out of memory");
        }
    }

private:
    // Whether there is a Secret Service at all is asked once per run: without a session bus
    // each call would start its own dbus-launch, and without a service each would wait for
    // the bus to say so. The session it opens is the one every later call shares.
    void probe() noexcept {
        try {
            // libsecret reaches the service over the session bus; where none can exist, it
            // is not asked.
            if (auto absent = platform::session_bus_absent()) {
                absence_ = std::move(absent);
                log::error("[secrets] no credential store in this run (nothing is stored): {}", *absence_);
                return;
            }
            bool timed_out = false;
            GAsyncResult* result = run_bounded(
                [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                    secret_service_get(SECRET_SERVICE_NONE, c, cb, data);
                },
                timed_out);
            GErrorHolder err;
            SecretService* service = nullptr;
            if (result) {
                service = secret_service_get_finish(result, &err.error);
                g_object_unref(result);
            }
            if (service && !err.error) {
                result = run_bounded(
                    [service](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                        secret_service_ensure_session(service, c, cb, data);
                    },
                    timed_out);
                if (result) {
                    secret_service_ensure_session_finish(service, result, &err.error);
                    g_object_unref(result);
                }
            }
            if (service && (err.error || timed_out)) g_clear_object(&service);
            service_ = service;  // kept for the run, as libsecret keeps it for its own calls
            if (!service || err.error || timed_out) {
                absence_ = err.error ? error_text(err) : timed_out ? std::string(kNoAnswer) : "no Secret Service";
                log::error("[secrets] no credential store in this run (nothing is stored): {}", *absence_);
            }
        } catch (...) {
            absence_ = "out of memory";
        }
    }

    std::once_flag probed_;
    std::optional<std::string> absence_;  // set once, inside call_once
    SecretService* service_ = nullptr;    // set once, inside call_once, when there is one
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
std::atomic<std::uint64_t> g_change_stamp{0};

// After the change, never before: a reader that took the stamp and then read is either
// shown the change or sees the stamp move past the one it took.
void note_change() noexcept { g_change_stamp.fetch_add(1); }

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

void use_credential_store(std::shared_ptr<CredentialStore> store) {
    {
        std::lock_guard lock(g_store_mutex);
        g_store = std::move(store);
    }
    note_change();
}

std::uint64_t change_stamp() noexcept { return g_change_stamp.load(); }

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = make_secret_service_store();
    return g_store;
}

// ------------------------------------------------------------------ in-memory store

namespace {
const char* const kNoStore = "no Secret Service on the session bus";
}

bool MemoryCredentialStore::reachable() noexcept {
    std::lock_guard lock(mutex_);
    return reachable_;
}

void MemoryCredentialStore::set_reachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
    if (!reachable) available_ = false;
}

KeychainLookup MemoryCredentialStore::get(std::string_view service, std::string_view key) noexcept {
    std::lock_guard lock(mutex_);
    if (!available_) return {std::nullopt, KeychainError::unavailable(kNoStore)};
    if (unreadable_.count(std::string(key))) return {std::nullopt, KeychainError::unavailable("entry not readable")};
    if (unanswered_.count(std::string(key))) return {std::nullopt, KeychainError::no_answer("no answer")};
    auto it = entries_.find({std::string(service), std::string(key)});
    if (it == entries_.end()) return {std::nullopt, KeychainError::not_found()};
    return {it->second, {}};
}

KeychainStatus MemoryCredentialStore::set(std::string_view service, std::string_view key,
                                          std::string_view value) noexcept {
    std::lock_guard lock(mutex_);
    if (!available_) return KeychainError::unavailable(kNoStore);
    if (refuse_writes_) return KeychainError::unavailable("the store refused the value");
    std::string stored(value);
    if (garble_writes_) stored += "~";
    entries_[{std::string(service), std::string(key)}] = std::move(stored);
    return std::nullopt;
}

KeychainStatus MemoryCredentialStore::remove(std::string_view service, std::string_view key) noexcept {
    std::lock_guard lock(mutex_);
    if (!available_) return KeychainError::unavailable(kNoStore);
    if (refuse_removes_) return KeychainError::unavailable("the store refused the removal");
    entries_.erase({std::string(service), std::string(key)});
    return std::nullopt;
}

void MemoryCredentialStore::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}
void MemoryCredentialStore::refuse_writes(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_writes_ = refuse;
}
void MemoryCredentialStore::refuse_removes(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_removes_ = refuse;
}
void MemoryCredentialStore::garble_writes(bool garble) {
    std::lock_guard lock(mutex_);
    garble_writes_ = garble;
}
void MemoryCredentialStore::make_unreadable(std::string key) {
    std::lock_guard lock(mutex_);
    unreadable_.insert(std::move(key));
}
void MemoryCredentialStore::make_unanswered(std::string key) {
    std::lock_guard lock(mutex_);
    unanswered_.insert(std::move(key));
}
void MemoryCredentialStore::put(std::string_view service, std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(key)}] = std::string(value);
}
std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(key)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}
std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ------------------------------------------------------------------ primitives and wrappers

KeychainLookup keychain_get(std::string_view key) { return credential_store()->get(kService, key); }
KeychainLookup keychain_get_legacy(std::string_view key) { return credential_store()->get(kLegacyService, key); }

KeychainStatus keychain_set(std::string_view key, std::string_view value) {
    auto status = credential_store()->set(kService, key, value);
    // Counted even when refused: a store that timed out may have taken the value.
    note_change();
    // set never answers NotFound; a store that does is treated as unavailable.
    if (status && status->is_not_found()) return KeychainError::unavailable("keychain entry not found");
    return status;
}

KeychainStatus keychain_delete(std::string_view key) {
    auto status = credential_store()->remove(kService, key);
    note_change();
    if (status && status->is_not_found()) return std::nullopt;
    return status;
}

Result<void> store_secret(std::string_view key, std::string_view value) {
    if (auto err = keychain_set(key, value)) {
        log::error("[secrets] {} not saved: {}", key, fmt_keychain_error(*err));
        return fail(std::string(kStoreUnavailableText));
    }
    return {};
}

Result<void> delete_secret(std::string_view key) {
    if (auto err = keychain_delete(key)) return fail(fmt_keychain_error(*err));
    return {};
}

Result<void> remove_secret_for_good(std::string_view key) {
    auto removed = delete_secret(key);
    if (!removed && keychain_get(key).ok()) return removed;
    return {};
}

}  // namespace mavelin::secrets
