#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/mixer.hpp"
#include "audio/pipeline.hpp"
#include "audio/sink.hpp"
#include "pipeline_fixtures.hpp"

using namespace mavelin::audio;
using mavelin::audio::test::ToneSource;

namespace {

StageShared shared_without_eq(float balance = 0) {
    return StageShared{nullptr, std::make_shared<BalanceCell>(balance), std::make_shared<SampleTap>()};
}

std::vector<float> read_all(PcmSource& s, std::size_t max = 1 << 20) {
    std::vector<float> out(max);
    std::size_t n = 0;
    while (n < out.size()) {
        std::size_t got = s.read(std::span<float>(out.data() + n, std::min<std::size_t>(4096, out.size() - n)));
        if (!got) break;
        n += got;
    }
    out.resize(n);
    return out;
}

}  // namespace

TEST(Pipeline, BalanceLaw) {
    struct Case {
        float balance, left, right;
    } cases[] = {{-1, 1, 0}, {0, 0.70711f, 0.70711f}, {1, 0, 1}, {-3, 1, 0}};
    for (auto c : cases) {
        auto sh = shared_without_eq(c.balance);
        auto s = wrap_track_source(std::make_unique<ToneSource>(44100, 2, 100, std::vector<float>{1, 1}), 0, sh);
        auto v = read_all(*s);
        ASSERT_EQ(v.size(), 200u);
        EXPECT_NEAR(v[10], c.left, 1e-5) << c.balance;
        EXPECT_NEAR(v[11], c.right, 1e-5) << c.balance;
    }
}

// The balance moved while a low note sounds: each side glides to its new level within the
// read (5 ms, as the sink reads) instead of jumping at one sample, heard as a click.
TEST(Pipeline, BalanceChangeGlidesWithoutAClick) {
    struct Case {
        float from, to;
    } cases[] = {{0, -1}, {-1, 1}, {0.5f, 0}};
    constexpr std::size_t kRead = 240, kBefore = 2640, kAfter = 2400;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "balance " << c.from << " to " << c.to);
        auto sh = shared_without_eq(c.from);
        auto s = wrap_track_source(
            std::make_unique<ToneSource>(48000, 2, 48000, std::vector<float>{0.8f, 0.8f}, 50), 0, sh);
        std::vector<float> out(2 * (kBefore + kAfter));
        for (std::size_t f = 0; f < kBefore + kAfter; f += kRead) {
            if (f == kBefore - kBefore % kRead) sh.balance->store(c.to);
            ASSERT_EQ(s->read(std::span(out).subspan(2 * f, 2 * std::min(kRead, kBefore + kAfter - f))),
                      2 * std::min(kRead, kBefore + kAfter - f));
        }
        const float own = 0.8f * 2 * float(M_PI) * 50 / 48000;  // the wave's largest step at full level
        auto law = [](float b, std::size_t ch) {
            const float theta = (b + 1) * float(M_PI) / 4;
            return ch == 0 ? std::cos(theta) : std::sin(theta);
        };
        for (std::size_t ch = 0; ch < 2; ++ch) {
            float step = 0, peak = 0;
            for (std::size_t f = 1; f < kBefore + kAfter; ++f)
                step = std::max(step, std::fabs(out[2 * f + ch] - out[2 * f - 2 + ch]));
            for (std::size_t f = kBefore + 480; f < kBefore + kAfter; ++f)
                peak = std::max(peak, std::fabs(out[2 * f + ch]));
            EXPECT_LT(step, 1.5f * own) << "channel " << ch;
            EXPECT_NEAR(peak, 0.8f * law(c.to, ch), 0.01f) << "channel " << ch;
        }
    }
}

