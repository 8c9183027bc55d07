// The player program end to end on a private X server: the real engine beside it, a real
// FFmpeg sender on loopback, and the picture read back from the X server. Also the player
// without its engine library.
#include <gtest/gtest.h>

#include "player_e2e.h"
#include "udp_listener.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace e2e;
using qvtest::FfmpegSender;
using qvtest::Process;
using qvtest::SenderOptions;
using qvtest::TempDir;
TEST_F(PlayerE2E, PlaysTheLiveStreamInTheVideoFrame) {
    const int port = qvtest::free_udp_port();
    SenderOptions opts;
    opts.url = qvtest::udp_url(port);
    opts.width = 640;
    opts.height = 480;
    opts.audio = true;
    FfmpegSender sender(opts);
    ASSERT_TRUE(sender.running()) << sender.log();

    Process player = start_player(PLAYER_BIN, {"-url", "ts://@:" + std::to_string(port), "-size",
                                               "800x600", "-pos", "30,40"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();

    // -size and -pos place the window (no window manager: the position is the window's own).
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            XWindowAttributes a = win.attributes();
            return a.width == 800 && a.height == 600 && a.x == 30 && a.y == 40;
        },
        5000, 50));

    // The moving test picture inside the video frame: the middle of the window's upper part
    // lights up and keeps changing.
    auto area = [&] { return win.pixels(200, 100, 400, 250); };
    ASSERT_TRUE(qvtest::wait_until([&] { return lit_share(area()) > 0.8; }, 20000, 100))
        << "no picture; share lit " << lit_share(area()) << "\n"
        << log();
    const std::vector<unsigned long> first = area();
    ASSERT_TRUE(qvtest::wait_until([&] { return differing(first, area()) > 500; }, 5000, 100))
        << "the picture does not move";
    EXPECT_TRUE(player.running()) << log();
    player.stop();
}

// A copy of the player in a directory of its own, without the engine beside it.
TEST_F(PlayerE2E, WithoutTheEngineTheNoticeShowsAndTheWindowStillWorks) {
    TempDir dir("player_alone");
    const std::string exe = dir.file("tavelo_player64");
    ASSERT_EQ(Process::run({"cp", PLAYER_BIN, exe}, 10000), 0);

    const int port = qvtest::free_udp_port();
    // The stream the command line asks for cannot start: every engine action is refused.
    Process player = start_player(
        exe, {"-url", "ts://@:" + std::to_string(port), "-size", "700x500"}, {"LD_LIBRARY_PATH"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();

    // The red notice: red text on black over the video frame.
    auto red_pixels = [&] {
        size_t n = 0;
        for (unsigned long p : win.pixels(0, 0, 700, 400))
            if (((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80)
                n++;
        return n;
    };
    EXPECT_TRUE(qvtest::wait_until([&] { return red_pixels() > 100; }, 10000, 100))
        << "no notice; red pixels " << red_pixels() << "\n"
        << log();

    // The window is laid out as asked and stays up.
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            XWindowAttributes a = win.attributes();
            return a.width == 700 && a.height == 500;
        },
        5000, 50));
    EXPECT_NE(log().find("start_command_line"), std::string::npos) << log();

    // Play (Ctrl+O) is taken and refused at the missing engine; the player stays up.
    win.type_key(XK_o, ControlMask);
    EXPECT_TRUE(qvtest::wait_until(
        [&] { return log().find("on_playButton_clicked") != std::string::npos; }, 5000, 50))
        << log();
    EXPECT_GT(red_pixels(), 100u);
    EXPECT_TRUE(player.running()) << log();
    player.stop();
}

// ---------------------------------------------------------------------------------------------
// Playing a recording in the player, driven through the window system as an operator would.

// A recording made by the engine's recorder (through the command-line client) of a live
// stream whose picture is one flat grey per second, brighter by the second; with its index.
bool record_grey_seconds(TempDir &dir, int seconds) {
    const int port = qvtest::free_udp_port();
    Process cli({QV_CLI, "--protocol", "udp", "--port", std::to_string(port), "--record",
                 dir.path(), "--record-name", "rec", "--seconds", std::to_string(seconds + 4)},
                dir.file("cli.log"));
    if (!cli.started())
        return false;
    usleep(1000000); // receiving before the first picture is sent
    const int sent = Process::run(
        {"ffmpeg",
         "-hide_banner",
         "-loglevel",
         "error",
         "-nostdin",
         "-re",
         "-f",
         "lavfi",
         "-i",
         "color=c=black:s=320x240:r=25,format=yuv420p,geq=lum=16+20*floor(T):cb=128:cr=128",
         "-t",
         std::to_string(seconds),
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-tune",
         "zerolatency",
         "-g",
         "25",
         "-pix_fmt",
         "yuv420p",
         "-f",
         "mpegts",
         qvtest::udp_url(port)},
        (seconds + 20) * 1000);
    return sent == 0 && cli.wait_exit(20000) == 0;
}

// The second a grey picture shows: grey rises 20 * 255 / 219 a second.
double grey_second(unsigned long rgb) {
    return (double)((rgb >> 8) & 0xFF) / (20.0 * 255 / 219);
}

// The tags of an index file: their count at offset 8, the seconds from offset 1024.
std::vector<int> index_tags(const std::string &sdx) {
    std::ifstream f(sdx, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int> tags;
    if (bytes.size() < 1536)
        return tags;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--)
            v = (v << 8) | (unsigned char)bytes[at + (size_t)i];
        return v;
    };
    for (uint32_t i = 0; i < u32(8) && i < 128; i++)
        tags.push_back((int)(u32(1024 + 4 * i) & 0xFFFFFF));
    return tags;
}

