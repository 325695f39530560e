// The peer store, the pairing window and the records exchanged with paired devices.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <limits>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "peers/device_identity.hpp"
#include "peers/device_overview.hpp"
#include "peers/discovery.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"
#include "peers/peer_track_meta.hpp"
#include "peers/remote_command.hpp"
#include "peers/remote_state.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder,
// its own database and its own in-memory credential store. The member order matters: the database
// opens inside dir, and since members are destroyed in reverse, it is gone before the folder
// object is.
struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    settings::SettingsDatabase db = settings::SettingsDatabase::open(dir.path());
    // Held here as well as handed to the code under test, so that a test can switch the store off,
    // put an entry into it or look at what is left in it.
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    void SetUp() override { secrets::use_credential_store(store); }
    void TearDown() override { secrets::use_credential_store(nullptr); }

    // The cursors, the feed ids and the last_* fields are left at their defaults, so records made
    // from the same id compare equal. Tests change single fields on the copy they get.
    static PeerRecord record(std::string id) {
        PeerRecord r;
        r.device_id = std::move(id);
        r.name = "Küche";
        r.platform = "windows";
        r.hosts = {"192.168.1.7"};
        r.https_port = 4535;
        r.fingerprint = std::string(64, 'a');
        // Only the hash of a token goes into the record. The plain text follows from the id: for
        // "d1" it is "token-d1", which is what a test presents to find this record again.
        r.incoming_hash = sha256_hex("token-" + r.device_id);
        r.paired_at = "2024-05-01T08:00:00+00:00";
        return r;
    }
};

}  // namespace

TEST_F(StoreFixture, StoredFormHasFourteenKeysInOrderAndReadsBack) {
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    const auto text = *db.get(kPeersSetting);
    // The whole text is compared, not the parsed values, so key order, spacing, the unescaped "ü"
    // and the two nulls are all fixed. A field added to the record or moved within it fails here
    // first.
    EXPECT_EQ(text,
              "[{\"device_id\":\"d1\",\"name\":\"Küche\",\"platform\":\"windows\",\"hosts\":[\"192.168.1.7\"],"
              "\"https_port\":4535,\"fingerprint\":\"" + std::string(64, 'a') + "\",\"incoming_hash\":\"" +
                  sha256_hex("token-d1") +
                  "\",\"cursor_in\":0,\"cursor_out\":0,\"feed_in\":\"\",\"feed_out\":\"\","
                  "\"paired_at\":\"2024-05-01T08:00:00+00:00\",\"last_sync\":null,\"last_error\":null}]");
    EXPECT_EQ(load_peers(db), std::vector{record("d1")});
}

TEST_F(StoreFixture, ReadingRules) {
    // This holds the members a record needs except the two cursors. Each case below appends its
    // own cursors, so one missing or malformed member decides the outcome.
    const std::string base = R"("device_id":"d","name":"n","platform":"p","hosts":[],"https_port":1,)"
                             R"("fingerprint":"","incoming_hash":"h","paired_at":"t")";
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {"[{" + base + R"(,"cursor_in":1,"cursor_out":2})", true},      // feed ids, last_* default
        {"[{" + base + R"(,"cursor_out":2})", false},                    // cursor_in missing
        {"[{" + base + R"(,"cursor_in":1.5,"cursor_out":2})", false},   // not an integer
        {"[{" + base + R"(,"cursor_in":1,"cursor_out":2,"x":{"y":1}})", true},  // unknown key skipped
        {R"([{"device_id":"d","name":"n","platform":"p","hosts":[],"https_port":-1,"fingerprint":"",)"
         R"("incoming_hash":"h","paired_at":"t","cursor_in":1,"cursor_out":2}])", false},
        {"[{" + base + R"(,"cursor_in":1,"cursor_out":2,"cursor_in":3}])", false},  // duplicate key
        {"{}", false},
    };
    for (const auto& c : cases) {
        // Cases that end in "}" still lack the bracket that closes the list, and it is added here.
        // "{}" would become the broken text "{}]", so the next line puts it back: that case is
        // about valid JSON that is an object instead of a list.
        auto text = c.text.back() == '}' ? c.text + "]" : c.text;
        if (c.text == "{}") text = c.text;
        EXPECT_EQ(parse_peers(text).has_value(), c.readable) << text;
    }
}

TEST_F(StoreFixture, UnreadableListIsKeptAsideBeforeAWriteReplacesIt) {
    // The text breaks off inside an object, so it is no JSON at all. Loading gives an empty list
    // rather than an error, and the next write is the moment the old text could be lost.
    db.set(kPeersSetting, "[{broken");
    EXPECT_TRUE(load_peers(db).empty());
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    bool kept = false;
    // The rest of the key after the prefix is left open by this test, so the copy is searched for
    // by prefix and by its exact text.
    for (const auto& [key, value] : db.get_all())
        if (key.starts_with("sync.peers.unreadable.") && value == "[{broken") kept = true;
    EXPECT_TRUE(kept);
    EXPECT_EQ(load_peers(db).size(), 1u);
}

