// Chromecast and AirPlay discovery: how resolved announcements become records (ids,
// names, fall-backs, the merge by id), and a real browse through avahi-daemon in a network
// namespace of its own, announcing from static service files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sinks/mdns_discovery.hpp"
#include "support/avahi_daemon.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::sinks {
namespace {

platform::MdnsInstance instance(std::string name, std::string type, std::vector<std::pair<std::string, std::optional<std::string>>> txt,
                                std::uint16_t port = 7000, std::string ip = "192.168.1.20") {
    platform::MdnsInstance i;
    // The full name escapes the instance's dots and backslashes, as the avahi layer does.
    i.full_name.clear();
    for (char c : name) {
        if (c == '.' || c == '\\') i.full_name += '\\';
        i.full_name += c;
    }
    i.full_name += "." + type + ".local.";
    i.instance = std::move(name);
    i.host = "box.local";
    i.ipv4 = std::move(ip);
    i.port = port;
    i.txt = std::move(txt);
    return i;
}

TEST(MdnsRecords, ChromecastFallbacks) {
    auto full = cast_device_from(instance("Chromecast-1", "_googlecast._tcp", {{"id", "abc"}, {"fn", "Küche"}, {"md", "Nest Audio"}}, 8009));
    ASSERT_TRUE(full);
    EXPECT_EQ(json(*full).dump(), R"({"id":"abc","name":"Küche","model":"Nest Audio","ip":"192.168.1.20","port":8009})");
    auto bare = cast_device_from(instance("Chromecast-2", "_googlecast._tcp", {}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->id, "Chromecast-2._googlecast._tcp.local.");
    EXPECT_EQ(bare->name, "box.local");
    EXPECT_EQ(bare->model, "Chromecast");
    EXPECT_FALSE(cast_device_from(instance("v6-only", "_googlecast._tcp", {}, 8009, "")));
}

// Receivers of other makers announce odd TXT records: an empty "id" (two of them would
// share one registry key and only the first be listed), an empty "fn" (a blank entry in
// the picker), a name in their own code page. Names in other scripts stay as they are.
TEST(MdnsRecords, ChromecastOddTxtFallsBackOrReads) {
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> txt;
        std::string id, name, model;
    } cases[] = {
        {{{"id", ""}, {"fn", ""}, {"md", ""}}, "TV._googlecast._tcp.local.", "box.local", "Chromecast"},
        {{{"id", std::nullopt}, {"fn", std::nullopt}, {"md", "  "}}, "TV._googlecast._tcp.local.", "box.local", "Chromecast"},
        {{{"ID", "\xFF\xFE"}, {"FN", " K\xFC" "che "}, {"Md", "Fernseher \x96 2"}}, "TV._googlecast._tcp.local.", "Küche", "Fernseher – 2"},
        {{{"id", "a1b2"}, {"fn", "客厅の テレビ"}, {"md", "Google TV"}}, "a1b2", "客厅の テレビ", "Google TV"},
    };
    for (const auto& c : cases) {
        auto d = cast_device_from(instance("TV", "_googlecast._tcp", c.txt, 8009));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, c.id);
        EXPECT_EQ(d->name, c.name);
        EXPECT_EQ(d->model, c.model);
    }
    auto first = cast_device_from(instance("Chromecast-A", "_googlecast._tcp", {{"id", ""}}, 8009));
    auto second = cast_device_from(instance("Chromecast-B", "_googlecast._tcp", {{"id", ""}}, 8009));
    EXPECT_NE(first->id, second->id);
}