TEST_F(PlayerE2E, PlaysARecordingWithItsControls) {
    constexpr int kSeconds = 10;
    TempDir rec("player_rec");
    ASSERT_TRUE(record_grey_seconds(rec, kSeconds)) << qvtest::read_text(rec.file("cli.log"));
    const std::string ts = rec.file("rec.ts");

    // The re-stream target, as the playback dialog saved it earlier.
    const int restream_port = qvtest::free_udp_port();
    qvtest::UdpListener sink(restream_port);
    ASSERT_TRUE(sink.bound);
    ASSERT_EQ(Process::run({"mkdir", "-p", home_.path() + "/tavelo_player64"}, 5000), 0);
    std::ofstream(home_.path() + "/tavelo_player64/lumaro_player.cfg")
        << "{\"playback\": {\"IP\": \"127.0.0.1\", \"Port\": " << restream_port
        << ", \"Speed\": 1, \"Direction\": 0, \"is_stream\": 0, \"loop_playback\": 0}}";

    Process player =
        start_player(PLAYER_BIN, {"-size", "800x600", "-pos", "0,0"},
                     {"QT_LOGGING_RULES=quorvex.status.debug=true;quorvex.layout.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();
    ASSERT_TRUE(qvtest::wait_until([&] { return place_of(log(), "stop").w > 0; }, 10000, 100));

    // Media > Play File, then the file typed into the playback dialog and Enter for Play.
    click_at(20, 10);
    xdo({"key", "Down", "Return"});
    ASSERT_EQ(
        xdo({"search", "--sync", "--onlyvisible", "--name", "^Playback$", "windowfocus", "--sync"}),
        0)
        << log();
    xdo({"type", "--delay", "2", ts});
    xdo({"key", "Return"});

    // The recording plays in the video frame, and the slider spans it.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            PlayerStatus s = status_of(log());
            return s.display == 1 && s.state == 1 && s.total >= kSeconds - 2;
        },
        20000, 100))
        << log();
    // The picture is one flat grey: a pixel off the centre of the video frame tells its second.
    auto shown_second = [&] {
        const Place frame = place_of(log(), "playerFrame");
        std::vector<unsigned long> px =
            win.pixels(frame.x + frame.w / 3, frame.y + frame.h / 3, 1, 1);
        return px.empty() ? -1.0 : grey_second(px[0]);
    };
    EXPECT_TRUE(qvtest::wait_until([&] { return shown_second() > 0.8; }, 10000, 50))
        << "the picture does not show the recording";
    // A screenshot of playback, kept beside the test program.
    const std::string shots = program_dir() + "/screenshots";
    Process::run({"mkdir", "-p", shots}, 5000);
    Process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab",
                  "-video_size", "800x600", "-i", getenv("DISPLAY"), "-frames:v", "1",
                  shots + "/playback.png"},
                 15000);
    const int total = status_of(log()).total;
    EXPECT_NE(last_line(log(), "status: ").find("slider"), std::string::npos);
    EXPECT_NE(last_line(log(), "status: ").find("/" + std::to_string(total) + " slider"),
              std::string::npos);

    // A click at three quarters of the slider shows that second.
    const Place slider = place_of(log(), "status_slider");
    ASSERT_TRUE(slider.shown);
    const int target = (int)(0.75 * total);
    click_at(slider.x + slider.w * 3 / 4, slider.y + slider.h / 2);
    EXPECT_TRUE(
        qvtest::wait_until([&] { return std::fabs(shown_second() - target) < 1.01; }, 5000, 20))
        << "target " << target << ", shown " << shown_second();

    // Prevward goes back to second 0 and turns the start label red.
    click_on(place_of(log(), "forward_playback"));
    EXPECT_TRUE(qvtest::wait_until([&] { return status_of(log()).state == 4; }, 15000, 100))
        << log();
    const Place sof = place_of(log(), "sof_lbl");
    auto red_in = [&](const Place &p) {
        size_t n = 0;
        for (unsigned long px : win.pixels(p.x, p.y, p.w, p.h))
            n += ((px >> 16) & 0xFF) > 180 && ((px >> 8) & 0xFF) < 80 && (px & 0xFF) < 80;
        return n;
    };
    EXPECT_TRUE(qvtest::wait_until([&] { return red_in(sof) > 5; }, 3000, 100));
    EXPECT_LT(shown_second(), 0.5);

    // Fast outruns real time.
    click_on(place_of(log(), "fast_playback"));
    ASSERT_TRUE(qvtest::wait_until([&] { return shown_second() > 0.8; }, 5000, 10));
    const double from = shown_second();
    usleep(400000);
    EXPECT_GT(shown_second() - from, 0.8) << "two seconds of recording a second, at least";

    // Normal speed; Pause freezes the picture and Play resumes.
    click_on(place_of(log(), "forward_playback_2"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).state == 1; }, 5000, 100));
    click_on(place_of(log(), "pause"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).state == 2; }, 5000, 100));
    const double frozen = shown_second();
    usleep(1200000);
    EXPECT_NEAR(shown_second(), frozen, 0.05);
    ASSERT_TRUE(qvtest::wait_until([&] { return place_of(log(), "playButton").shown; }, 3000, 100));
    click_on(place_of(log(), "playButton"));
    EXPECT_TRUE(qvtest::wait_until([&] { return status_of(log()).state == 1; }, 5000, 100));

    // Two tags at different seconds, listed; choosing one seeks there.
    click_on(place_of(log(), "forward_playback"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).state == 4; }, 15000, 100));
    click_on(place_of(log(), "forward_playback_2"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).second >= 1; }, 5000, 50));
    click_on(place_of(log(), "tag_playback"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).second >= 4; }, 8000, 50));
    click_on(place_of(log(), "tag_playback"));
    usleep(1500000);
    click_on(place_of(log(), "tagin_list"));
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            Place list = place_of(log(), "tag_list");
            return list.shown && list.h == 40;
        },
        5000, 100))
        << "two tags, 20 pixels each";
    const Place list = place_of(log(), "tag_list");
    click_at(list.x + 10, list.y + 10); // the first, earlier tag
    EXPECT_TRUE(qvtest::wait_until([&] { return shown_second() < 3.5; }, 5000, 20))
        << "shown " << shown_second();

    // Re-streaming to the saved target carries the video.
    std::string restream;
    click_on(place_of(log(), "stream"));
    qvtest::wait_until(
        [&] {
            sink.drain(&restream);
            return restream.size() > 188u * 200;
        },
        8000, 20);
    ASSERT_GT(restream.size(), 188u * 200) << log();
    std::ofstream(rec.file("restream.ts"), std::ios::binary) << restream;
    qvtest::ProbeResult probe = qvtest::probe(rec.file("restream.ts"));
    EXPECT_TRUE(probe.ok) << probe.raw;
    EXPECT_EQ(probe.codec, "h264");

    // Stop writes the tags into the index.
    click_on(place_of(log(), "stop"));
    EXPECT_TRUE(
        qvtest::wait_until([&] { return index_tags(rec.file("rec.sdx")).size() == 2; }, 5000, 100))
        << log();
    EXPECT_TRUE(player.running()) << log();
    player.stop();
}

