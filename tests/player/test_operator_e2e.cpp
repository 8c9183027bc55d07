// The operator's features end to end: the player program under a private X server with the real
// engine beside it and real FFmpeg senders on loopback. Timeshift on a live recording whose
// picture shows its second, snapshots live and in a timeshift, and the telemetry of a live
// stream read back from the Telemetry window and from its recording with klv_dump.
#include "player_e2e.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

namespace {

using namespace e2e;
using qvtest::Process;
using qvtest::TempDir;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The files of a directory whose names end with `suffix`, sorted.
std::vector<std::string> files_in(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void write_config(const std::string &home, const std::string &json) {
    ASSERT_EQ(Process::run({"mkdir", "-p", home + "/tavelo_player64"}, 5000), 0);
    std::ofstream(home + "/tavelo_player64/lumaro_player.cfg") << json;
}

// A picture file decoded to RGB24 by ffmpeg: width, height and the bytes.
struct Rgb {
    int w = 0, h = 0;
    std::string px;
    unsigned long at(int x, int y) const {
        const size_t i = ((size_t)y * (size_t)w + (size_t)x) * 3;
        return i + 2 < px.size()
                   ? ((unsigned long)(unsigned char)px[i] << 16) |
                         ((unsigned long)(unsigned char)px[i + 1] << 8) | (unsigned char)px[i + 2]
                   : 0;
    }
};

Rgb read_picture(const std::string &file, const std::string &scratch) {
    Rgb r;
    std::string size;
    Process::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                          "csv=p=0:s=x", file},
                         10000, size);
    sscanf(size.c_str(), "%dx%d", &r.w, &r.h);
    Process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", file, "-f",
                  "rawvideo", "-pix_fmt", "rgb24", scratch},
                 10000);
    r.px = qvtest::read_text(scratch);
    return r;
}

int channel_distance(unsigned long a, unsigned long b) {
    int m = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        m = std::max(m, std::abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)));
    return m;
}

// The path a "Snapshot saved to" line of the player's log names, or "".
std::string saved_snapshot(const std::string &log) {
    std::vector<std::string> l = lines_of(log, "Snapshot saved to ");
    return l.empty() ? "" : l.back();
}

// --- timeshift ---

// The live picture: one flat grey a second, 30 levels that repeat; luma 16 + 7 * (second % 30).
constexpr int kCycle = 30;
double grey_to_second(unsigned long rgb) {
    return (double)((rgb >> 8) & 0xFF) / (7.0 * 255 / 219);
}

// How far `behind` lags `ahead` on the 30-second cycle, in (-15, 15].
double lag(double ahead, double behind) {
    double d = std::fmod(ahead - behind + 10 * kCycle, (double)kCycle);
    return d > kCycle / 2.0 ? d - kCycle : d;
}

// The video packets' time stamps of a recording, in 90 kHz ticks.
std::vector<long long> video_pts(const std::string &ts) {
    std::string out;
    Process::run_capture({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=pts", "-of", "csv=p=0", ts},
                         30000, out);
    std::vector<long long> pts;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l != "N/A")
            pts.push_back(atoll(l.c_str()));
    return pts;
}

