#pragma once
// The credential store: secrets (API keys, tokens, the TLS private key, passwords, source
// configurations) live in the desktop's Secret Service, one entry per key under the service
// "mavelin-v9"; "mavelin-v4" is only read, by the start-up migration. Without a Secret
// Service nothing is stored anywhere: there is no fallback file.
//
// The primitives (keychain_*) go through one process-wide CredentialStore: the Secret
// Service by default, an in-memory store in tests (use_credential_store). They take no lock
// of their own beyond choosing the store and may be called from any thread. They block while
// the Secret Service answers (a locked keyring asks the user to unlock it), each call at most
// ten seconds, so they belong on a worker or the command pool, never on the main thread.
// Whether a Secret Service exists is asked once per run. No function here writes a value to
// a log, a file or settings.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace mavelin::secrets {

inline constexpr std::string_view kService = "mavelin-v9";
inline constexpr std::string_view kLegacyService = "mavelin-v4";

// The one text a user sees when a secret could not be saved, whatever the cause.
inline constexpr std::string_view kStoreUnavailableText =
    "Schlüsselbund des Systems nicht verfügbar — Zugangsdaten werden nicht unverschlüsselt gespeichert.";

struct KeychainError {
    enum class Kind { NotFound, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string message;  // the store's own message (Unavailable only)
    // Unavailable because the store gave no answer in time (a locked keyring whose unlock
    // prompt nobody answers): the next call is likely to wait as long.
    bool unanswered = false;

    static KeychainError not_found() { return {Kind::NotFound, {}}; }
    static KeychainError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
    static KeychainError no_answer(std::string message) { return {Kind::Unavailable, std::move(message), true}; }
    bool is_not_found() const noexcept { return kind == Kind::NotFound; }
};

// "keychain entry not found" or "keychain unavailable: " + the store's message.
std::string fmt_keychain_error(const KeychainError& e);

// A value or the reason there is none.
struct KeychainLookup {
    std::optional<std::string> value;
    KeychainError error;  // meaningful only without a value

    bool ok() const noexcept { return value.has_value(); }
};

// nullopt is success.
using KeychainStatus = std::optional<KeychainError>;

// One operation order for every store: get answers NotFound for a missing entry and
// Unavailable for anything else; set creates or replaces and never answers NotFound;
// remove counts a missing entry as removed. Implementations are thread-safe and never throw.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // False when this run has no store at all (found once, logged once); every call then
    // answers Unavailable at once. Callers with many calls to make (the start-up
    // migrations) ask first and leave everything in place.
    virtual bool reachable() noexcept { return true; }
    virtual KeychainLookup get(std::string_view service, std::string_view key) noexcept = 0;
    virtual KeychainStatus set(std::string_view service, std::string_view key, std::string_view value) noexcept = 0;
    virtual KeychainStatus remove(std::string_view service, std::string_view key) noexcept = 0;
};

// The desktop's Secret Service over D-Bus (libsecret), default collection. Its first call
// asks whether there is a service; without one the store stays unreachable for the run.
// Each call gives up (Unavailable) after ten seconds without an answer. An entry in a
// locked keyring whose unlock is refused is Unavailable to get and remove, never NotFound.
std::shared_ptr<CredentialStore> make_secret_service_store();

// An in-memory store for tests of callers, with switches for the failure paths.
class MemoryCredentialStore : public CredentialStore {
public:
    bool reachable() noexcept override;
    KeychainLookup get(std::string_view service, std::string_view key) noexcept override;
    KeychainStatus set(std::string_view service, std::string_view key, std::string_view value) noexcept override;
    KeychainStatus remove(std::string_view service, std::string_view key) noexcept override;

    // Every call answers Unavailable ("no Secret Service" in tests).
    void set_available(bool available);
    // As a run that found no store at all: unreachable, every call Unavailable.
    void set_reachable(bool reachable);
    // Writes answer Unavailable; reads and removes still work.
    void refuse_writes(bool refuse);
    // Removes answer Unavailable and keep the entry; reads and writes still work.
    void refuse_removes(bool refuse);
    // Writes succeed but keep a different value, so a read-back does not match.
    void garble_writes(bool garble);
    // Reads of this key answer Unavailable.
    void make_unreadable(std::string key);
    // Reads of this key answer Unavailable as a store that gave no answer in time.
    void make_unanswered(std::string key);

    // Direct access for test set-up and checks, bypassing the switches.
    void put(std::string_view service, std::string_view key, std::string_view value);
    std::optional<std::string> peek(std::string_view service, std::string_view key) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::set<std::string> unreadable_;
    std::set<std::string> unanswered_;
    bool available_ = true;
    bool reachable_ = true;
    bool refuse_writes_ = false;
    bool refuse_removes_ = false;
    bool garble_writes_ = false;
};

// Replaces the process-wide store (tests); null goes back to the Secret Service.
void use_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

// Moves on after every keychain_set and keychain_delete of any key (refused ones too) and
// every use_credential_store, once the call is done. A reader that keeps a secret in
// memory takes the stamp before it reads and trusts its copy only while the stamp stays
// the same. Changes made outside this process (another program, the keyring being
// locked) do not move it. Never blocks.
std::uint64_t change_stamp() noexcept;

// The primitives, each on its own entry of (service, key).
KeychainLookup keychain_get(std::string_view key);         // "mavelin-v9"
KeychainLookup keychain_get_legacy(std::string_view key);  // "mavelin-v4", read only
KeychainStatus keychain_set(std::string_view key, std::string_view value);
KeychainStatus keychain_delete(std::string_view key);

// Writes a secret for a caller that shows failures to the user. On failure logs
// "[secrets] <key> not saved: <error>" and fails with kStoreUnavailableText; the value goes
// nowhere else.
Result<void> store_secret(std::string_view key, std::string_view value);
// Deletes a secret; a missing entry is success. The failure is the KeychainError's text.
Result<void> delete_secret(std::string_view key);
// Deletes a secret the user asked to be rid of (a sign-out, a disconnect). Fails with the
// removal's text only when the entry can still be read after it: a store that cannot be
// asked at all holds nothing a later start would read.
Result<void> remove_secret_for_good(std::string_view key);

}  // namespace mavelin::secrets