TEST(Pipeline, MonoAndSurroundLayouts) {
    {
        auto sh = shared_without_eq(-1);
        sh.eq = std::make_shared<EqState>();
        auto s = wrap_track_source(std::make_unique<ToneSource>(44100, 1, 300, std::vector<float>{0.5f}, 440), 0, sh);
        auto v = read_all(*s);
        ASSERT_EQ(v.size(), 300u);
        EXPECT_EQ(sh.tap->write_pos, 300u);  // every mono sample reaches the tap
        double energy = 0;
        for (float x : v) energy += x * x;
        EXPECT_GT(energy, 1.0);  // balance does not touch mono
    }
    {
        auto sh = shared_without_eq(1);
        sh.eq = std::make_shared<EqState>();
        sh.eq->load_preset("Bass Boost");
        auto s = wrap_track_source(
            std::make_unique<ToneSource>(48000, 6, 10, std::vector<float>{1, 1, 0.5f, 0.5f, 0.25f, 0.25f}), 0, sh);
        auto v = read_all(*s);
        ASSERT_EQ(v.size(), 60u);
        EXPECT_NEAR(v[0], 0.0f, 1e-6);   // channel 0 by cos(pi/2)
        EXPECT_NEAR(v[1], 1.0f, 1e-6);   // channel 1 by sin(pi/2)
        EXPECT_EQ(v[2], 0.5f);           // the others untouched, equaliser bypassed
        EXPECT_EQ(v[5], 0.25f);
        EXPECT_EQ(sh.tap->write_pos, 10u);  // one mean per frame
        EXPECT_EQ(sh.tap->sample_rate, 48000u);
    }
}