// The data settings reach the engine at the next start (units arrive at the UDP target the
// "stream_data_save" section names), and a log channel ticked in the log dialog gets its log
// file written at the next start.
TEST_F(PlayerE2E, DataAndLogSettingsReachTheEngine) {
    const int port = qvtest::free_udp_port(), data_port = qvtest::free_udp_port();
    qvtest::UdpListener data(data_port);
    ASSERT_TRUE(data.bound);
    ASSERT_EQ(Process::run({"mkdir", "-p", home_.path() + "/tavelo_player64"}, 5000), 0);
    std::ofstream(home_.path() + "/tavelo_player64/lumaro_player.cfg")
        << "{\"stream_data_save\": {\"is_eth\": 1, \"IP\": \"127.0.0.1\", \"Port\": " << data_port
        << "}}";
    TempDir video("player_klv");
    qvtest::TestTsOptions t;
    t.audio = false;
    ASSERT_TRUE(qvtest::make_test_ts(video.file("video.ts"), t));
    Process klv(
        {QV_KLV_TS_SENDER, "--interval-ms", "100", video.file("video.ts"), qvtest::udp_url(port)},
        video.file("klv.log"));
    ASSERT_TRUE(klv.started());

    // The player runs in a directory of its own: the engine writes log files where it runs.
    TempDir cwd("player_cwd");
    Process player =
        start_player("bash",
                     {"-c", "cd \"$0\" && exec \"$@\"", cwd.path(), PLAYER_BIN, "-url",
                      "ts://@:" + std::to_string(port), "-size", "800x600", "-pos", "0,0"},
                     {"QT_LOGGING_RULES=quorvex.status.debug=true;quorvex.layout.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();

    std::string units;
    qvtest::wait_until(
        [&] {
            data.drain(&units);
            return units.size() >= 5 * 16;
        },
        20000, 20);
    const std::string klv_key("\x06\x0E\x2B\x34\x02\x0B\x01\x01\x0E\x01\x03\x01\x01\x00\x00\x00",
                              16);
    ASSERT_GE(units.size(), 16u) << log();
    EXPECT_EQ(units.substr(0, 16), klv_key) << "a KLV unit as sent";

    // Tools > Log: the third line ("parser_info") ticked, Update. Then Stop and Play again.
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            Place stop = place_of(log(), "stop");
            return place_of(log(), "menu Tools").w > 0 && stop.w > 0 && stop.y + stop.h <= 600;
        },
        10000, 100))
        << log();
    click_on(place_of(log(), "menu Tools"));
    xdo({"key", "Up", "Return"}); // the last entry, "Log"
    ASSERT_EQ(
        xdo({"search", "--sync", "--onlyvisible", "--name", "^Log$", "windowfocus", "--sync"}), 0)
        << log();
    xdo({"key", "Home", "Down", "Down", "space", "Return"});
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            return xdo({"search", "--onlyvisible", "--name", "^Log$"}) != 0;
        },
        5000, 100))
        << "the dialog closed";
    auto log_files = [&] {
        std::string out;
        Process::run_capture({"find", cwd.path(), "-name", "*.log"}, 5000, out);
        return out;
    };
    EXPECT_EQ(log_files(), "") << "nothing logged before the next start";
    click_on(place_of(log(), "stop"));
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).action_bit == 0; }, 5000, 100))
        << log();
    win.type_key(XK_o, ControlMask);
    EXPECT_TRUE(qvtest::wait_until([&] { return !log_files().empty(); }, 10000, 100)) << log();
    const std::string file = log_files().substr(0, log_files().find('\n'));
    EXPECT_NE(qvtest::read_text(file).find("udp protocol"), std::string::npos)
        << qvtest::read_text(file);
    EXPECT_TRUE(player.running()) << log();
    player.stop();
}

