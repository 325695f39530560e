#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/peer_records.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::test {

// "sync.peers" as the peer store writes it: one whole record per device id.
inline std::string stored_peers(const std::vector<std::string>& ids) {
    std::vector<peers::PeerRecord> list;
    for (const auto& id : ids) {
        peers::PeerRecord r;
        r.device_id = id;
        r.name = "Gerät " + id;
        r.paired_at = "2026-01-01T00:00:00+00:00";
        list.push_back(r);
    }
    return peers::peers_json(list);
}

// A fresh settings.db and an in-memory credential store in place of the Secret Service.
class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override { secrets::use_credential_store(store); }
    void TearDown() override { secrets::use_credential_store(nullptr); }

    std::optional<std::string> current(std::string_view key) const { return store->peek(secrets::kService, key); }
    std::optional<std::string> setting(std::string_view key) const { return db.get(key); }

    TempDir dir;
    settings::SettingsDatabase db = settings::SettingsDatabase::open(dir.path());
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
};

// Captures both streams for the scope of a check on log lines.
struct CapturedLogs {
    CapturedLogs() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    void finish() {
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }
    std::string out, err;
};

}  // namespace mavelin::test