// A live stream recorded with its index; Left goes 10 s back in the recording, the picture
// plays on from there as the file grows, a snapshot takes the shifted picture, End returns to
// live at once; the recording loses nothing throughout.
TEST_F(PlayerE2E, TimeshiftGoesBackTenSecondsFollowsTheRecordingAndReturnsLive) {
    const int port = qvtest::free_udp_port();
    TempDir rec("player_timeshift"), shots("player_shots");
    write_config(home_.path(), "{\"snapshot\": {\"Path\": \"" + shots.path() + "\"}}");
    Process player =
        start_player(PLAYER_BIN,
                     {"-url", "ts://@:" + std::to_string(port), "-rec", rec.path(), "-size",
                      "800x600", "-pos", "0,0"},
                     {"QT_LOGGING_RULES=quorvex.status.debug=true;quorvex.layout.debug=true;"
                      "quorvex.operator.info=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();
    qvtest::SenderOptions o;
    o.url = qvtest::udp_url(port);
    o.video_source = "color=c=black:s=320x240:r=25,format=yuv420p,"
                     "geq=lum=16+7*mod(floor(T)\\,30):cb=128:cr=128";
    o.duration_s = 60;
    qvtest::FfmpegSender sender(o);
    ASSERT_TRUE(sender.running()) << sender.log();

    auto shown = [&] {
        const Place frame = place_of(log(), "playerFrame");
        std::vector<unsigned long> px =
            win.pixels(frame.x + frame.w / 3, frame.y + frame.h / 3, 1, 1);
        return px.empty() ? -100.0 : grey_to_second(px[0]);
    };
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).action_bit == 12; }, 20000, 100))
        << "live with recording\n"
        << log();
    ASSERT_TRUE(qvtest::wait_until([&] { return place_of(log(), "playerFrame").w > 0; }, 5000, 50));
    // Live for 14 s; then the moment the live picture turns to its next second is the clock.
    usleep(13000000);
    const int before = (int)std::lround(shown());
    ASSERT_TRUE(qvtest::wait_until(
        [&] { return (int)std::lround(shown()) == (before + 1) % kCycle; }, 3000, 10))
        << "the live picture shows its second: " << shown();
    const Clock::time_point t0 = Clock::now();
    const int live0 = (before + 1) % kCycle;
    // Both in whole seconds: the picture tells only which second it is in.
    auto live_second = [&] { return std::floor(live0 + seconds_since(t0)); };
    auto shown_second = [&] { return std::round(shown()); };

    win.type_key(XK_Left, 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).display == 1; }, 8000, 50))
        << log();
    usleep(1500000); // the shifted picture settles
    double behind = lag(live_second(), shown_second());
    printf("behind live after Left: %.0f s\n", behind);
    EXPECT_NEAR(behind, 10, 1.0) << "live " << live_second() << " shown " << shown();
    EXPECT_TRUE(last_line(log(), "status: ").find("display 1 playback state 1") !=
                std::string::npos);
    screenshot("timeshift.png");

    // A snapshot of the shifted picture: the recording's second, not the live one.
    win.type_key(XK_s, 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return !saved_snapshot(log()).empty(); }, 5000, 50))
        << log();
    const double shot_at = shown();
    Rgb shot = read_picture(saved_snapshot(log()), shots.file("shot.rgb"));
    EXPECT_EQ(shot.w, 320);
    EXPECT_EQ(shot.h, 240);
    EXPECT_NEAR(lag(shot_at, grey_to_second(shot.at(160, 120))), 0, 1.0)
        << "snapshot " << grey_to_second(shot.at(160, 120)) << " shown " << shot_at;

    // Plays on: five seconds later it is as far behind, never back at the recording's start.
    double lowest_lag = 100, highest_lag = -100;
    const Clock::time_point on = Clock::now();
    while (seconds_since(on) < 5) {
        const double l = lag(live_second(), shown_second());
        lowest_lag = std::min(lowest_lag, l);
        highest_lag = std::max(highest_lag, l);
        usleep(100000);
    }
    printf("behind live while playing on: %.0f to %.0f s\n", lowest_lag, highest_lag);
    EXPECT_GE(lowest_lag, 9) << "a jump towards live";
    EXPECT_LE(highest_lag, 11) << "a jump back (to the start?)";

    // End: live at once.
    const Clock::time_point end_pressed = Clock::now();
    win.type_key(XK_End, 0);
    ASSERT_TRUE(qvtest::wait_until(
        [&] { return std::fabs(lag(live_second(), shown_second())) <= 1.0; }, 3000, 20))
        << "live " << live_second() << " shown " << shown();
    printf("back to live in %.2f s (including the 0.2 s of typing)\n", seconds_since(end_pressed));
    EXPECT_TRUE(qvtest::wait_until([&] { return status_of(log()).display == 0; }, 3000, 50));

    // Nothing lost in the recording: a time stamp every 1/25 s from its first picture on.
    usleep(2000000);
    win.request_close();
    EXPECT_EQ(player.wait_exit(15000), 0) << log();
    const std::vector<std::string> ts = files_in(rec.path(), ".ts");
    ASSERT_EQ(ts.size(), 1u);
    std::vector<long long> pts = video_pts(ts[0]);
    ASSERT_GT(pts.size(), 25u * 20) << "20 s and more recorded";
    std::sort(pts.begin(), pts.end());
    int gaps = 0;
    for (size_t i = 1; i < pts.size(); i++)
        gaps += pts[i] - pts[i - 1] != 3600;
    EXPECT_EQ(gaps, 0) << "pictures missing from the recording";
    EXPECT_EQ(log().find("ERROR: AddressSanitizer"), std::string::npos) << log();
}

// --- snapshot of the live picture ---