// --- the monitoring windows and the metadata time reader ---

// One poll of the statistics window, from its "statistic:" log line.
struct StatLine {
    int w = -1, h = -1, fps = -1, decoded = -1, shown = -1, data = -1;
    std::string video, protocol, audio;
};

StatLine stat_of(const std::string &line) {
    StatLine s;
    char video[32] = "", protocol[32] = "", audio[32] = "";
    sscanf(line.c_str(),
           " size %dx%d fps %d decoded %d shown %d video %31s protocol %31s audio %31s data %d",
           &s.w, &s.h, &s.fps, &s.decoded, &s.shown, video, protocol, audio, &s.data);
    s.video = video;
    s.protocol = protocol;
    s.audio = audio;
    return s;
}

// A live stream with AAC audio and KLV Local Sets that carry their send time: the reader's
// "frame_time" lines hold those times, about one a second; the statistics window shows the
// stream and restarts its counts after "Reset"; the player quits at once with the reader running.
TEST_F(PlayerE2E, StatisticsAndTheMetadataTimeReader) {
    const int port = qvtest::free_udp_port();
    TempDir video("player_stats");
    qvtest::TestTsOptions t;
    t.width = 640;
    t.height = 480;
    t.fps = 25;
    t.audio = true;
    ASSERT_TRUE(qvtest::make_test_ts(video.file("video.ts"), t));
    Process klv({QV_KLV_TS_SENDER, "--local-set", "--audio", "--interval-ms", "300",
                 video.file("video.ts"), qvtest::udp_url(port)},
                video.file("klv.log"));
    ASSERT_TRUE(klv.started());
    Process player = start_player(
        PLAYER_BIN, {"-url", "ts://@:" + std::to_string(port), "-size", "800x600", "-pos", "0,0"},
        {"QT_LOGGING_RULES=quorvex.statistic.debug=true;quorvex.layout.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();

    // The statistics window, opened from Tools.
    ASSERT_TRUE(qvtest::wait_until([&] { return place_of(log(), "menu Tools").w > 0; }, 10000, 100))
        << log();
    open_tools_entry(log(), 1);
    ASSERT_EQ(xdo({"search", "--sync", "--onlyvisible", "--name", "^Statistic$"}), 0) << log();
    auto last_stat = [&] {
        std::vector<std::string> l = lines_of(log(), "statistic: ");
        return l.empty() ? StatLine() : stat_of(l.back());
    };
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            StatLine s = last_stat();
            return s.decoded > 50 && s.audio == "AAC" && s.data > 0;
        },
        20000, 100))
        << log();
    StatLine s = last_stat();
    EXPECT_EQ(s.w, 640);
    EXPECT_EQ(s.h, 480);
    EXPECT_GE(s.fps, 23); // 25 within 10 %
    EXPECT_LE(s.fps, 27);
    EXPECT_EQ(s.video, "H264");
    EXPECT_EQ(s.protocol, "MPEG2TS");
    const int data_before = s.data;
    EXPECT_TRUE(qvtest::wait_until([&] { return last_stat().data > data_before; }, 5000, 100))
        << "the data packet count grows";
    screenshot("statistic.png");

    // "Reset" (the window's first button, focused when it opens): the counts start again.
    const int decoded_before = last_stat().decoded;
    ASSERT_EQ(xdo({"search", "--onlyvisible", "--name", "^Statistic$", "windowfocus", "--sync"}),
              0);
    xdo({"key", "space"});
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            const int d = last_stat().decoded;
            return d >= 0 && d < decoded_before / 2;
        },
        5000, 100))
        << "decoded before " << decoded_before << ", now " << last_stat().decoded;

    // The reader: one line about every second, each a time the sender put into a Local Set.
    ASSERT_TRUE(
        qvtest::wait_until([&] { return lines_of(log(), "frame_time=").size() >= 4; }, 10000, 100))
        << log();
    const std::vector<std::string> read = lines_of(log(), "frame_time=");
    const std::vector<std::string> all_sent =
        lines_of(qvtest::read_text(video.file("klv.log")), "sent frame_time=");
    for (const std::string &r : read)
        EXPECT_NE(std::find(all_sent.begin(), all_sent.end(), r), all_sent.end())
            << r << " was not sent";
    // Distinct units (300 ms apart) a second apart: never the same one twice in a row.
    for (size_t i = 1; i < read.size(); i++)
        EXPECT_NE(read[i], read[i - 1]);

    // Quit with the reader running: the window closes, the program ends cleanly and at once.
    EXPECT_TRUE(player.running()) << log();
    const auto t0 = std::chrono::steady_clock::now();
    win.request_close();
    EXPECT_EQ(player.wait_exit(10000), 0) << log();
    const double quit_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("player quit in %.2f s\n", quit_s);
    EXPECT_LT(quit_s, 5.0) << "quit within a second, plus the sanitizers' own exit";
    EXPECT_EQ(log().find("ERROR: AddressSanitizer"), std::string::npos) << log();
    EXPECT_EQ(log().find("ERROR: LeakSanitizer"), std::string::npos) << log();
}