namespace {

// Interleaved samples handed out as asked, whole frames or not (a decoder's packet need
// not end on a frame).
class SampleRunSource : public PcmSource {
public:
    SampleRunSource(std::uint16_t ch, std::vector<float> samples) : ch_(ch), samples_(std::move(samples)) {}
    std::uint16_t channels() const noexcept override { return ch_; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    std::optional<double> total_seconds() const noexcept override { return std::nullopt; }
    std::size_t read(std::span<float> out) override {
        const std::size_t n = std::min(out.size(), samples_.size() - pos_);
        std::copy_n(samples_.begin() + long(pos_), n, out.begin());
        pos_ += n;
        return n;
    }
    void seek(double) override {}

private:
    std::uint16_t ch_;
    std::vector<float> samples_;
    std::size_t pos_ = 0;
};

}  // namespace

// The tap holds one sample per frame, the mean of its channels, whatever the layout and
// however the reads cut the frames: with pairs of samples a 5.1 file put three samples per
// frame into the tap, and the visualizer drew its spectrum at a third of the frequencies.
TEST(Pipeline, TapTakesTheMeanOfEveryFrame) {
    struct Case {
        std::uint16_t channels;
        std::size_t chunk;  // samples per read
    } cases[] = {{1, 4096}, {2, 4096}, {2, 7}, {6, 4096}, {6, 7}, {8, 5}};
    for (auto c : cases) {
        auto sh = shared_without_eq(0.3f);
        constexpr std::size_t kFrames = 500;
        std::vector<float> samples(kFrames * c.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.37f * float(i)) * float(1 + i % c.channels) / 8;
        auto s = wrap_track_source(std::make_unique<SampleRunSource>(c.channels, std::move(samples)), 0, sh);
        std::vector<float> v;
        std::vector<float> chunk(c.chunk);
        while (std::size_t got = s->read(chunk)) v.insert(v.end(), chunk.begin(), chunk.begin() + long(got));
        ASSERT_EQ(v.size(), kFrames * c.channels);
        ASSERT_EQ(sh.tap->written, kFrames) << c.channels << " channels, reads of " << c.chunk;
        std::vector<float> tap(kFrames);
        read_tap_latest(*sh.tap, tap);
        for (std::size_t f = 0; f < kFrames; ++f) {
            float sum = 0;
            for (std::size_t ch = 0; ch < c.channels; ++ch) sum += v[f * c.channels + ch];
            ASSERT_NEAR(tap[f], sum / float(c.channels), 1e-6f)
                << "frame " << f << ", " << c.channels << " channels, reads of " << c.chunk;
        }
    }
}

// Each track is equalised for its own rate, whatever rate the shared state was last tuned
// to: the outgoing track of a fade into a 48 kHz file plays on as it did (no click, no
// shifted bands), and a 48 kHz track is right from its first block, before any retune.
TEST(Pipeline, EqualiserFollowsEachTracksOwnRate) {
    static constexpr std::size_t kFrames = 8192;
    auto render = [](std::uint32_t rate, const std::shared_ptr<EqState>& eq, std::function<void()> midway) {
        StageShared sh = shared_without_eq();
        sh.eq = eq;
        auto s = wrap_track_source(std::make_unique<ToneSource>(rate, 2, kFrames, std::vector<float>{0.3f, 0.2f}, 6000),
                                   0, sh);
        std::vector<float> out(2 * kFrames);
        EXPECT_EQ(s->read(std::span(out).first(kFrames)), kFrames);
        if (midway) midway();
        EXPECT_EQ(s->read(std::span(out).last(kFrames)), kFrames);
        return out;
    };
    auto tuned = [](float rate) {
        auto eq = std::make_shared<EqState>(rate);
        eq->load_preset("Treble Boost");
        return eq;
    };
    const auto reference44 = render(44100, tuned(44100), nullptr);
    const auto reference48 = render(48000, tuned(48000), nullptr);

    const auto shared = tuned(44100);
    // The 44.1 kHz track plays on while a 48 kHz one starts and retunes the state.
    EXPECT_EQ(render(44100, shared, [&] { shared->retune(48000); }), reference44);
    // And a 44.1 kHz track against a state tuned to 48 kHz, the state retuned back midway.
    EXPECT_EQ(render(44100, tuned(48000), nullptr), reference44);
    auto back = tuned(48000);
    EXPECT_EQ(render(44100, back, [&] { back->retune(44100); }), reference44);
    // A 48 kHz track before the state is retuned to it.
    EXPECT_EQ(render(48000, tuned(44100), nullptr), reference48);
    // A gain change still restarts that band and is heard.
    auto changed = tuned(44100);
    EXPECT_NE(render(44100, changed, [&] { changed->set_band(8, -6); }), reference44);
}

// Commands hold the equaliser's lock while a track plays (a slider dragged sends a gain
// after gain): a block read meanwhile is equalised with the coefficients it had, not let
// through as it is. Here a thread takes the lock over and over, changing nothing.
TEST(Pipeline, EqualiserBusyWithACommandStillEqualisesTheBlock) {
    static constexpr std::size_t kFrames = 1 << 18;
    auto render = [](const std::shared_ptr<EqState>& eq) {
        StageShared sh = shared_without_eq();
        sh.eq = eq;
        auto s = wrap_track_source(
            std::make_unique<ToneSource>(44100, 2, kFrames, std::vector<float>{0.3f, 0.2f}, 60), 0, sh);
        return read_all(*s);
    };
    auto boosted = [] {
        auto eq = std::make_shared<EqState>();
        eq->load_preset("Bass Boost");
        return eq;
    };
    const auto reference = render(boosted());
    ASSERT_EQ(reference.size(), 2 * kFrames);
    const auto eq = boosted();
    std::atomic<bool> done{false};
    std::thread busy([&] {
        while (!done.load()) eq->retune(44100);
    });
    const auto played = render(eq);
    done = true;
    busy.join();
    EXPECT_EQ(played, reference);
}

// The next track is built and queued while the one before still plays: the tap goes on
// saying the rate of the samples it holds until the next track's own reach it.
TEST(Pipeline, TapSaysTheRateOfTheSamplesWrittenLast) {
    auto sh = shared_without_eq();
    auto playing = wrap_track_source(std::make_unique<ToneSource>(44100, 2, 4096, std::vector<float>{0.5f}, 440), 0, sh);
    auto next = wrap_track_source(std::make_unique<ToneSource>(48000, 2, 4096, std::vector<float>{0.5f}, 440), 0, sh);
    std::vector<float> block(2048);
    ASSERT_EQ(playing->read(block), block.size());
    EXPECT_EQ(sh.tap->sample_rate, 44100u);
    ASSERT_EQ(next->read(block), block.size());
    EXPECT_EQ(sh.tap->sample_rate, 48000u);
}

TEST(Pipeline, TapKeepsNewestSamplesOldestFirst) {
    SampleTap tap;
    std::vector<float> out(2048, 1.0f);
    read_tap_latest(tap, out);
    EXPECT_EQ(out, std::vector<float>(2048, 0.0f));
    for (std::size_t i = 0; i < 5000; ++i) {
        tap.ring[tap.write_pos] = float(i);
        tap.write_pos = (tap.write_pos + 1) % SampleTap::kSize;
    }
    std::vector<float> last(3);
    read_tap_latest(tap, last);
    EXPECT_EQ(last, (std::vector<float>{4997, 4998, 4999}));
}

TEST(Pipeline, StartOffsetSkipsWhenSeekFails) {
    auto sh = shared_without_eq();
    auto raw = std::make_unique<ToneSource>(1000, 1, 1000, std::vector<float>{1}, 0, /*seekable=*/false);
    auto* tone = raw.get();
    auto s = wrap_track_source(std::move(raw), 0.25, sh);
    EXPECT_EQ(tone->pos(), 250u);
    EXPECT_NEAR(*s->total_seconds(), 0.75, 1e-9);
    // Absurd offsets are clamped before any conversion.
    auto raw2 = std::make_unique<ToneSource>(1000, 1, 10, std::vector<float>{1}, 0, false);
    auto s2 = wrap_track_source(std::move(raw2), 1e300, sh);
    EXPECT_EQ(read_all(*s2).size(), 0u);
    EXPECT_EQ(clamped_count(NAN), 0u);
    EXPECT_EQ(clamped_count(-5), 0u);
    EXPECT_EQ(clamped_count(1e300, 100), 100u);
}

TEST(Sink, QueuedSourcesFollowWithoutGap) {
    Sink sink;
    sink.append(std::make_unique<ToneSource>(48000, 2, 1000, std::vector<float>{0.5f}));
    sink.append(std::make_unique<ToneSource>(48000, 1, 1000, std::vector<float>{0.25f}));
    EXPECT_EQ(sink.len(), 2u);
    std::vector<float> out(2 * 1500, 0.0f);
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 1u);
    for (std::size_t f = 0; f < 1500; ++f) {
        const float want = f < 1000 ? 0.5f : 0.25f;  // mono spread to both channels
        ASSERT_EQ(out[2 * f], want) << f;
        ASSERT_EQ(out[2 * f + 1], want) << f;
    }
    std::vector<float> rest(2 * 1000, 0.0f);
    sink.mix_into(rest, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 0u);
    EXPECT_EQ(rest[2 * 499], 0.25f);
    EXPECT_EQ(rest[2 * 500], 0.0f);
}