TEST_F(PlayerE2E, SnapshotOfTheLivePictureAtItsDecodedSize) {
    const int port = qvtest::free_udp_port();
    TempDir shots("player_live_shots");
    write_config(home_.path(), "{\"snapshot\": {\"Path\": \"" + shots.file("new") + "\"}}");
    // Red, blue top right, lime bottom left; 640x360 shown in a window of another size.
    qvtest::SenderOptions o;
    o.url = qvtest::udp_url(port);
    o.video_source = "color=c=red:s=640x360:r=25,"
                     "drawbox=x=320:y=0:w=320:h=180:color=blue:t=fill,"
                     "drawbox=x=0:y=180:w=320:h=180:color=lime:t=fill";
    qvtest::FfmpegSender sender(o);
    ASSERT_TRUE(sender.running()) << sender.log();
    Process player = start_player(
        PLAYER_BIN, {"-url", "ts://@:" + std::to_string(port), "-size", "900x700", "-pos", "0,0"},
        {"QT_LOGGING_RULES=quorvex.status.debug=true;quorvex.layout.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();
    ASSERT_TRUE(qvtest::wait_until(
        [&] { return last_line(log(), "status: ").find("video 640x360") != std::string::npos; },
        20000, 100))
        << log();
    usleep(500000);
    win.type_key(XK_s, 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return !saved_snapshot(log()).empty(); }, 5000, 50))
        << log();
    const std::string file = saved_snapshot(log());
    EXPECT_EQ(file.rfind(shots.file("new") + "/snapshot_", 0), 0u) << file;
    Rgb shot = read_picture(file, shots.file("shot.rgb"));
    ASSERT_EQ(shot.w, 640);
    ASSERT_EQ(shot.h, 360);
    EXPECT_LT(channel_distance(shot.at(160, 90), 0xFF0000), 40);
    EXPECT_LT(channel_distance(shot.at(480, 90), 0x0000FF), 40);
    EXPECT_LT(channel_distance(shot.at(160, 270), 0x00FF00), 40);
    EXPECT_LT(channel_distance(shot.at(480, 270), 0xFF0000), 40);
    Process::run({"mkdir", "-p", program_dir() + "/screenshots"}, 5000);
    Process::run({"cp", file, program_dir() + "/screenshots/snapshot.png"}, 5000);

    // Help > Help lists the keys.
    ASSERT_TRUE(qvtest::wait_until([&] { return place_of(log(), "menu Help").w > 0; }, 5000, 100))
        << log();
    click_on(place_of(log(), "menu Help"));
    usleep(500000);
    xdo({"key", "Down", "Return"});
    EXPECT_EQ(xdo({"search", "--sync", "--onlyvisible", "--name", "^Help$"}), 0) << log();
    usleep(500000);
    screenshot("keys.png");
    xdo({"key", "Escape"});
    win.request_close();
    EXPECT_EQ(player.wait_exit(15000), 0) << log();
}

// --- telemetry ---