TEST(MdnsRecords, AirPlayIdsNamesAndTxt) {
    struct Case {
        platform::MdnsInstance in;
        std::string id, name, model;
    } cases[] = {
        {instance("Wohnzimmer", "_airplay._tcp", {{"deviceid", "AA:BB"}, {"model", "AppleTV5,3"}}), "AA:BB", "Wohnzimmer", "AppleTV5,3"},
        {instance("AABB@Wohnzimmer", "_raop._tcp", {{"am", "AudioAccessory1,1"}}), "AudioAccessory1,1", "AABB@Wohnzimmer", "AudioAccessory1,1"},
        {instance("Box", "_airplay._tcp", {{"UUID", "u-1"}}), "u-1", "Box", "AirPlay"},
        {instance("Plain", "_airplay._tcp", {}), "Plain._airplay._tcp.local.", "Plain", "AirPlay"},
        // Present without a value, or not UTF-8: the empty text, no fall-back.
        {instance("Empty", "_airplay._tcp", {{"deviceid", std::nullopt}, {"model", "\xC3\x28"}}), "", "Empty", ""},
        {instance("__Under\\score", "_airplay._tcp", {}), "__Under\\\\score._airplay._tcp.local.", "Underscore", "AirPlay"},
        // A dot of the name is the name's: two receivers differing after it stay apart.
        {instance("St. Anna Küche", "_airplay._tcp", {}), "St\\. Anna Küche._airplay._tcp.local.", "St. Anna Küche", "AirPlay"},
        {instance("St. Anna Bad", "_airplay._tcp", {}), "St\\. Anna Bad._airplay._tcp.local.", "St. Anna Bad", "AirPlay"},
    };
    for (const auto& c : cases) {
        auto d = airplay_device_from(c.in, AirPlayFlavor::Modern);
        ASSERT_TRUE(d) << c.in.full_name;
        EXPECT_EQ(d->id, c.id) << c.in.full_name;
        EXPECT_EQ(d->name, c.name) << c.in.full_name;
        EXPECT_EQ(d->model, c.model) << c.in.full_name;
    }
    EXPECT_FALSE(airplay_device_from(instance("v6", "_airplay._tcp", {}, 7000, ""), AirPlayFlavor::Modern));
}

TEST(MdnsRecords, AirPlayMergeByIdPrefersModern) {
    std::map<std::string, AirPlayDevice> found;
    merge_airplay_device(found, {"id1", "RAOP-Name", "m-raop", "10.0.0.1", 5000, AirPlayFlavor::Legacy});
    merge_airplay_device(found, {"id1", "AirPlay-Name", "m-ap", "10.0.0.9", 7000, AirPlayFlavor::Modern});
    merge_airplay_device(found, {"id1", "Again", "m", "10.0.0.3", 7100, AirPlayFlavor::Legacy});
    merge_airplay_device(found, {"id2", "Only-RAOP", "m", "10.0.0.2", 5001, AirPlayFlavor::Legacy});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(json(found["id1"]).dump(),
              R"({"id":"id1","name":"RAOP-Name","model":"m-raop","ip":"10.0.0.1","port":7000,"flavor":"Modern"})");
    EXPECT_EQ(found["id2"].flavor, AirPlayFlavor::Legacy);
    EXPECT_EQ(found["id2"].port, 5001);
}

