#include "peers/peer_records.hpp"

#include "settings/settings_database.hpp"

namespace mavelin::peers {

std::vector<PeerRecord> load_peers(const settings::SettingsDatabase& db) noexcept {
    try {
        auto text = db.get(kPeersSetting);
        if (!text || text->empty()) return {};
        auto value = parse_lenient(*text);
        if (!value || !value->is_array()) return {};
        std::vector<PeerRecord> peers;
        peers.reserve(value->size());
        for (const auto& item : *value) {
            if (!item.is_object()) return {};
            peers.push_back(item.get<PeerRecord>());
        }
        return peers;
    } catch (...) {
        return {};
    }
}

}  // namespace mavelin::peers