// A list the store could not read at that moment is no empty list: removing one device,
// pairing another or any other change written over it forgot every paired device. The
// change fails with the store's text, and the list stays. Here the table is put behind a
// view whose reading of the list fails while every write goes through to the table.
TEST_F(StoreFixture, AListThatCannotBeReadIsNeverWrittenOver) {
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    ASSERT_TRUE(upsert_peer_record(db, record("d2")));
    // The stored text of both devices, taken while it can still be read. Each failing change below
    // is measured against it.
    const auto list = *db.get(kPeersSetting);
    // A second connection changes the schema under the open database. json('unreadable') raises
    // SQLite's malformed JSON error, and the CASE evaluates it only for the row with the list, so
    // other settings still read normally. The INSTEAD OF triggers pass writes on to the real
    // table; without them a write to the view would fail by itself and the test would prove
    // nothing about the order of reading and writing.
    sqlite::Connection::open((dir / "settings.db").string())
        .exec("ALTER TABLE settings RENAME TO settings_kept;"
              "CREATE VIEW settings AS SELECT key, CASE WHEN key = 'sync.peers' THEN json('unreadable') ELSE value "
              "END AS value FROM settings_kept;"
              "CREATE TRIGGER settings_insert INSTEAD OF INSERT ON settings BEGIN "
              "INSERT OR REPLACE INTO settings_kept (key, value) VALUES (NEW.key, NEW.value); END;"
              "CREATE TRIGGER settings_update INSTEAD OF UPDATE ON settings BEGIN "
              "UPDATE settings_kept SET value = NEW.value WHERE key = OLD.key; END;"
              "CREATE TRIGGER settings_delete INSTEAD OF DELETE ON settings BEGIN "
              "DELETE FROM settings_kept WHERE key = OLD.key; END;");
    // One change of each sort: taking a record out, adding one, altering a single one and altering
    // the whole list. Each has to read the list before it can write it, and that reading is what
    // fails here.
    const std::vector<std::pair<const char*, std::function<Result<void>()>>> changes = {
        {"remove", [&] { return remove_peer(db, "d1"); }},
        {"pair", [&] { return upsert_peer_record(db, record("d3")); }},
        {"sync result", [&] { return touch_peer_last_sync(db, "d2"); }},
        {"feeds restarted", [&] { return forget_peer_feed_positions(db); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(change().ok());
        // The list is read from the renamed table over a separate connection, because the view
        // would raise the same error for this key.
        const auto kept = sqlite::Connection::open((dir / "settings.db").string())
                              .query_text("SELECT value FROM settings_kept WHERE key = 'sync.peers'");
        EXPECT_EQ(kept, list);
    }
    // Nor does the devices panel show it as no paired devices at all.
    const auto overview = devices_overview_body(db, nullptr);
    // An error and an empty list must stay distinguishable to the caller, so the result carries a
    // text instead of a body without devices.
    ASSERT_FALSE(overview.ok());
    EXPECT_FALSE(overview.error().empty());
}

// The copy set aside and the list that replaces the text go in together: a copy that cannot
// be written (a full disk) must not leave the new list over the only text of every pairing.
TEST_F(StoreFixture, AnUnreadableListThatCannotBeKeptIsNotReplaced) {
    db.set(kPeersSetting, "[{broken");
    // The trigger aborts just the insert of the set-aside copy. Writing "sync.peers" itself would
    // succeed, so the old text survives only if the failed copy stops or undoes that write too.
    sqlite::Connection::open((dir / "settings.db").string())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key LIKE 'sync.peers.unreadable.%' "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_FALSE(upsert_peer_record(db, record("d1")));
    EXPECT_EQ(db.get(kPeersSetting), "[{broken");
}

TEST_F(StoreFixture, UpsertMovesToTheEndAndHostsMergeTrimmedUpToSixteen) {
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    ASSERT_TRUE(upsert_peer_record(db, record("d2")));
    auto again = record("d1");
    again.cursor_in = 9;
    // The id is already known, so the record is replaced and not doubled. The list goes from d1,
    // d2 to d2, d1, which is why the lines below look at index 1.
    ASSERT_TRUE(upsert_peer_record(db, again));
    auto peers = load_peers(db);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1].device_id, "d1");
    EXPECT_EQ(peers[1].cursor_in, 9);

    // The list mixes an address with blanks around it, an empty one and one already stored. With
    // the answering address and the twenty generated ones that makes 23 distinct addresses for 16
    // places: the empty entry takes none, and the repeated one takes no second.
    std::vector<std::string> further{"  10.0.0.2 ", "", "192.168.1.7"};
    for (int i = 0; i < 20; ++i) further.push_back("10.1.0." + std::to_string(i));
    ASSERT_TRUE(merge_peer_hosts(db, "d1", "10.0.0.1", further, ""));
    auto hosts = load_peers(db)[1].hosts;
    ASSERT_EQ(hosts.size(), 16u);
    EXPECT_EQ(hosts[0], "10.0.0.1");
    EXPECT_EQ(hosts[1], "192.168.1.7");
    EXPECT_EQ(hosts[2], "10.0.0.2");

    // The address was third in the list. The one that just worked moves to the front, and the port
    // is stored with it.
    ASSERT_TRUE(update_peer_host(db, "d1", "10.0.0.2", 7000, ""));
    EXPECT_EQ(load_peers(db)[1].hosts[0], "10.0.0.2");
    EXPECT_EQ(load_peers(db)[1].https_port, 7000);
    // A cursor for a device that is not in the list counts as success but must not change the
    // stored text, not even by adding a record for the unknown id.
    const auto before = *db.get(kPeersSetting);
    ASSERT_TRUE(set_peer_cursor_in(db, "unknown", 5, "f"));
    EXPECT_EQ(*db.get(kPeersSetting), before);
}

// An IPv6 address typed in brackets, as in a link, is the address without them: kept twice,
// the list would fill with one device's address and try it twice at each sync.
TEST_F(StoreFixture, AnIpv6AddressInBracketsIsTheSameAddress) {
    std::vector<std::string> hosts{"fd00::5"};
    // Blanks go first, then the brackets, and only then is the address compared. " [fd00::6] " and
    // "[fd00::6]" therefore end up as one entry, and "[fd00::5]" adds nothing to the bare form
    // already there.
    append_unique_hosts(hosts, {"[fd00::5]", " [fd00::6] ", "[fd00::6]", "10.0.0.1"});
    EXPECT_EQ(hosts, (std::vector<std::string>{"fd00::5", "fd00::6", "10.0.0.1"}));

    // A list stored in brackets before: the device answering at the bare address moves that
    // entry to the front instead of adding a second one.
    auto r = record("d1");
    r.hosts = {"10.0.0.1", "[fd00::5]"};
    ASSERT_TRUE(upsert_peer_record(db, r));
    ASSERT_TRUE(update_peer_host(db, "d1", "fd00::5", 7000, ""));
    EXPECT_EQ(load_peers(db)[0].hosts, (std::vector<std::string>{"fd00::5", "10.0.0.1"}));
    // The same address arrives bracketed as the answering one and bare among the named ones. Both
    // match the entry at the front, so the list stays as it was.
    ASSERT_TRUE(merge_peer_hosts(db, "d1", "[fd00::5]", {"fd00::5", "10.0.0.1"}, ""));
    EXPECT_EQ(load_peers(db)[0].hosts, (std::vector<std::string>{"fd00::5", "10.0.0.1"}));
}