// "key=value" pairs of a line.
std::map<std::string, std::string> pairs_of(const std::string &line) {
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

// The sender's units by mission id.
std::map<std::string, std::map<std::string, std::string>> sent_units(const std::string &log) {
    std::map<std::string, std::map<std::string, std::string>> units;
    for (const std::string &l : lines_of(log, "sent telemetry ")) {
        std::map<std::string, std::string> p = pairs_of(l);
        units[p["mission_id"]] = p;
    }
    return units;
}

// The values of the track a receiver reads back, and how close each must be to what was sent
// (the tag's resolution and the sender's rounding).
const std::vector<std::pair<std::string, double>> kTrackKeys = {
    {"sensor_lat", 1e-6},       {"sensor_lon", 1e-6},       {"sensor_alt", 0.5},
    {"platform_heading", 0.01}, {"frame_center_lat", 1e-6}, {"frame_center_lon", 1e-6},
    {"slant_range", 0.01},
};

::testing::AssertionResult same_track(const std::map<std::string, std::string> &got,
                                      const std::map<std::string, std::string> &sent) {
    for (const auto &k : kTrackKeys) {
        auto g = got.find(k.first), s = sent.find(k.first);
        if (g == got.end() || s == sent.end())
            return ::testing::AssertionFailure() << k.first << " missing";
        const double a = atof(g->second.c_str()), b = atof(s->second.c_str());
        if (std::fabs(a - b) > k.second)
            return ::testing::AssertionFailure() << k.first << " " << a << " sent " << b;
    }
    return ::testing::AssertionSuccess();
}

// A live stream with telemetry, recorded: the Telemetry window shows the values the sender put
// in (read back from its log lines), and klv_dump of the recording gives the same track.
TEST_F(PlayerE2E, TelemetryWindowAndTheRecordingsDumpShowTheSentTrack) {
    const int port = qvtest::free_udp_port();
    TempDir dir("player_telemetry");
    qvtest::TestTsOptions t;
    t.width = 640;
    t.height = 480;
    t.audio = false;
    ASSERT_TRUE(qvtest::make_test_ts(dir.file("video.ts"), t));
    Process player =
        start_player(PLAYER_BIN,
                     {"-url", "ts://@:" + std::to_string(port), "-rec", dir.file("rec"), "-size",
                      "800x600", "-pos", "0,0"},
                     {"QT_LOGGING_RULES=quorvex.telemetry.debug=true;quorvex.layout.debug=true;"
                      "quorvex.status.debug=true"});
    ASSERT_TRUE(player.started());
    PlayerWindow win;
    ASSERT_TRUE(win.find(20000)) << log();
    Process klv({QV_KLV_TS_SENDER, "--telemetry", "--interval-ms", "200", dir.file("video.ts"),
                 qvtest::udp_url(port)},
                dir.file("klv.log"));
    ASSERT_TRUE(klv.started());
    ASSERT_TRUE(qvtest::wait_until([&] { return status_of(log()).action_bit == 12; }, 20000, 100))
        << log();

    // Tools > Telemetry: the second entry from the bottom.
    ASSERT_TRUE(
        qvtest::wait_until([&] { return place_of(log(), "menu Tools").w > 0; }, 10000, 100));
    click_on(place_of(log(), "menu Tools"));
    usleep(500000);
    xdo({"key", "Up", "Up", "Return"});
    ASSERT_EQ(xdo({"search", "--sync", "--onlyvisible", "--name", "^Telemetry$"}), 0) << log();
    auto shown_units = [&] {
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string &l : lines_of(log(), "telemetry status="))
            if (l.rfind("ok ", 0) == 0)
                out.push_back(pairs_of(l));
        return out;
    };
    ASSERT_TRUE(qvtest::wait_until([&] { return shown_units().size() >= 4; }, 15000, 100)) << log();
    screenshot("telemetry.png");
    const auto sent = sent_units(qvtest::read_text(dir.file("klv.log")));
    for (const auto &u : shown_units()) {
        auto s = sent.find(u.at("mission_id"));
        ASSERT_NE(s, sent.end()) << u.at("mission_id") << " was not sent";
        EXPECT_TRUE(same_track(u, s->second)) << u.at("mission_id");
        EXPECT_EQ(u.at("precision_time_us"), s->second.at("time_us"));
        // The unit is fresh: made a moment ago on this machine's clock.
        EXPECT_LT(std::fabs(atof(u.at("video_age_ms").c_str())), 2000);
    }

    usleep(2000000);
    win.request_close();
    EXPECT_EQ(player.wait_exit(15000), 0) << log();
    klv.stop();
    const std::vector<std::string> recs = files_in(dir.file("rec"), ".ts");
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(Process::run({QV_KLV_DUMP, "-o", dir.file("track.csv"), "--geojson",
                            dir.file("track.geojson"), recs[0]},
                           30000),
              0);
    std::istringstream csv(qvtest::read_text(dir.file("track.csv")));
    std::string header;
    std::getline(csv, header);
    std::vector<std::string> columns;
    std::istringstream hs(header);
    for (std::string c; std::getline(hs, c, ',');)
        columns.push_back(c);
    const auto sent_all = sent_units(qvtest::read_text(dir.file("klv.log")));
    int rows = 0, ok_rows = 0;
    for (std::string line; std::getline(csv, line);) {
        if (line.empty())
            continue;
        rows++;
        std::map<std::string, std::string> row;
        std::istringstream ls(line);
        size_t i = 0;
        for (std::string cell; std::getline(ls, cell, ',') && i < columns.size(); i++)
            row[columns[i]] = cell;
        if (row["status"] != "ok")
            continue;
        ok_rows++;
        auto s = sent_all.find(row["mission_id"]);
        ASSERT_NE(s, sent_all.end()) << row["mission_id"];
        EXPECT_TRUE(same_track(row, s->second)) << row["mission_id"];
    }
    EXPECT_EQ(ok_rows, rows) << "every recorded unit whole";
    EXPECT_GE(rows, 20) << "five units a second over several seconds";
    EXPECT_NE(qvtest::read_text(dir.file("track.geojson")).find("LineString"), std::string::npos);
}

} // namespace