// The next source taken back before it begins: the playing one ends the sink, and one
// appended in its place follows under the number the taken-back one had. Once the mixer has
// begun it (or a later one was appended), it stays.
TEST(Sink, WithdrawnSourceNeverSoundsAndItsPlaceIsTakenAgain) {
    Sink sink;
    sink.append(std::make_unique<ToneSource>(48000, 2, 1000, std::vector<float>{0.5f}));
    const auto second = sink.append(std::make_unique<ToneSource>(48000, 2, 1000, std::vector<float>{0.25f}));
    EXPECT_TRUE(sink.withdraw(second));
    EXPECT_FALSE(sink.withdraw(second)) << "withdrawn twice";
    EXPECT_EQ(sink.len(), 1u);
    const auto third = sink.append(std::make_unique<ToneSource>(48000, 2, 1000, std::vector<float>{0.125f}));
    EXPECT_EQ(third, second);
    const auto fourth = sink.append(std::make_unique<ToneSource>(48000, 2, 1000, std::vector<float>{0.75f}));
    EXPECT_FALSE(sink.withdraw(third)) << "not the last one appended";
    EXPECT_TRUE(sink.withdraw(fourth));
    std::vector<float> out(2 * 1500, 0.0f);
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(out[2 * 999], 0.5f);
    EXPECT_EQ(out[2 * 1000], 0.125f);
    EXPECT_EQ(sink.taken(), third);
    EXPECT_FALSE(sink.withdraw(third)) << "it has begun";
    std::vector<float> rest(2 * 1000, 0.0f);
    sink.mix_into(rest, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 0u);
}

TEST(Sink, ResamplesToTheOutputRate) {
    Sink sink;
    sink.append(std::make_unique<ToneSource>(44100, 2, 44100, std::vector<float>{0.5f}));
    std::vector<float> out(2 * 50000, 0.0f);
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 0u);
    std::size_t last = 0;
    for (std::size_t f = 0; f < 50000; ++f)
        if (std::fabs(out[2 * f]) > 0.01f) last = f;
    EXPECT_NEAR(double(last), 48000.0, 200.0);
    EXPECT_NEAR(out[2 * 24000], 0.5f, 1e-3);
}

TEST(Sink, VolumeThenSoftClipCountsRealClipping) {
    Sink sink;
    sink.set_volume(0.25f);
    sink.append(std::make_unique<ToneSource>(48000, 2, 480, std::vector<float>{1.0f}));
    std::vector<float> out(2 * 480, 0.0f);
    auto before = eq_clip_count().load();
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(out[100], 0.25f);
    EXPECT_EQ(eq_clip_count().load(), before);

    Sink loud;
    loud.set_volume(2.0f);
    loud.append(std::make_unique<ToneSource>(48000, 2, 480, std::vector<float>{0.8f}));
    std::fill(out.begin(), out.end(), 0.0f);
    loud.mix_into(out, OutputFormat{48000, 2});
    EXPECT_LT(out[100], 1.0f);
    EXPECT_GT(out[100], 0.99f);
    EXPECT_GT(eq_clip_count().load(), before);
}