// An RTP stream enables "RTP Errors"; through a relay that drops 1 % of the datagrams the
// chart's counts rise, and once the loss stops they fall back to 0.
TEST_F(PlayerE2E, RtpErrorChartFollowsTheLoss) {
    const int port = qvtest::free_udp_port(), relay_port = qvtest::free_udp_port();
    ASSERT_EQ(Process::run({"mkdir", "-p", home_.path() + "/tavelo_player64"}, 5000), 0);
    std::ofstream(home_.path() + "/tavelo_player64/lumaro_player.cfg")
        << "{\"network\": {\"Transport\": 2, \"Port\": " << port
        << ", \"Mode\": 1, \"rtp_payload_type\": 1}}";
    TempDir dir("player_rtp");
    Process relay({QV_UDP_RELAY, "--listen", std::to_string(relay_port), "--to",
                   std::to_string(port), "--loss", "1", "--loss-seconds", "12", "--seconds", "120"},
                  dir.file("relay.log"));
    ASSERT_TRUE(relay.started());
    Process sender({"ffmpeg",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-nostdin",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=640x360:rate=25",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-tune",
                    "zerolatency",
                    "-g",
                    "25",
                    "-b:v",
                    "2M",
                    "-payload_type",
                    "96",
                    "-f",
                    "rtp",
                    "rtp://127.0.0.1:" + std::to_string(relay_port)},
                   dir.file("sender.log"));
    ASSERT_TRUE(sender.started());
    Process player = start_player(PLAYER_BIN, {"-size", "800x600", "-pos", "0,0"},
                                  {"QT_LOGGING_RULES=quorvex.errors.debug=true;"
                                   "quorvex.layout.debug=true;quorvex.status.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();
    win.type_key(XK_o, ControlMask); // Play: the configured RTP input
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).action_bit == 4; }, 10000, 100))
        << log();
    ASSERT_TRUE(
        qvtest::wait_until([&] { return place_of(log(), "menu Tools").w > 0; }, 10000, 100));
    open_tools_entry(log(), 2); // "RTP Errors", enabled by the RTP stream
    ASSERT_EQ(xdo({"search", "--sync", "--onlyvisible", "--name", "^RTP Errors$"}), 0) << log();

    auto currents = [&] {
        std::vector<int> c;
        for (const std::string &l : lines_of(log(), "rtp errors: ")) {
            int sec = 0, cur = 0;
            if (sscanf(l.c_str(), "second %d current %d", &sec, &cur) == 2)
                c.push_back(cur);
        }
        return c;
    };
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            for (int c : currents())
                if (c > 0)
                    return true;
            return false;
        },
        20000, 200))
        << "the loss is counted\n"
        << log() << qvtest::read_text(dir.file("relay.log"));
    screenshot("rtp_errors.png");
    // After the loss: five seconds in a row at 0.
    EXPECT_TRUE(qvtest::wait_until(
        [&] {
            std::vector<int> c = currents();
            if (c.size() < 5)
                return false;
            for (size_t i = c.size() - 5; i < c.size(); i++)
                if (c[i] != 0)
                    return false;
            return qvtest::read_text(dir.file("relay.log")).find("loss over") != std::string::npos;
        },
        40000, 200))
        << log() << qvtest::read_text(dir.file("relay.log"));
    EXPECT_TRUE(player.running()) << log();
    win.request_close();
    EXPECT_EQ(player.wait_exit(10000), 0) << log();
}

} // namespace