// A laptop met on many networks: its list is full of addresses it has left. When it answers
// and names a second address it has now, that one is kept and a left one makes room.
TEST_F(StoreFixture, AddressesTheDeviceNamesNowDisplaceOnesItHasLeft) {
    auto r = record("d1");
    r.hosts.clear();
    // Sixteen addresses fill the list exactly, so that one more can only get in if another leaves.
    for (int i = 0; i < 16; ++i) r.hosts.push_back("10.9.0." + std::to_string(i));
    ASSERT_TRUE(upsert_peer_record(db, r));

    ASSERT_TRUE(merge_peer_hosts(db, "d1", "10.9.0.3", {"10.9.0.3", " 192.168.5.20 ", "10.9.0.7"}, ""));
    auto hosts = load_peers(db)[0].hosts;
    ASSERT_EQ(hosts.size(), 16u);
    EXPECT_EQ(hosts[0], "10.9.0.3");
    EXPECT_EQ(hosts.back(), "192.168.5.20");
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "10.9.0.7"), hosts.end());  // named, so kept
    EXPECT_EQ(std::find(hosts.begin(), hosts.end(), "10.9.0.15"), hosts.end());  // the last one it left goes

    // Named addresses alone beyond the limit: the list is still cut to 16, the answering one first.
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("172.16.0." + std::to_string(i));
    ASSERT_TRUE(merge_peer_hosts(db, "d1", "172.16.0.5", many, ""));
    hosts = load_peers(db)[0].hosts;
    ASSERT_EQ(hosts.size(), 16u);
    EXPECT_EQ(hosts[0], "172.16.0.5");
    EXPECT_EQ(hosts[1], "172.16.0.0");
}

TEST_F(StoreFixture, SyncResultKeepsLastSyncOnError) {
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    ASSERT_TRUE(record_peer_sync_result(db, "d1", std::nullopt, "T1"));
    // A failed run stores its text but leaves the time of the last good one: T2 appears nowhere,
    // and last_sync stays T1. The next success clears the error again.
    ASSERT_TRUE(record_peer_sync_result(db, "d1", std::string("kaputt"), "T2"));
    auto r = load_peers(db)[0];
    EXPECT_EQ(r.last_sync, "T1");
    EXPECT_EQ(r.last_error, "kaputt");
    ASSERT_TRUE(record_peer_sync_result(db, "d1", std::nullopt, "T3"));
    EXPECT_EQ(load_peers(db)[0].last_error, std::nullopt);
}

// A newer build keeps more about a paired device than this one knows. A sync run, a new
// address or a cursor written here must leave those members in place, or the newer build
// finds them gone when the user goes back to it.
TEST_F(StoreFixture, MembersOfANewerBuildOutliveThisBuildsWrites) {
    const std::string later = R"("protocol":3,"muted":{"until":"2027-01-01T00:00:00Z","why":["x"]})";
    auto first = peers_json({record("d1"), record("d2")});
    // The text ends with the brace of the second record and the bracket of the list. Inserting two
    // characters before the end therefore lands just behind the last member of d2; this check
    // guards that arithmetic.
    ASSERT_EQ(first.substr(first.size() - 2), "}]");
    // Only the second device carries them: the first's record stays as this build writes it.
    first.insert(first.size() - 2, "," + later);
    db.set(kPeersSetting, first);

    // Each of these calls writes the list anew, also the last one, which concerns d1 alone. The
    // foreign members of d2 have to survive changes to their own record as well as changes to its
    // neighbour.
    ASSERT_TRUE(record_peer_sync_result(db, "d2", std::nullopt, "T1"));
    ASSERT_TRUE(set_peer_cursor_in(db, "d2", 7, "feed"));
    // The last argument is stored as the device's name, which the check for "Bad" further down
    // relies on.
    ASSERT_TRUE(update_peer_host(db, "d2", "192.168.1.9", 4535, "Bad"));
    ASSERT_TRUE(record_peer_sync_result(db, "d1", std::nullopt, "T2"));

    const auto stored = json::parse(*db.get(kPeersSetting));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[0].contains("protocol"));
    // A missing member gives a null value here, which equals neither 3 nor the object, so a lost
    // member shows as a failed comparison and not as an exception.
    EXPECT_EQ(stored[1].value("protocol", json()), 3);
    EXPECT_EQ(stored[1].value("muted", json()), json::parse(R"({"until":"2027-01-01T00:00:00Z","why":["x"]})"));
    EXPECT_EQ(stored[1]["last_sync"], "T1");
    EXPECT_EQ(stored[1]["cursor_in"], 7);
    EXPECT_EQ(stored[1]["name"], "Bad");
    // Pairing the device anew is a new record: nothing of the old one is carried over.
    ASSERT_TRUE(upsert_peer_record(db, record("d2")));
    // Pairing puts the record at the end of the list, where d2 already stood, so index 1 is still
    // the same device.
    EXPECT_FALSE(json::parse(*db.get(kPeersSetting))[1].contains("protocol"));
}

// An earlier version without a credential store kept the token in "peer.<id>.fallback":
// until the migration has moved it, a device paired then is still called with it.
TEST_F(StoreFixture, TheTokenIsTheCredentialEntryElseTheEarlierVersionsSetting) {
    ASSERT_TRUE(upsert_peer_record(db, record("d1")));
    // A paired device without any stored token gives no value at all, which is not the same as the
    // empty token further down.
    EXPECT_EQ(peer_token(db, "d1"), std::nullopt);
    db.set("peer.d1.fallback", "plain");
    EXPECT_EQ(peer_token(db, "d1"), "plain");
    store->set_available(false);
    EXPECT_EQ(peer_token(db, "d1"), "plain") << "no credential store at all";
    store->set_available(true);
    // An entry that exists but is empty still comes before the older setting. The lookup has to
    // ask whether there is an entry, not whether its text is empty.
    store->put("mavelin-v9", "peer.d1", "");
    EXPECT_EQ(peer_token(db, "d1"), "") << "the entry wins, also when empty";
    // Removing a device also clears both places its token can be in. A token left behind would be
    // found again if the same id were paired later.
    ASSERT_TRUE(remove_peer(db, "d1"));
    EXPECT_EQ(store->peek("mavelin-v9", "peer.d1"), std::nullopt);
    EXPECT_EQ(db.get("peer.d1.fallback"), std::nullopt);
    // After the last device has gone the setting holds an empty list; the key itself is not
    // deleted.
    EXPECT_EQ(*db.get(kPeersSetting), "[]");
}