// An AirPlay 2 speaker announces the AirPlay service under its room name, with its
// hardware address as "deviceid", and the RAOP service under that address and the room
// name, without "deviceid": both are the one speaker, listed once, as Modern, under its
// room name, whichever came first. Two of one model stay two.
TEST(MdnsRecords, ASpeakersRaopAnnouncementMergesIntoItsAirPlayOne) {
    const auto sighting = [](std::string name, std::string type, std::optional<std::string> deviceid, std::uint16_t port) {
        std::vector<std::pair<std::string, std::optional<std::string>>> txt{{"am", "AudioAccessory5,1"}};
        if (deviceid) txt.emplace_back("deviceid", *deviceid);
        return airplay_device_from(instance(std::move(name), std::move(type), std::move(txt), port),
                                   type == "_raop._tcp" ? AirPlayFlavor::Legacy : AirPlayFlavor::Modern);
    };
    auto raop = sighting("5855ca1a2b3c@Küche", "_raop._tcp", std::nullopt, 7000);
    ASSERT_TRUE(raop);
    EXPECT_EQ(raop->id, "58:55:CA:1A:2B:3C");
    EXPECT_EQ(raop->name, "Küche");

    std::map<std::string, AirPlayDevice> found;
    for (auto d : {sighting("5855CA1A2B3C@Küche", "_raop._tcp", std::nullopt, 7000),
                   sighting("Küche", "_airplay._tcp", "58:55:CA:1A:2B:3C", 7100),
                   sighting("Bad", "_airplay._tcp", "11:22:33:44:55:66", 7200),
                   sighting("112233445566@Bad", "_raop._tcp", std::nullopt, 7000),
                   sighting("AABBCCDDEEFF@Flur", "_raop._tcp", std::nullopt, 5000)})
        merge_airplay_device(found, *d);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(json(found.at("58:55:CA:1A:2B:3C")).dump(),
              R"({"id":"58:55:CA:1A:2B:3C","name":"Küche","model":"AudioAccessory5,1","ip":"192.168.1.20","port":7100,"flavor":"Modern"})");
    EXPECT_EQ(found.at("11:22:33:44:55:66").name, "Bad");
    EXPECT_EQ(found.at("11:22:33:44:55:66").flavor, AirPlayFlavor::Modern);
    EXPECT_EQ(found.at("11:22:33:44:55:66").port, 7200);
    // One seen only over RAOP is its own entry, whatever model the others are.
    EXPECT_EQ(found.at("AA:BB:CC:DD:EE:FF").name, "Flur");
    EXPECT_EQ(found.at("AA:BB:CC:DD:EE:FF").flavor, AirPlayFlavor::Legacy);
}

// Some receivers write their hardware address in small letters in the AirPlay "deviceid"
// and in capitals in the RAOP name: still the one receiver, whichever is resolved first,
// under the one id on every search.
TEST(MdnsRecords, AnAddressInSmallLettersMergesWithItsRaopName) {
    const auto airplay = instance("Pi", "_airplay._tcp", {{"deviceid", "b8:27:eb:0a:1b:2c"}, {"model", "AppleTV3,2"}}, 7000);
    const auto raop = instance("B827EB0A1B2C@Pi", "_raop._tcp", {{"am", "AppleTV3,2"}}, 5000);
    for (bool raop_first : {false, true}) {
        std::map<std::string, AirPlayDevice> found;
        auto a = airplay_device_from(airplay, AirPlayFlavor::Modern);
        auto r = airplay_device_from(raop, AirPlayFlavor::Legacy);
        ASSERT_TRUE(a && r);
        if (raop_first) std::swap(a, r);
        merge_airplay_device(found, *a);
        merge_airplay_device(found, *r);
        ASSERT_EQ(found.size(), 1u) << "raop first: " << raop_first;
        EXPECT_EQ(json(found.begin()->second).dump(),
                  R"({"id":"B8:27:EB:0A:1B:2C","name":"Pi","model":"AppleTV3,2","ip":"192.168.1.20","port":7000,"flavor":"Modern"})");
    }
    // An id of another form stays as announced.
    EXPECT_EQ(airplay_device_from(instance("Box", "_airplay._tcp", {{"deviceid", "box-one"}}), AirPlayFlavor::Modern)->id, "box-one");
}

void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
}

using test::avahi_service_group;

