// One status poll of a DLNA renderer (a fresh client, three SOAP actions, the answers read)
// against a responder on 127.0.0.1, beside three bare libcurl POSTs of the same bodies on
// one fresh handle each. Target: the poll within 1.5x of the bare requests.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>

#include "sinks/dlna.hpp"
#include "sinks/upnp_text.hpp"
#include "support/loopback_server.hpp"

using namespace mavelin;
using namespace mavelin::sinks;

namespace {

test::LoopbackServer& renderer() {
    static test::LoopbackServer server([](const test::HttpExchange& ex, test::LoopbackServer&) {
        const auto& action = ex.headers.at("soapaction");
        if (action.find("GetPositionInfo") != std::string::npos)
            return test::ServedReply{200, {}, "<RelTime>0:01:02</RelTime><TrackDuration>0:03:25</TrackDuration>"
                                              "<TrackURI>http://h/s</TrackURI>"};
        if (action.find("GetTransportInfo") != std::string::npos)
            return test::ServedReply{200, {}, "<CurrentTransportState>PLAYING</CurrentTransportState>"};
        return test::ServedReply{200, {}, "<CurrentVolume>35</CurrentVolume>"};
    });
    return server;
}

DlnaDevice device() {
    const std::string base = "http://127.0.0.1:" + std::to_string(renderer().port());
    return {"r", "R", "m", "x", "127.0.0.1", static_cast<std::uint16_t>(renderer().port()), base + "/avt", base + "/rc"};
}

void BM_DlnaStatus(benchmark::State& state) {
    const auto d = device();
    for (auto _ : state) {
        auto status = dlna_status_action(dlna_device_client(d));
        if (!status || status.value().state != SinkPlaybackState::Playing) state.SkipWithError("status failed");
    }
}
BENCHMARK(BM_DlnaStatus)->Unit(benchmark::kMicrosecond);

size_t keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurlPosts(benchmark::State& state) {
    const auto d = device();
    struct Call {
        std::string url, service, action, args;
    };
    const Call calls[] = {
        {d.av_transport_url, std::string(kAvTransportService), "GetPositionInfo", std::string(kInstanceArguments)},
        {d.av_transport_url, std::string(kAvTransportService), "GetTransportInfo", std::string(kInstanceArguments)},
        {*d.rendering_control_url, std::string(kRenderingControlService), "GetVolume", std::string(kGetVolumeArguments)},
    };
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        for (const auto& c : calls) {
            CURL* h = curl_easy_init();
            const std::string body = soap_envelope(c.service, c.action, c.args);
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
            headers = curl_slist_append(headers, ("SOAPAction: " + soap_action_header(c.service, c.action)).c_str());
            std::string answer;
            curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
            if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("post failed");
            curl_slist_free_all(headers);
            curl_easy_cleanup(h);
        }
    }
}
BENCHMARK(BM_BareCurlPosts)->Unit(benchmark::kMicrosecond);

}  // namespace