TEST_F(StoreFixture, PresentedTokenFindsTheFirstMatchingRecordExactly) {
    auto a = record("a");
    auto b = record("b");
    // Two records with one hash, so that the order of the list decides: a was stored first and
    // wins. Later in the test b alone is left and the same token finds b.
    b.incoming_hash = a.incoming_hash;
    ASSERT_TRUE(upsert_peer_record(db, a));
    ASSERT_TRUE(upsert_peer_record(db, b));
    EXPECT_EQ(find_peer_by_token(db, "token-a")->device_id, "a");
    // The token is hashed as it was sent. A trailing blank gives another hash, so nothing is
    // trimmed on this path, unlike with addresses or pairing codes.
    EXPECT_EQ(find_peer_by_token(db, "token-a "), std::nullopt);
    auto upper = record("c");
    // The same digest in capital letters does not match: the stored hash is compared as text, in
    // the lower case sha256_hex writes.
    upper.incoming_hash = ascii_upper(sha256_hex("token-c"));
    ASSERT_TRUE(upsert_peer_record(db, upper));
    EXPECT_EQ(find_peer_by_token(db, "token-c"), std::nullopt);

    // A list changed past the store (a settings reset, a restored snapshot) counts at once.
    ASSERT_TRUE(find_peer_by_token(db, "token-a"));
    // The list is set directly, without the peer functions. The lookup just before has succeeded,
    // so an answer remembered from it would show up here as a device that is still known.
    db.set(kPeersSetting, "[]");
    EXPECT_EQ(find_peer_by_token(db, "token-a"), std::nullopt);
    db.set(kPeersSetting, peers_json({b}));
    EXPECT_EQ(find_peer_by_token(db, "token-a")->device_id, "b");
    db.delete_key(kPeersSetting);
    EXPECT_EQ(find_peer_by_token(db, "token-a"), std::nullopt);
}

TEST(PairingWindow, TriesExpiryAndCodes) {
    // The window asks these two lambdas for the time and for the code. Both capture by reference,
    // so changing now or next steers it without waiting and without chance.
    auto now = std::chrono::steady_clock::time_point{};
    std::uint32_t next = 42;
    PairingWindow w([&] { return now; }, [&] { return next; });
    // The code is padded to six digits. With the source returning 42 the user reads "000042", and
    // that text, not the number, has to be entered.
    EXPECT_EQ(w.open(), "000042");
    using K = PairCodeCheck::Kind;
    const std::string guesser = "10.79.0.10", owner = "10.79.0.2";
    // Each caller has five tries, and the answer says how many are left after the wrong one: 4
    // down to 0.
    for (std::uint32_t left : {4u, 3u, 2u, 1u, 0u}) {
        auto c = w.verify("000041", guesser);
        EXPECT_EQ(c.kind, K::WrongCode);
        EXPECT_EQ(c.remaining, left);
    }
    // The guesser's tries are spent, even with the right code; the window stays the owner's.
    EXPECT_EQ(w.verify("000042", guesser).kind, K::NoWindow);
    EXPECT_TRUE(w.is_open());
    // The count belongs to the address. The owner's first wrong code leaves 4 although the other
    // caller has used up everything.
    EXPECT_EQ(w.verify("000040", owner).remaining, 4u);
    EXPECT_EQ(w.verify("000042", owner).kind, K::Accepted);
    // A code is good for one pairing: being accepted closes the window, and the same code then
    // finds none.
    EXPECT_EQ(w.verify("000042", owner).kind, K::NoWindow);

    next = 123456;
    w.open();
    // A code that is one digit short is simply a wrong one. Blanks and tabs around the right code,
    // as in the next line, are ignored.
    EXPECT_EQ(w.verify("12345", owner).kind, K::WrongCode);
    EXPECT_EQ(w.verify(" 123456\t", owner).kind, K::Accepted);
    EXPECT_EQ(w.verify("123456", owner).kind, K::NoWindow);

    w.open();
    // The window lasts 120 seconds and the end is exclusive: open after 119, closed at exactly
    // 120.
    now += std::chrono::seconds(119);
    EXPECT_TRUE(w.is_open());
    now += std::chrono::seconds(1);
    EXPECT_FALSE(w.is_open());
    // The expiry is reported once, so that the person entering the code learns why it failed.
    // After that there is no window any more. Closing it by hand, further down, never reports an
    // expiry.
    EXPECT_EQ(w.verify("123456", owner).kind, K::Expired);
    EXPECT_EQ(w.verify("123456", owner).kind, K::NoWindow);

    w.open();
    w.close();
    EXPECT_EQ(w.verify("123456", owner).kind, K::NoWindow);
}

// Guesses from many addresses at once (a hostile host with several, a network of them): each
// keeps its own five tries, but twenty wrong codes in all end the window for everyone.
TEST(PairingWindow, TwentyWrongCodesFromAnyNumberOfCallersEndTheWindow) {
    auto now = std::chrono::steady_clock::time_point{};
    PairingWindow w([&] { return now; }, [] { return 42u; });
    using K = PairCodeCheck::Kind;
    w.open();
    // Three callers use up their five tries each, 15 wrong codes together. Four more from another
    // address make 19, one short of the limit, and the window must still be open then.
    for (int caller = 0; caller < 3; ++caller)
        for (int i = 0; i < 5; ++i) ASSERT_EQ(w.verify("000041", "10.79.0." + std::to_string(10 + caller)).kind, K::WrongCode);
    for (std::uint32_t left : {4u, 3u, 2u, 1u}) EXPECT_EQ(w.verify("000040", "10.79.0.2").remaining, left);
    EXPECT_TRUE(w.is_open());
    // The twentieth wrong code comes from an address that has not guessed before. By its own count
    // it would have 4 tries left; it is told 0 because the window ends for everyone.
    const auto last = w.verify("000041", "10.79.0.99");
    EXPECT_EQ(last.kind, K::WrongCode);
    EXPECT_EQ(last.remaining, 0u);
    EXPECT_FALSE(w.is_open());
    // This caller still had one try of its own and now has the right code, yet the total has
    // already ended the window.
    EXPECT_EQ(w.verify("000042", "10.79.0.2").kind, K::NoWindow);

    // Spread over twenty addresses, one guess each, the same.
    w.open();
    // Opening again starts both counts from zero. Nineteen single guesses leave each caller its 4
    // tries, and the twentieth again reports 0.
    for (int caller = 0; caller < 19; ++caller) ASSERT_EQ(w.verify("000041", "10.80.0." + std::to_string(caller)).remaining, 4u);
    EXPECT_EQ(w.verify("000041", "10.80.0.19").remaining, 0u);
    EXPECT_EQ(w.verify("000042", "10.79.0.2").kind, K::NoWindow);
}