// Two tracks fading into each other, each soft-clipped on its own (a volume above 100 %, a
// ReplayGain boost): their sum goes past full scale, and the device cut it off hard for the
// whole middle of the fade, with no overload shown. The sum is soft-clipped as one track
// is; a single track, or two whose sum stays low, pass as they are.
TEST(Mixer, TracksOfAFadeAreSoftClippedTogether) {
    struct Case {
        std::vector<float> levels;  // one sink each
        float out;
        bool clipped;
    };
    const Case cases[] = {
        {{0.7f, 0.7f}, soft_clip(1.4f), true},
        {{0.3f, 0.3f}, 0.6f, false},
        {{0.95f}, soft_clip(0.95f), false},
    };
    const OutputFormat fmt{48000, 2};
    for (const auto& c : cases) {
        Mixer mixer(fmt);
        for (float level : c.levels) {
            auto sink = std::make_shared<Sink>();
            sink->append(std::make_unique<ToneSource>(48000, 2, 960, std::vector<float>{level}));
            mixer.add(sink);
        }
        std::vector<float> out(2 * 480, 0.0f);
        const auto before = eq_clip_count().load();
        mixer.render(out);
        EXPECT_NEAR(out[100], c.out, 1e-6f) << c.levels.size() << " at " << c.levels[0];
        EXPECT_LE(*std::max_element(out.begin(), out.end()), 1.0f);
        EXPECT_EQ(eq_clip_count().load() > before, c.clipped) << c.levels.size() << " at " << c.levels[0];
    }
}

// A volume change on a sustained low note (a slider moved, a mute): the gain glides to the
// new value within a few milliseconds instead of jumping at one sample, which was heard as
// a click. Without and with the resampler.
TEST(Sink, VolumeChangeGlidesWithoutAClick) {
    auto largest_step = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
        float m = 0;
        for (std::size_t f = from + 1; f < to; ++f) m = std::max(m, std::fabs(v[2 * f] - v[2 * (f - 1)]));
        return m;
    };
    struct Case {
        std::uint32_t rate;
        float from, to;
    } cases[] = {{48000, 1.0f, 0.1f}, {48000, 0.1f, 1.0f}, {48000, 1.0f, 0.0f}, {44100, 1.0f, 0.1f}, {44100, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, volume " << c.from << " to " << c.to);
        Sink sink;
        sink.set_volume(c.from);
        sink.append(std::make_unique<ToneSource>(c.rate, 2, c.rate, std::vector<float>{0.8f}, 50));
        // 55 ms: the change lands near the top of the 50 Hz wave, where a jump is largest.
        constexpr std::size_t kBefore = 2640, kAfter = 4800;
        std::vector<float> out(2 * (kBefore + kAfter), 0.0f);
        sink.mix_into(std::span(out).first(2 * kBefore), OutputFormat{48000, 2});
        sink.set_volume(c.to);
        sink.mix_into(std::span(out).subspan(2 * kBefore), OutputFormat{48000, 2});
        // The wave's own largest step at the louder volume, 0.8 x 2 pi x 50 / 48000.
        const float own = 0.8f * std::max(c.from, c.to) * 2 * float(M_PI) * 50 / 48000;
        EXPECT_LT(largest_step(out, 200, kBefore + kAfter), 2 * own);
        // And the new volume holds 30 ms after the change (the resampler holds about 20 ms).
        float peak = 0;
        for (std::size_t f = kBefore + 1440; f < kBefore + kAfter; ++f) peak = std::max(peak, std::fabs(out[2 * f]));
        EXPECT_NEAR(peak, 0.8f * c.to, 0.01f);
    }
}

TEST(Sink, PauseStopAndSkip) {
    Sink sink;
    sink.append(std::make_unique<ToneSource>(48000, 2, 48000, std::vector<float>{0.5f}));
    sink.append(std::make_unique<ToneSource>(48000, 2, 48000, std::vector<float>{0.1f}));
    sink.pause();
    std::vector<float> out(2 * 480, 0.0f);
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(out[500], 0.0f);
    sink.play();
    sink.skip_one();
    std::fill(out.begin(), out.end(), 0.0f);
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 1u);
    EXPECT_EQ(out[2 * 300], 0.1f);
    sink.stop();
    sink.mix_into(out, OutputFormat{48000, 2});
    EXPECT_EQ(sink.len(), 0u);
}