TEST(MdnsDiscovery, FindsReceiversThroughAvahi) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const auto services = dir.path() / "services";
    std::filesystem::create_directories(services);
    write(services / "cast.service", avahi_service_group("Kitchen-Cast", "_googlecast._tcp", 8009, {"id=cc-abc", "fn=Küche", "md=Nest Audio"}));
    write(services / "cast2.service", avahi_service_group("Bare-Cast", "_googlecast._tcp", 8010, {}));
    write(services / "ap.service", avahi_service_group("Wohnzimmer", "_airplay._tcp", 7000, {"deviceid=AA:BB", "model=AppleTV5,3"}));
    write(services / "raop.service", avahi_service_group("AABB@Wohnzimmer", "_raop._tcp", 7001, {"am=AudioAccessory"}));
    write(services / "both-ap.service", avahi_service_group("Bad", "_airplay._tcp", 7100, {"deviceid=CC:CC"}));
    write(services / "both-raop.service", avahi_service_group("CCCC@Bad", "_raop._tcp", 7101, {"deviceid=CC:CC"}));
    write(services / "legacy.service", avahi_service_group("Kueche-Box", "_raop._tcp", 5000, {"deviceid=11:22"}));
    write(services / "dotted.service", avahi_service_group("St. Anna", "_airplay._tcp", 7200, {"deviceid=DD:DD"}));
    write(services / "speaker-ap.service", avahi_service_group("Küche", "_airplay._tcp", 7300, {"deviceid=58:55:CA:1A:2B:3C", "model=AudioAccessory5,1"}));
    write(services / "speaker-raop.service", avahi_service_group("5855CA1A2B3C@Küche", "_raop._tcp", 7301, {"am=AudioAccessory5,1"}));

    test::AvahiDaemon avahi(dir.path(), services);
    if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not come up in the namespace: " << avahi.errors();

    auto cast = mdns_browse_chromecast(4);
    ASSERT_TRUE(cast) << cast.error();
    if (cast.value().empty())
        GTEST_SKIP() << "avahi-daemon runs but announces nothing on the namespace's interface: " << avahi.errors();
    std::map<std::string, CastDevice> casts;
    for (const auto& d : cast.value()) casts[d.id] = d;
    ASSERT_EQ(casts.size(), 2u);
    EXPECT_EQ(json(casts.at("cc-abc")).dump(),
              R"({"id":"cc-abc","name":"Küche","model":"Nest Audio","ip":")" + casts.at("cc-abc").ip + R"(","port":8009})");
    EXPECT_EQ(casts.at("Bare-Cast._googlecast._tcp.local.").name, "fakehost.local");
    EXPECT_EQ(casts.at("Bare-Cast._googlecast._tcp.local.").model, "Chromecast");

    const auto started = std::chrono::steady_clock::now();
    auto airplay = mdns_browse_airplay(3);
    // Ends by its own limit rather than running on; a busy machine may take long over the
    // browse, so the bound only catches a search that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(airplay) << airplay.error();
    std::map<std::string, AirPlayDevice> ap;
    for (const auto& d : airplay.value()) ap[d.id] = d;
    ASSERT_EQ(ap.size(), 6u) << json(airplay.value()).dump();
    EXPECT_EQ(ap.at("58:55:CA:1A:2B:3C").name, "Küche");
    EXPECT_EQ(ap.at("58:55:CA:1A:2B:3C").flavor, AirPlayFlavor::Modern);
    EXPECT_EQ(ap.at("58:55:CA:1A:2B:3C").port, 7300);
    EXPECT_EQ(ap.at("AA:BB").name, "Wohnzimmer");
    EXPECT_EQ(ap.at("DD:DD").name, "St. Anna");
    EXPECT_EQ(ap.at("AA:BB").flavor, AirPlayFlavor::Modern);
    EXPECT_EQ(ap.at("AudioAccessory").name, "AABB@Wohnzimmer");
    EXPECT_EQ(ap.at("AudioAccessory").flavor, AirPlayFlavor::Legacy);
    EXPECT_EQ(ap.at("CC:CC").flavor, AirPlayFlavor::Modern);
    EXPECT_EQ(ap.at("CC:CC").port, 7100);
    EXPECT_EQ(ap.at("11:22").flavor, AirPlayFlavor::Legacy);
    EXPECT_EQ(ap.at("11:22").port, 5000);
}

TEST(MdnsDiscovery, WithoutADaemonTheLayersTextComesBack) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    auto r = mdns_browse_airplay(1);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace mavelin::sinks