TEST(PairingWindow, LinkShortFingerprintAndQr) {
    // The first 16 of the 64 digits are shown, in groups of four. A shorter text is grouped the
    // same way, with a short last group.
    EXPECT_EQ(short_fingerprint("0123456789abcdef" + std::string(48, '0')), "0123 4567 89ab cdef");
    EXPECT_EQ(short_fingerprint("012345"), "0123 45");
    // Each value is percent-encoded by its UTF-8 bytes: the colons of the address become %3A, "ü"
    // becomes %C3%BC and the blank %20, not a plus sign.
    EXPECT_EQ(build_pair_link("fe80::1", 4535, "ff", "000042", "Küche PC"),
              "mavelin://pair?v=1&h=fe80%3A%3A1&p=4535&fp=ff&c=000042&n=K%C3%BCche%20PC");
    auto svg = pair_qr_svg("mavelin://pair?v=1&h=192.168.1.7");
    ASSERT_TRUE(svg);
    EXPECT_TRUE(svg->starts_with("<?xml"));
    // crispEdges tells an SVG renderer not to smooth the edges of the squares, which keeps the
    // code sharp for a camera.
    EXPECT_NE(svg->find("crispEdges"), std::string::npos);
}

TEST(PairingMessages, ReadingRulesAndWireOrder) {
    // feed_id and hosts may be absent and then read as empty. The list below shows the limits:
    // version has to be there, a feed_id of null is not the same as none, 1 is not a boolean, and
    // api may not be negative.
    auto hello = read_hello(R"({"api":2,"device_id":"d","name":"n","platform":"windows","version":"9.1.4","pairing_open":true})");
    EXPECT_EQ(hello.feed_id, "");
    EXPECT_TRUE(hello.hosts.empty());
    for (const char* bad : {
             R"({"api":2,"device_id":"d","name":"n","platform":"w","pairing_open":true})",
             R"({"api":2,"device_id":"d","name":"n","platform":"w","version":"v","pairing_open":true,"feed_id":null})",
             R"({"api":2,"device_id":"d","name":"n","platform":"w","version":"v","pairing_open":1})",
             R"({"api":-2,"device_id":"d","name":"n","platform":"w","version":"v","pairing_open":true})",
             R"("hello")",
         })
        EXPECT_THROW(read_hello(bad), Error) << bad;

    // In a request the fingerprint and the port are optional, and null counts as absent. A
    // response is stricter: a port of null is refused there.
    auto req = read_pair_request(R"({"code":"1","device_id":"d","name":"n","platform":"p","token_for_you":"t","hosts":[],"fingerprint":null})");
    EXPECT_EQ(req.fingerprint, std::nullopt);
    EXPECT_EQ(req.https_port, std::nullopt);
    // Member names are matched with their case, so "Code" does not stand in for the missing
    // "code". 70000 in the next line exceeds the highest port, 65535.
    EXPECT_THROW(read_pair_request(R"({"Code":"1","device_id":"d","name":"n","platform":"p","token_for_you":"t","hosts":[]})"), Error);
    EXPECT_THROW(read_pair_request(R"({"code":"1","device_id":"d","name":"n","platform":"p","token_for_you":"t","hosts":[],"https_port":70000})"), Error);
    EXPECT_THROW(read_pair_response(R"({"device_id":"d","name":"n","platform":"p","token_for_you":"t","hosts":[],"https_port":null})"), Error);
    try {
        (void)read_pair_request(R"({"code":"1","device_id":"d","code":"2","name":"n","platform":"p","token_for_you":"t","hosts":[]})");
        ADD_FAILURE() << "a repeated key was read";
    } catch (const Error& e) {
        // The two "code" members stand apart with another one between them. Neither value wins;
        // the message is refused with exactly this text.
        EXPECT_STREQ(e.what(), "duplicate field `code`");
    }

    EXPECT_TRUE(pair_request_body(req).starts_with("{\"code\""));
    // The port and the fingerprint that were not given are left out of the written request instead
    // of being sent as null, so it ends with hosts.
    EXPECT_TRUE(pair_request_body(req).ends_with("\"hosts\":[]}"));
    const auto answer = hello_answer(hello);
    EXPECT_TRUE(answer.starts_with("{\"api\":2"));
    EXPECT_TRUE(answer.ends_with("\"version\":\"9.1.4\"}"));

    // What a device sends is bounded before anything keeps or shows it.
    std::string many_hosts;
    for (int i = 0; i < 4000; ++i) many_hosts += fmt::format("\"10.{}.{}.1\",", i / 250, i % 250);
    many_hosts += "\"10.0.0.1\",\"" + std::string(300, 'h') + "\",\"a b\"";
    const std::string long_label(2000, 'p');
    // The same oversized members go into all three messages, so each reader is held to the same
    // limits. Texts meant for display are cut rather than refused: 50 letters of name become 40,
    // 2000 of platform become 32.
    const std::string fields = R"("name":")" + std::string(50, 'n') + R"(","platform":")" + long_label +
                               R"(","hosts":[)" + many_hosts + "]";
    auto big = read_pair_request(R"({"code":"1","device_id":"d","token_for_you":"t",)" + fields + "}");
    EXPECT_EQ(big.hosts.size(), kMaxStoredHosts);
    EXPECT_EQ(big.hosts[0], "10.0.0.1");
    EXPECT_EQ(big.platform, std::string(32, 'p'));
    EXPECT_EQ(big.name, std::string(40, 'n'));
    auto big_answer = read_pair_response(R"({"device_id":"d","token_for_you":"t","https_port":1,)" + fields + "}");
    EXPECT_EQ(big_answer.hosts.size(), kMaxStoredHosts);
    EXPECT_EQ(big_answer.platform.size(), 32u);
    auto big_hello = read_hello(R"({"api":2,"device_id":"d","version":")" + long_label +
                                R"(","pairing_open":true,)" + fields + "}");
    EXPECT_EQ(big_hello.hosts.size(), kMaxStoredHosts);
    EXPECT_EQ(big_hello.version.size(), 32u);
    EXPECT_EQ(big_hello.platform.size(), 32u);
    // Values that are compared or sent back are refused when too long, since a shortened token or
    // fingerprint would be a different one. Each case is one byte over its limit: 257, 129 and 65.
    struct TooLong {
        std::function<void()> read;
        const char* text;
    } too_long[] = {
        {[&] { read_pair_request(R"({"code":"1","device_id":"d","name":"n","platform":"p","hosts":[],"token_for_you":")" +
                                 std::string(257, 't') + "\"}"); },
         "field `token_for_you` longer than 256 bytes"},
        {[&] { read_pair_request(R"({"code":"1","device_id":"d","name":"n","platform":"p","hosts":[],"token_for_you":"t","fingerprint":")" +
                                 std::string(129, 'f') + "\"}"); },
         "field `fingerprint` longer than 128 bytes"},
        {[&] { read_hello(R"({"api":2,"device_id":"d","name":"n","platform":"p","version":"v","pairing_open":true,"feed_id":")" +
                          std::string(65, 'f') + "\"}"); },
         "field `feed_id` longer than 64 bytes"},
    };
    for (const auto& c : too_long) {
        try {
            c.read();
            // Reached only if the reader accepted the value. The reported text then names the
            // limit that did not hold.
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{
             {"0123abcd", true}, {"  ", false}, {"a/b", false}, {"a\nb", false}, {std::string(129, 'a'), false},
             {std::string(128, 'a'), true}})
        EXPECT_EQ(valid_peer_device_id(id), ok) << id;
}