TEST(Sink, TrySeekAnswersOrTimesOut) {
    Sink sink;
    auto tone = std::make_unique<ToneSource>(48000, 2, 48000 * 10, std::vector<float>{0.5f});
    auto* raw = tone.get();
    sink.append(std::move(tone));
    // Nobody pulls (a stalled device): the request is withdrawn after the time-out.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        sink.try_seek(2.0, std::chrono::milliseconds(100));
        FAIL() << "seek did not time out";
    } catch (const mavelin::Error& e) {
        EXPECT_STREQ(e.what(), "seek timed out");
    }
    // Withdrawn by its own time-out, not left waiting for a pull that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    std::atomic<bool> run{true};
    std::thread mixer([&] {
        std::vector<float> out(2 * 240);
        while (run) {
            std::fill(out.begin(), out.end(), 0.0f);
            sink.mix_into(out, OutputFormat{48000, 2});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    sink.try_seek(5.0);
    EXPECT_GE(raw->pos(), 5u * 48000);
    run = false;
    mixer.join();
}

TEST(Sink, GaplessNextTrackStartsAtItsOwnGain) {
    for (std::uint32_t rate : {48000u, 44100u}) {  // without and with the shared resampler
        Sink sink;
        sink.set_volume(1.0f);
        sink.append(std::make_unique<ToneSource>(rate, 2, rate / 2, std::vector<float>{0.5f}));
        sink.append(std::make_unique<ToneSource>(rate, 2, rate / 2, std::vector<float>{0.5f}), 0.5f);
        std::vector<float> out(2 * 48000, 0.0f);
        sink.mix_into(out, OutputFormat{48000, 2});
        EXPECT_NEAR(out[2 * 23000], 0.5f, 1e-3) << rate;
        EXPECT_NEAR(out[2 * 25000], 0.25f, 1e-3) << rate;
        if (rate == 48000) {
            EXPECT_EQ(out[2 * 23999], 0.5f);
            EXPECT_EQ(out[2 * 24000], 0.25f);  // from the very first sample
        }
        EXPECT_EQ(sink.volume(), 0.5f);
    }
}

TEST(Sink, EachChannelReachesItsSpeakerOnDevicesOfOtherCounts) {
    // One channel sounds at 0.5; `want` is what every output channel then carries. The
    // layouts: 3 FL FR FC, 4 FL FR RL RR, 5 FL FR FC RL RR, 6 FL FR FC LFE RL RR, 7 FL FR FC
    // LFE RC SL SR, 8 FL FR FC LFE RL RR SL SR.
    constexpr float h = 0.5f * 0.70710678f;
    struct Case {
        std::uint16_t in, sounding, out;
        std::vector<float> want;
    } cases[] = {
        {1, 0, 6, {0.5f, 0.5f, 0, 0, 0, 0}},      // mono on the front pair, not the LFE or rears
        {2, 1, 6, {0, 0.5f, 0, 0, 0, 0}},
        {3, 2, 2, {h, h}},                        // the centre of a 3.0 file is kept
        {4, 2, 6, {0, 0, 0, 0, 0.5f, 0}},         // quad rear left on the rear left, not the centre
        {4, 3, 2, {0, h}},
        {5, 3, 6, {0, 0, 0, 0, 0.5f, 0}},         // not on the LFE
        {6, 2, 4, {h, h, 0, 0}},                  // the centre, not on the rear left
        {6, 3, 4, {0, 0, 0, 0}},                  // the LFE, not on the rear right
        {6, 5, 8, {0, 0, 0, 0, 0, 0.5f, 0, 0}},
        {7, 4, 6, {0, 0, 0, 0, h, h}},            // the rear centre on both rears
        {8, 6, 6, {0, 0, 0, 0, h, 0}},            // a side on the rear of its side, not lost
        {8, 7, 4, {0, 0, 0, h}},
        {6, 2, 1, {0.5f / 6}},
    };
    for (const auto& c : cases) {
        std::vector<float> levels(c.in, 0.0f);
        levels[c.sounding] = 0.5f;
        Sink sink;
        sink.append(std::make_unique<ToneSource>(48000, c.in, 480, levels));
        std::vector<float> out(std::size_t(c.out) * 480, 0.0f);
        sink.mix_into(out, OutputFormat{48000, c.out});
        for (std::uint16_t ch = 0; ch < c.out; ++ch)
            EXPECT_NEAR(out[std::size_t(c.out) * 100 + ch], c.want[ch], 1e-6)
                << c.in << " channels, channel " << c.sounding << ", on " << c.out << ": output channel " << ch;
    }
}

TEST(Sink, SurroundFoldsIntoStereoOutput) {
    // One channel of a multichannel file sounds at a time; on a stereo output the centre
    // reaches both sides at -3 dB, a surround its own side at -3 dB, the LFE neither.
    constexpr float k = 0.70710678f;
    struct Case {
        std::uint16_t channels;
        std::size_t sounding;
        float left, right;
    } cases[] = {
        {6, 0, 0.5f, 0}, {6, 1, 0, 0.5f}, {6, 2, 0.5f * k, 0.5f * k}, {6, 3, 0, 0},
        {6, 4, 0.5f * k, 0}, {6, 5, 0, 0.5f * k},
        {8, 2, 0.5f * k, 0.5f * k}, {8, 4, 0.5f * k, 0}, {8, 5, 0, 0.5f * k}, {8, 6, 0.5f * k, 0},
        {8, 7, 0, 0.5f * k},
    };
    for (const auto& c : cases) {
        std::vector<float> levels(c.channels, 0.0f);
        levels[c.sounding] = 0.5f;
        Sink sink;
        sink.append(std::make_unique<ToneSource>(48000, c.channels, 480, levels));
        std::vector<float> out(2 * 480, 0.0f);
        sink.mix_into(out, OutputFormat{48000, 2});
        EXPECT_NEAR(out[200], c.left, 1e-6) << c.channels << " channels, channel " << c.sounding;
        EXPECT_NEAR(out[201], c.right, 1e-6) << c.channels << " channels, channel " << c.sounding;
    }
    // Everything at full scale at once: the sum goes through the clipper, not past full
    // scale, and counts as clipped.
    Sink loud;
    loud.append(std::make_unique<ToneSource>(48000, 6, 480, std::vector<float>{1.0f}));
    std::vector<float> out(2 * 480, 0.0f);
    const auto before = eq_clip_count().load();
    loud.mix_into(out, OutputFormat{48000, 2});
    EXPECT_LE(out[200], 1.0f);
    EXPECT_GT(out[200], 0.99f);
    EXPECT_GT(eq_clip_count().load(), before);
}

// A full-scale square wave (a loud master's edges, a test tone) at another rate than the
// device's: the resampler rings at every edge and its peaks go past what the soft clip
// let through, so the device cut them off hard. What leaves a sink stays under full scale
// whatever the rates, and the overload is still counted.
TEST(Sink, FullScaleSquareStaysUnderFullScaleAtEveryRate) {
    class Square final : public PcmSource {
    public:
        explicit Square(std::uint32_t rate) : rate_(rate) {}
        std::uint16_t channels() const noexcept override { return 2; }
        std::uint32_t sample_rate() const noexcept override { return rate_; }
        std::optional<double> total_seconds() const noexcept override { return 1.0; }
        std::size_t read(std::span<float> out) override {
            std::size_t n = 0;
            for (; n + 2 <= out.size() && pos_ < rate_; n += 2, ++pos_)
                out[n] = out[n + 1] = (pos_ * 441 / (rate_ / 2)) % 2 == 0 ? 1.0f : -1.0f;
            return n;
        }
        void seek(double) override {}

    private:
        std::uint32_t rate_;
        std::size_t pos_ = 0;
    };
    for (std::uint32_t rate : {48000u, 44100u, 8000u, 384000u}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz into 48000 Hz");
        Sink sink;
        sink.append(std::make_unique<Square>(rate));
        const auto before = eq_clip_count().load();
        float peak = 0;
        std::vector<float> out(2 * 480);
        for (int i = 0; i < 50; ++i) {
            std::fill(out.begin(), out.end(), 0.0f);
            sink.mix_into(out, OutputFormat{48000, 2});
            for (float v : out) peak = std::max(peak, std::fabs(v));
        }
        EXPECT_GT(peak, 0.9f);
        EXPECT_LT(peak, 1.0f);
        // Full scale itself is no overload; the resampler's overs are.
        EXPECT_EQ(eq_clip_count().load() > before, rate != 48000);
    }
}
