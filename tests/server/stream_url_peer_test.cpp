// What a stream address hands to the LAN, fetched as a renderer would: from a second network
// namespace, over the veth pair, with curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/lan_fixture.hpp"
#include "server/lan_server.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotMedia = "Nur Mediendateien können gestreamt werden.";

std::string from_peer(const std::string& url) {
    test::ChildProcess p({"ip", "netns", "exec", "peer", "curl", "-s", "--max-time", "20", url});
    p.wait(30000);
    return p.out();
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class StreamUrlPeerTest : public test::LanTest {};

TEST_F(StreamUrlPeerTest, OnlyAudioFilesReachThePeerWhateverTheirNameOrLinkSays) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    auto ep = start();
    ASSERT_TRUE(ep);

    const std::string secret = "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(dir / "passwd", std::ios::binary) << secret;
    fs::create_symlink(dir / "passwd", dir / "leak.mp3");
    std::ofstream(dir / "notes.mp3", std::ios::binary) << secret;
    std::ofstream(dir / "noise.flac", std::ios::binary) << std::string(64 * 1024, '\x5a');
    for (const char* name : {"leak.mp3", "notes.mp3", "noise.flac"}) {
        SCOPED_TRACE(name);
        auto url = server::stream_url_for(*lan, (dir / name).string());
        ASSERT_FALSE(url.ok()) << url.value();
        EXPECT_EQ(url.error(), kNotMedia);
        EXPECT_EQ(server::transcoded_url_for(*lan, (dir / name).string()).error(), kNotMedia);
    }

    // A link to a real recording is served as the recording, also once the link is turned
    // to another file after the address was handed out.
    test::write_wav(dir / "tone.wav", {.seconds = 0.2});
    fs::create_symlink(dir / "tone.wav", dir / "song.mp3");
    auto url = server::stream_url_for(*lan, (dir / "song.mp3").string());
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_TRUE(url.value().ends_with("&ext=.mp3")) << url.value();
    fs::remove(dir / "song.mp3");
    fs::create_symlink(dir / "passwd", dir / "song.mp3");

    const auto target = url.value().substr(url.value().find("/stream?"));
    const std::string lan_base = "http://" + peer.host_address + ":" + std::to_string(ep->http_port);
    const auto body = from_peer(lan_base + target);
    EXPECT_EQ(body.find("root:x:"), std::string::npos);
    EXPECT_EQ(body, file_bytes(dir / "tone.wav"));
}

}  // namespace