// The tracks answer is written without a tree, and reads as the generic writer's sorted
// form to the byte: empty and full records, invalid UTF-8, a non-finite duration.
TEST(PeerLibrary, TracksAnswerIsTheSortedGenericForm) {
    // The full record gathers what needs escaping or care: a UTF-8 letter, quotes and a backslash
    // in the path, a lone 0xFF byte in the title, a negative year and a size of 2^40, which does
    // not fit in 32 bits.
    PeerTrack full;
    full.id = 7;
    full.path = "/m/\xC3\xA4 \"q\"\\.flac";
    full.title = "T\xFF";
    full.artist = "A";
    full.year = -1;
    full.duration = 61.5;
    full.bitrate = 320;
    full.channels = 2;
    full.file_size = 1ll << 40;
    full.date_added = "2024-01-01T00:00:00Z";
    full.rating = 5;
    full.audio_hash = "ab";
    PeerTrack odd;
    // JSON has no number for NaN; the generic writer puts null, and the direct one has to do the
    // same.
    odd.duration = std::numeric_limits<double>::quiet_NaN();
    // The expected text comes from the generic writer at run time, so a field added to the track's
    // JSON conversion but not to the direct writer fails here. The replace handler turns the bad
    // byte into the replacement character; the default one would throw.
    for (const auto& tracks : {std::vector<PeerTrack>{}, std::vector<PeerTrack>{full, odd, PeerTrack{}}})
        EXPECT_EQ(peer_tracks_answer(tracks), sorted_json(json(tracks)).dump(-1, ' ', false, sorted_json::error_handler_t::replace));
}

TEST(PeerClient, BaseUrl) {
    EXPECT_EQ(peer_base_url("192.168.1.7", 4535), "https://192.168.1.7:4535");
    // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
    // the port. An address that already has them, as below, gets no second pair.
    EXPECT_EQ(peer_base_url("fe80::1", 4535), "https://[fe80::1]:4535");
    EXPECT_EQ(peer_base_url("[fe80::1]", 4535), "https://[fe80::1]:4535");
    EXPECT_EQ(peer_base_url("host", 1), "https://host:1");
}

TEST(RemoteCommands, DecodingAndValidation) {
    // A command passes two stages, and a row names the one it should fail at. Five stars is the
    // top of the range: 6 decodes and is then refused by validation, while 300 already fails to
    // decode. A row with null in both fields passes both stages.
    struct Case {
        const char* body;
        const char* decode_error;  // substring, or null when it decodes
        const char* invalid;       // validation message, or null
    } cases[] = {
        {R"({"cmd":"toggle","x":1})", nullptr, nullptr},
        {R"({"position":3,"cmd":"seek"})", nullptr, nullptr},
        {R"({"cmd":"seek","position":-0.5})", nullptr, "ungültige Position"},
        {R"({"cmd":"Seek","position":1})", "unknown variant `Seek`", nullptr},
        {R"({"cmd":5})", "expected variant identifier", nullptr},
        {R"({"position":1})", "missing field `cmd`", nullptr},
        {R"("toggle")", "expected internally tagged enum RemoteCommand", nullptr},
        {R"({"cmd":"volume","volume":1})", nullptr, nullptr},
        {R"({"cmd":"volume","volume":1.0000001})", nullptr, "ungültige Lautstärke"},
        {R"({"cmd":"repeat","mode":"None"})", nullptr, "ungültiger Wiederholmodus"},
        {R"({"cmd":"rate","path":"a","stars":6})", nullptr, "ungültige Bewertung"},
        {R"({"cmd":"rate","path":"a","stars":300})", "invalid value", nullptr},
        {R"({"cmd":"rate","path":"a","stars":4.0})", "invalid type", nullptr},
        {R"({"cmd":"rate"})", "missing field `path`", nullptr},
        {R"({"cmd":"play_index","index":-1})", nullptr, "ungültige Position in der Liste"},
        {R"({"cmd":"play_paths","paths":[],"mode":"x"})", nullptr, "keine oder zu viele Titel"},
        {R"({"cmd":"play_paths","paths":["a"],"mode":"Replace"})", nullptr, "ungültiger Modus"},
        {R"({"cmd":"toggle"} x)", "", nullptr},
    };
    for (const auto& c : cases) {
        try {
            auto cmd = deserialize_remote_command(c.body);
            // Decoding succeeded, so a row that expects a decoding error ends the test here.
            ASSERT_EQ(c.decode_error, nullptr) << c.body;
            auto v = validate_remote_command(cmd);
            EXPECT_EQ(v.value_or(""), c.invalid ? c.invalid : "") << c.body;
            // The round trip also runs for commands that validation refused, as writing and
            // reading do not depend on the values being allowed.
            EXPECT_EQ(deserialize_remote_command(serialize_remote_command(cmd)), cmd);
        } catch (const Error& e) {
            ASSERT_NE(c.decode_error, nullptr) << c.body << ": " << e.what();
            // The last row expects the empty text, which is found in any message: there it matters
            // only that something after the object is refused.
            EXPECT_NE(std::string(e.what()).find(c.decode_error), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(serialize_remote_command(remote::Rate{"p", 4}), R"({"cmd":"rate","path":"p","stars":4})");
}

TEST(RemoteState, BumpRule) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    RemoteStateHub hub([&] { return now; });
    // A new hub already stands at revision 1, so a caller who knows nothing yet and passes 0 gets
    // a state back instead of waiting for a change.
    EXPECT_EQ(hub.wait(0, std::chrono::seconds(5)).rev, 1u);
    hub.publish({});
    EXPECT_EQ(hub.rev(), 2u);  // the first publish always counts
    hub.publish({});
    EXPECT_EQ(hub.rev(), 2u);

    PlayerSnapshot paused;
    paused.state = "paused";
    paused.position = 30;
    hub.publish(paused);
    auto rev = hub.rev();
    // While paused the position should not move, and a difference of up to 2 seconds is ignored,
    // the limit included: from 30, both 28 and 32 are quiet and 32.5 counts.
    for (auto [pos, bumps] : std::vector<std::pair<double, bool>>{{28.0, false}, {32.0, false}, {32.5, true}}) {
        auto s = paused;
        s.position = pos;
        hub.publish(s);
        EXPECT_EQ(hub.rev() != rev, bumps) << pos;
        // Puts the hub back to 30 so that the next position is measured from there. This step can
        // raise the revision itself, which is why rev is read again after it.
        hub.publish(paused);
        rev = hub.rev();
    }
    PlayerSnapshot playing = paused;
    playing.state = "playing";
    // While playing, the expected position moves with the clock. From 30, ten seconds later, it is
    // 40: 39 and 41.5 lie within 2 seconds of that, while 42.5 and 37.5 are 2.5 away and count as
    // a jump.
    for (auto [pos, bumps] : std::vector<std::pair<double, bool>>{{39.0, false}, {41.5, false}, {42.5, true}, {37.5, true}}) {
        hub.publish(playing);
        rev = hub.rev();
        now += std::chrono::seconds(10);
        auto s = playing;
        s.position = pos;
        hub.publish(s);
        EXPECT_EQ(hub.rev() != rev, bumps) << pos;
        playing.position = 30;
    }
    auto louder = playing;
    louder.volume = 0.5;
    rev = hub.rev();
    hub.publish(louder);
    EXPECT_NE(hub.rev(), rev);
    // Nothing newer than the revision passed in exists, so the wait runs out, here at once, and
    // returns the state unchanged.
    EXPECT_EQ(hub.wait(hub.rev(), std::chrono::seconds(0)).rev, hub.rev());

    // The state goes through the text form a remote device would get, so the writer and the strict
    // reader have to agree on the members.
    auto state = read_remote_state(parse_strict(dump(remote_state_json(hub.wait(0, std::chrono::seconds(0))))));
    EXPECT_EQ(state.rev, hub.rev());
    EXPECT_THROW(read_remote_state(parse_strict(R"({"rev":1,"live":true,"state":"s","position":0,"volume":0,"shuffle":false,"repeat":"","index":0,"count":0})")), Error);
}

TEST(PeerLibrary, ResourcesPathsAndTracks) {
    // A filter that is not given leaves no trace in the query. An empty one is a filter too and is
    // sent as "artist=", as the fourth line shows.
    EXPECT_EQ(tracks_resource({}, {}, {}, {}), "tracks");
    EXPECT_EQ(tracks_resource({}, {}, {}, "ä"), "tracks?album_artist=%C3%A4");
    EXPECT_EQ(tracks_resource("q", "A B", {}, {}), "tracks?q=q&artist=A%20B");
    EXPECT_EQ(tracks_resource({}, "", "C", {}), "tracks?artist=&album=C");
    // The path is encoded as a whole, separators included, so it stays one piece behind the device
    // id and the colon and backslashes of a Windows path survive.
    EXPECT_EQ(peer_track_uri("d1", "C:\\Music\\a b.mp3"), "peer://d1/C%3A%5CMusic%5Ca%20b.mp3");
    // The rating is missing here on purpose. It is required, so each good case has to add it and
    // the first bad one fails without it.
    const std::string base = R"("id":1,"path":"p","file_size":3,"date_added":"a","date_modified":"m")";
    // A duration written as a whole number is read as a floating-point one. The reverse does not
    // hold: a year of 2001.0 is refused below.
    EXPECT_EQ(read_peer_tracks("[{" + base + R"(,"rating":0,"duration":200,"extra":1}])")[0].duration, 200.0);
    for (const std::string& bad : {"[{" + base + "}]", "[{" + base + R"(,"rating":null}])",
                                   "[{" + base + R"(,"rating":300}])", "[{" + base + R"(,"rating":1,"year":2001.0}])"})
        EXPECT_THROW(read_peer_tracks(bad), Error) << bad;
}

// The library view keys and sorts these lists by the name: an entry without one must fail
// the listing here, not reach the view.
TEST(PeerLibrary, ArtistAndAlbumListsAreReadAsTheLibrarysRecords) {
    const auto artists = read_peer_artists(R"([{"album_count":1,"name":"A","track_count":2,"extra":0},)"
                                           R"({"album_count":0,"name":"","track_count":1}])");
    // The records list the track count before the album count, while the JSON has them the other
    // way round, so values mixed up in reading would show. An empty name is accepted; only a
    // missing or non-text one fails.
    EXPECT_EQ(artists, (std::vector<library::Artist>{{"A", 2, 1}, {"", 1, 0}}));
    const auto albums = read_peer_albums(R"([{"artist":null,"name":"B","track_count":3,"year":null},)"
                                         R"({"name":"C","track_count":1}])");
    // An artist or year of null and one left out read the same, as no value.
    EXPECT_EQ(albums, (std::vector<library::Album>{{"B", std::nullopt, std::nullopt, 3}, {"C", {}, {}, 1}}));
    EXPECT_TRUE(read_peer_artists("[]").empty());
    for (const std::string bad : {R"([{"album_count":1,"track_count":2}])", R"([{"album_count":1,"name":null,"track_count":2}])",
                                  R"([{"album_count":1,"name":7,"track_count":2}])", R"([{"album_count":1,"name":"A","track_count":2.5}])",
                                  R"(["A"])", R"({"name":"A"})"})
        EXPECT_ANY_THROW(read_peer_artists(bad)) << bad;
    for (const std::string bad : {R"([{"artist":"X","track_count":1}])", R"([{"name":"B","artist":3,"track_count":1}])"})
        EXPECT_ANY_THROW(read_peer_albums(bad)) << bad;
}

TEST(DeviceIdentity, OwnHostsAndName) {
    using A = platform::InterfaceAddress;
    std::vector<A> adapters{{"eth0", "fd00::5", true},    {"eth0", "192.168.1.7", false}, {"Docker0", "172.17.0.1", false},
                            {"lo", "127.0.0.1", false},   {"eth0", "fe80::1", true},      {"wlan0", "10.0.0.3", false}};
    // The primary address comes first and is not repeated when its adapter comes up. The loopback
    // and Docker addresses are left out, as another device could not reach this one there.
    EXPECT_EQ(own_host_list(std::string("192.168.1.7"), adapters),
              (std::vector<std::string>{"192.168.1.7", "10.0.0.3"}));
    // The ports listen on IPv4 only: no IPv6 address is handed out, not even a primary one.
    EXPECT_EQ(own_host_list(std::string("[fd00::5]"), adapters), (std::vector<std::string>{"192.168.1.7", "10.0.0.3"}));
    std::vector<A> many;
    // Ten usable addresses are cut to the eight that are handed out.
    for (int i = 0; i < 10; ++i) many.push_back({"eth0", "10.0.1." + std::to_string(i), false});
    EXPECT_EQ(own_host_list(std::nullopt, many).size(), 8u);

    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    EXPECT_FALSE(set_device_name(db, "   "));
    // One character over the limit of 40 is refused, not shortened, unlike a name that arrives
    // from another device.
    EXPECT_EQ(set_device_name(db, std::string(41, 'x')).error(), kNameLengthText);
    std::string wide;
    // Forty letters of two bytes each make 80 bytes, so the limit counts characters. The blanks
    // around them go before the counting, otherwise these would be 43.
    for (int i = 0; i < 40; ++i) wide += "ä";
    EXPECT_TRUE(set_device_name(db, "  " + wide + " "));
    EXPECT_EQ(device_name(db), wide);
}

// Linux shells do not export HOSTNAME: without the setting and the variables the name is the
// one the kernel reports, so two paired machines are not both "Mavelin-PC".
TEST(DeviceIdentity, NameFallsBackToTheKernelsHostName) {
    // Takes a variable out of the environment for the length of the test and puts its former value
    // back at the end, so that tests running later in the same process find it as it was.
    struct SavedEnv {
        std::string name;
        std::optional<std::string> value;
        explicit SavedEnv(std::string n) : name(std::move(n)) {
            // The text is copied before the variable is removed, because the pointer from getenv
            // need not stay valid after that.
            if (const char* v = std::getenv(name.c_str())) value = v;
            ::unsetenv(name.c_str());
        }
        ~SavedEnv() {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
    } computer("COMPUTERNAME"), host("HOSTNAME");
    // The buffer is zeroed and one byte is held back from gethostname. The name therefore ends in
    // a zero even where a long one is cut without one.
    char kernel[256] = {};
    ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
    if (std::string_view(kernel).empty()) GTEST_SKIP() << "this machine has no host name";

    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    EXPECT_EQ(device_name(db), kernel);
    ::setenv("HOSTNAME", "given-name", 1);
    // The variable comes before the kernel's name, and the change is seen on the next call: the
    // earlier answer is not kept.
    EXPECT_EQ(device_name(db), "given-name");
    ::unsetenv("HOSTNAME");
}

TEST(Discovery, OneEntryPerDeviceSortedByteWise) {
    using R = platform::MdnsResolved;
    // Each entry stands for one rule: b is found twice, one has only an IPv6 address, one has no
    // id, one is this device itself and one has no name. "A" and "a" are different ids.
    std::vector<R> found{
        {"x", "h", {"10.0.0.2"}, 1, {{"id", "b"}, {"name", "b"}}},
        {"x", "h", {"fe80::1", "10.0.0.3"}, 2, {{"id", "A"}, {"name", "A"}, {"tls_fp", "ABCD"}}},
        {"x", "h", {"10.0.0.4"}, 3, {{"id", "a"}, {"name", "a"}}},
        {"x", "h", {"10.0.0.9"}, 3, {{"id", "b"}, {"name", "b"}}},
        {"x", "h", {"fe80::2"}, 3, {{"id", "v6only"}}},
        {"x", "h", {"10.0.0.5"}, 3, {{"name", "no id"}}},
        {"x", "h", {"10.0.0.6"}, 3, {{"id", "self"}}},
        {"x", "h", {"10.0.0.7"}, 3, {{"id", "unnamed"}}},
    };
    auto list = peers_from_resolutions(found, "self");
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p.name);
    // Byte order puts capitals before small letters, so "Mavelin", the name given to the unnamed
    // device, comes before "a". The entries with no id, with this device's own id and without an
    // IPv4 address are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Mavelin", "a", "b"}));
    EXPECT_EQ(list[0].fingerprint, "abcd");
    EXPECT_EQ(list[0].host, "10.0.0.3");
    EXPECT_EQ(list[3].host, "10.0.0.9");
}

// Covers of a paired device's tracks are kept in memory for the next play: full-size scans
// of tens of megabytes, one copy per track of the album, must not add up to gigabytes.
TEST(PeerCoverCache, HoldsCoversWithinAByteBoundAndAlwaysTheNewest) {
    // The cache belongs to the process and not to a test object, so it is emptied first; the byte
    // and entry counts below would otherwise include covers put in elsewhere.
    clear_peer_caches();
    const auto cover = [](std::size_t bytes, char fill) {
        return std::optional<audio::AlbumArt>(audio::AlbumArt{std::string(bytes, fill), "image/jpeg"});
    };
    const std::size_t scan = 20u << 20;
    const std::string album = "peer://dev/%2Fm%2FScans%2F";
    // Six scans of 20 MiB come to 120 MiB. The bound is checked after each insert, and so is the
    // cover just added: making room must not drop the newest one.
    for (char n = '1'; n <= '6'; ++n) {
        insert_peer_cover(album + n + ".flac", cover(scan, n));
        EXPECT_LE(peer_cover_cache_bytes(), kPeerCoverCacheBytes) << n;
        // There are two layers of optional: the outer one tells whether the track is in the cache,
        // the inner one whether it has a cover. The fill character shows that it is this track's
        // cover and not another's.
        const auto newest = cached_peer_cover(album + n + ".flac");
        ASSERT_TRUE(newest && *newest) << n;
        EXPECT_EQ((*newest)->data.front(), n);
    }
    // A track without a cover is remembered at no cost in bytes, and one cover replaced by
    // another counts once.
    insert_peer_cover("peer://dev/%2Fm%2Fnone.flac", std::nullopt);
    insert_peer_cover(album + "6.flac", cover(scan, 'x'));
    EXPECT_LE(peer_cover_cache_bytes(), kPeerCoverCacheBytes);
    const auto none = cached_peer_cover("peer://dev/%2Fm%2Fnone.flac");
    // Known to have no cover is an answer of its own. Without it each play would ask the other
    // device again.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // One cover over the bound by itself is still the one asked for now.
    insert_peer_cover("peer://dev/%2Fm%2Fhuge.flac", cover(kPeerCoverCacheBytes + 1, 'h'));
    const auto huge = cached_peer_cover("peer://dev/%2Fm%2Fhuge.flac");
    ASSERT_TRUE(huge && *huge);
    // The oversized cover has displaced everything else, the entry without a cover included, and
    // stays alone although it exceeds the bound.
    EXPECT_EQ(peer_cover_cache_size(), 1u);
    clear_peer_caches();
    EXPECT_EQ(peer_cover_cache_bytes(), 0u);
}
