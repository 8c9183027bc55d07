// Recording, seeking and reverse playback of the engine, three measurements:
//
// 1. record: the cost of recording. A 1920x1080, 30 fps live stream of about 8 Mbit/s is
//    received by the engine (in bench_receiver) for --seconds, first without, then with
//    recording (start mask 12, .sdx index on). CPU and peak memory of the receiving process, the
//    recorder's writer queue peak (from its closing line on stderr), and the frames sent against
//    the video packets found in the recording with libavformat.
// 2. seek: a test recording (1280x720, 25 fps, a key frame a second) is encoded without pacing
//    by bench_sender, and its .sdx index is written here from the file's key frames. The engine
//    plays it with trick modes and makes --seeks seeks to random seconds (fixed seed), each after
//    the previous one has shown its picture: the time from the seek call to the first picture
//    within 5 s of the target, and that picture's distance from the target.
// 3. reverse: the same file played backwards at normal speed from its end for about
//    --reverse-seconds (or until second 0): pictures a second, the gaps between them, and whether
//    every recorded second of the range passed is shown.
//
//   bench_record [--runs record,seek,reverse] [--seconds 60] [--crf 30] [--file-minutes 10]
//                [--seeks 50] [--seed 1] [--reverse-seconds 30] [--lib PATH] [--keep]
//
// Every picture carries its frame number (frame_marker.h), so its second in the file is known.
// Prints Markdown tables; the targets are printed next to the figures, never asserted.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench_support.h"
#include "frame_marker.h"
#include "live_run.h"

using namespace bench;

namespace {

// Recording: CRF 30 gives about 8.3 Mbit/s as sent (7.9 Mbit/s of video) on the sender's picture.
constexpr int kLiveWidth = 1920, kLiveHeight = 1080, kLiveFps = 30;
constexpr int kLiveCrf = 30;
constexpr double kTargetAddedCpu = 3.0; // % of one core

// Seeks and reverse play: at 25 fps the marker's 14 bits number 10 min 55 s of pictures.
constexpr int kFileWidth = 1280, kFileHeight = 720, kFileFps = 25;
constexpr int kMaxFileMinutes = (int)((kMarkerFrameMask + 1) / (kFileFps * 60));
constexpr double kTargetSeekP50Ms = 300, kTargetSeekP99Ms = 1000;

// The .sdx layout the engine reads.
constexpr size_t kSdxHeader = 1536;
constexpr size_t kSdxTagsCountAt = 8, kSdxIndexCountAt = 12, kSdxDurationAt = 104;

struct Options {
    std::vector<std::string> runs = {"record", "seek", "reverse"};
    int seconds = 60;
    int crf = kLiveCrf;
    int file_minutes = 10;
    int seeks = 50;
    unsigned seed = 1;
    int reverse_seconds = 30;
    bool keep = false;
    std::string lib;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--keep") {
            o->keep = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--runs")
            o->runs = split_list(v);
        else if (a == "--seconds")
            o->seconds = atoi(v.c_str());
        else if (a == "--crf")
            o->crf = atoi(v.c_str());
        else if (a == "--file-minutes")
            o->file_minutes = atoi(v.c_str());
        else if (a == "--seeks")
            o->seeks = atoi(v.c_str());
        else if (a == "--seed")
            o->seed = (unsigned)strtoul(v.c_str(), nullptr, 10);
        else if (a == "--reverse-seconds")
            o->reverse_seconds = atoi(v.c_str());
        else if (a == "--lib")
            o->lib = v;
        else
            return false;
    }
    // The frame numbers of a live run must not wrap (546 s at 30 fps).
    return o->seconds >= 6 && o->seconds <= 500 && o->file_minutes >= 1 &&
           o->file_minutes <= kMaxFileMinutes && o->seeks >= 1 && o->reverse_seconds >= 1;
}

bool wanted(const Options &o, const char *run) {
    return std::find(o.runs.begin(), o.runs.end(), run) != o.runs.end();
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

std::string mib(long kb) {
    return kb < 0 ? "n/a" : fmt((double)kb / 1024.0);
}

std::string num(int64_t v) {
    return std::to_string(v);
}

std::string signed_fmt(double v, int decimals = 1) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%+.*f", decimals, v);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Reading files with libavformat

struct VideoPacket {
    int64_t pos, pts;
    bool key;
};

// A decoded picture: the frame number read from it and its time stamp.
struct DecodedPicture {
    int frame;
    int64_t pts;
};

// The video packets of a file and, when asked, its decoded pictures.
struct FileScan {
    bool ok = false;
    AVRational time_base = {1, 90000};
    std::vector<VideoPacket> packets;
    std::vector<DecodedPicture> pictures; // those whose frame number could be read
};

AVCodecContext *open_decoder(const AVCodecParameters *par) {
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext *dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (dec && (avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, 0) < 0))
        avcodec_free_context(&dec);
    return dec;
}

// Decodes one packet (null: drains the decoder) and reads the frame number of what comes out.
void decode(AVCodecContext *dec, const AVPacket *pkt, AVFrame *pic, FileScan *scan) {
    if (avcodec_send_packet(dec, pkt) < 0)
        return;
    while (avcodec_receive_frame(dec, pic) == 0) {
        const uint8_t *row = pic->data[0] + (size_t)marker_row(pic->height) * pic->linesize[0];
        int frame = marker_decode_row(row, pic->width, 1, 0, 0, 0); // luma: one byte a pixel
        if (frame >= 0)
            scan->pictures.push_back({frame, pic->best_effort_timestamp});
    }
}

FileScan scan_file(const std::string &path, bool decode_pictures) {
    FileScan scan;
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return scan;
    int stream = avformat_find_stream_info(in, nullptr) >= 0
                     ? av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                     : -1;
    AVCodecContext *dec =
        stream >= 0 && decode_pictures ? open_decoder(in->streams[stream]->codecpar) : nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *pic = av_frame_alloc();
    while (stream >= 0 && pkt && pic && av_read_frame(in, pkt) == 0) {
        if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE) {
            scan.packets.push_back({pkt->pos, pkt->pts, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            if (dec)
                decode(dec, pkt, pic, &scan);
        }
        av_packet_unref(pkt);
    }
    if (dec && pic)
        decode(dec, nullptr, pic, &scan);
    if (stream >= 0) {
        scan.time_base = in->streams[stream]->time_base;
        scan.ok = !scan.packets.empty() && (!decode_pictures || !scan.pictures.empty());
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return scan;
}

int64_t file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? (int64_t)in.tellg() : -1;
}

// ---------------------------------------------------------------------------------------------
// Recording cost

struct RecordingFigures {
    bool ok = false;
    int64_t packets = 0;              // video packets in the file
    int64_t pictures = 0;             // pictures decoded from them, frame number read
    int first = -1, last = -1;        // the first and last frame number read
    int64_t missing_inside = 0;       // sent between those two but not in the file
    int64_t missing_unseen = 0;       // of those, never shown live either: lost before the recorder
    int64_t stamp_mismatch = 0;       // pictures whose time stamp belongs to another frame
    int64_t sent_while_receiving = 0; // sent from Quorvex_start until the receiver stopped
    int64_t sent_before_first = 0;    // of those, sent before the first decoded frame
    int64_t bytes = 0;
    std::string engine_line; // the recorder's closing line
    long queue_peak = -1;
};

// The recorder's closing line from the receiver's stderr, and its writer queue peak.
void read_close_line(const std::string &log_path, RecordingFigures *f) {
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("writer queue peak ");
        if (line.find("record: closed ") == std::string::npos || at == std::string::npos)
            continue;
        f->engine_line = line;
        f->queue_peak = atol(line.c_str() + at + 18);
    }
}

// Pictures whose time stamp, counted in frame periods from the last picture's, does not give
// their frame number: a packet recorded with another packet's time stamp.
int64_t stamp_mismatches(const FileScan &scan) {
    const DecodedPicture &ref = scan.pictures.back();
    int64_t n = 0;
    for (const DecodedPicture &p : scan.pictures) {
        int64_t periods = av_rescale_q(p.pts - ref.pts, scan.time_base, AVRational{1, kLiveFps});
        n += ((ref.frame + periods) & kMarkerFrameMask) != p.frame ? 1 : 0;
    }
    return n;
}

RecordingFigures measure_recording(const LiveResult &r, const std::string &dir) {
    RecordingFigures f;
    read_close_line(dir + "/receiver.log", &f);
    const std::string path = dir + "/record.ts";
    FileScan scan = scan_file(path, true);
    f.bytes = file_bytes(path);
    if (!scan.ok)
        return f;
    std::set<int> recorded;
    for (const DecodedPicture &p : scan.pictures)
        recorded.insert(p.frame);
    f.packets = (int64_t)scan.packets.size();
    f.pictures = (int64_t)scan.pictures.size();
    f.first = *recorded.begin();
    f.last = *recorded.rbegin();
    f.stamp_mismatch = stamp_mismatches(scan);
    const int64_t end_ns = r.receiver.num("end_ns", 0);
    const std::map<int, int64_t> shown = overlay_frames(r.receiver);
    for (const auto &s : r.sent_ns) {
        bool receiving = s.second >= r.engine_start_ns && s.second <= end_ns;
        f.sent_while_receiving += receiving ? 1 : 0;
        f.sent_before_first += receiving && s.first < f.first ? 1 : 0;
        bool missing = s.first >= f.first && s.first <= f.last && !recorded.count(s.first);
        f.missing_inside += missing ? 1 : 0;
        f.missing_unseen += missing && !shown.count(s.first) ? 1 : 0;
    }
    f.ok = true;
    return f;
}

LiveConfig live_config(const Options &o, const std::string &dir, bool record) {
    LiveConfig c;
    c.width = kLiveWidth;
    c.height = kLiveHeight;
    c.fps = kLiveFps;
    c.gop = kLiveFps;
    c.seconds = o.seconds;
    c.crf = o.crf;
    c.lib = o.lib;
    c.dir = dir;
    c.record_dir = record ? dir : "";
    return c;
}

double stream_mbit(const LiveResult &r) {
    int64_t wall = r.sender.num("wall_ns", 0);
    return wall > 0 ? 8e3 * (double)r.sender.num("bytes", 0) / (double)wall : -1;
}

// One live run; false (after saying why) when it failed.
bool live_run(const Options &o, bool record, TempDir *dir, LiveResult *r) {
    printf("%s recording: load average %s before", record ? "With" : "Without",
           load_average().c_str());
    fflush(stdout);
    *r = run_live(live_config(o, dir->path(), record));
    printf(", %s after; stream %s Mbit/s as sent, sender CPU %s %%\n", load_average().c_str(),
           fmt(stream_mbit(*r)).c_str(), fmt(r->sender_cpu_pct).c_str());
    if (!r->ok) {
        printf("run failed: %s (files in %s)\n", r->error.c_str(), dir->path().c_str());
        dir->keep();
    }
    return r->ok;
}

void print_recording_table(const LiveResult &off, const LiveResult &on, const RecordingFigures &f,
                           int seconds) {
    double added = on.engine.cpu_pct - off.engine.cpu_pct;
    double added_steady = on.engine.cpu_steady_pct - off.engine.cpu_steady_pct;
    int64_t lost = f.sent_while_receiving - f.packets;
    print_table({
        {"figure", "without recording", "with recording", "target"},
        {"CPU % (/proc, whole run)", fmt(off.engine.cpu_pct), fmt(on.engine.cpu_pct), ""},
        {"CPU % (/proc, after 5 s)", fmt(off.engine.cpu_steady_pct), fmt(on.engine.cpu_steady_pct),
         ""},
        {"CPU added by recording, whole run / after 5 s (% of a core)", "-",
         signed_fmt(added) + " / " + signed_fmt(added_steady),
         "<= " + fmt(kTargetAddedCpu) + " " + verdict(added_steady <= kTargetAddedCpu)},
        {"peak RSS VmHWM (MiB)", mib(off.engine.vmhwm_kb), mib(on.engine.vmhwm_kb), ""},
        {"writer queue peak (packets)", "-", f.queue_peak < 0 ? "n/a" : num(f.queue_peak), ""},
        {"recording size (MB) / Mbit/s over the run", "-",
         fmt((double)f.bytes / 1e6) + " / " + fmt(8e-6 * (double)f.bytes / seconds), ""},
        {"frames sent while receiving / video packets recorded", "-",
         num(f.sent_while_receiving) + " / " + num(f.packets), ""},
        {"frames lost (sent while receiving - recorded)", "-", num(lost),
         "0 " + verdict(lost <= 0)},
        {"pictures decoded from the recording (frame number read)", "-", num(f.pictures), ""},
        {"their frames first-last / missing in between (not shown live either)", "-",
         num(f.first) + "-" + num(f.last) + " / " + num(f.missing_inside) + " (" +
             num(f.missing_unseen) + ")",
         "0 " + verdict(f.missing_inside == 0)},
        {"pictures whose time stamp is another frame's", "-", num(f.stamp_mismatch),
         "0 " + verdict(f.stamp_mismatch == 0)},
        {"sent after the start, before the first decoded frame", "-", num(f.sent_before_first), ""},
    });
}

bool run_record(const Options &o) {
    printf("## 1. Recording cost: %dx%d, %d fps, GOP %d, CRF %d, %d s a run, headless\n\n",
           kLiveWidth, kLiveHeight, kLiveFps, kLiveFps, o.crf, o.seconds);
    TempDir dir_off("bench_record"), dir_on("bench_record");
    if (o.keep) {
        dir_off.keep();
        dir_on.keep();
    }
    LiveResult off, on;
    if (!live_run(o, false, &dir_off, &off) || !live_run(o, true, &dir_on, &on))
        return false;
    RecordingFigures f = measure_recording(on, dir_on.path());
    printf("\nEngine: %s\n\n",
           f.engine_line.empty() ? "(no closing line from the recorder)" : f.engine_line.c_str());
    if (!f.ok) {
        printf("the recording %s/record.ts could not be read\n\n", dir_on.path().c_str());
        dir_on.keep();
        return false;
    }
    print_recording_table(off, on, f, o.seconds);
    if (o.keep)
        printf("\n(files kept in %s and %s)\n", dir_off.path().c_str(), dir_on.path().c_str());
    printf("\n");
    return true;
}

// ---------------------------------------------------------------------------------------------
// The test recording, for the seeks and the reverse play

struct SeekFile {
    bool ok = false;
    std::string ts;
    int seconds = 0;           // of pictures encoded
    std::set<int> key_seconds; // the seconds of the index entries
    int duration = 0;          // the index's duration: the second of its last entry
    double made_s = 0;
    int64_t bytes = 0;
};

void put_le(std::vector<uint8_t> *b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        (*b)[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// The .sdx index: a 1536-byte header (checksum of every later byte, counts, duration), then 12
// bytes an entry (byte position, segment 0, 24-bit second), one per key frame.
bool write_index(const std::string &path, const FileScan &scan, SeekFile *file) {
    std::vector<uint8_t> b(kSdxHeader, 0);
    const int64_t first_pts = scan.packets.front().pts;
    int count = 0;
    for (const VideoPacket &p : scan.packets) {
        if (!p.key)
            continue;
        int second = (int)av_rescale_q_rnd(p.pts - first_pts, scan.time_base, AVRational{1, 1},
                                           AV_ROUND_DOWN);
        size_t at = b.size();
        b.resize(at + 12, 0);
        put_le(&b, at, (uint64_t)p.pos, 8);
        put_le(&b, at + 9, (uint64_t)second, 3);
        file->key_seconds.insert(second);
        file->duration = second;
        count++;
    }
    put_le(&b, kSdxTagsCountAt, 0, 4);
    put_le(&b, kSdxIndexCountAt, (uint64_t)count, 4);
    put_le(&b, kSdxDurationAt, (uint64_t)file->duration, 4);
    uint32_t sum = 0;
    for (size_t i = 4; i < b.size(); i++)
        sum += b[i];
    put_le(&b, 0, sum, 4);
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(b.data(), 1, b.size(), f) == b.size();
    return (f ? fclose(f) == 0 : false) && ok && count > 0;
}

// Encodes the file without pacing; it may take up to its own length on a busy machine.
SeekFile make_seek_file(const Options &o, const TempDir &dir) {
    SeekFile file;
    file.ts = dir.file("seek.ts");
    file.seconds = o.file_minutes * 60;
    const int64_t t0 = monotonic_ns();
    Child sender;
    sender.start({program_dir() + "/bench_sender", "--size",
                  std::to_string(kFileWidth) + "x" + std::to_string(kFileHeight), "--fps",
                  std::to_string(kFileFps), "--gop", std::to_string(kFileFps), "--seconds",
                  std::to_string(file.seconds), "--no-pace", "--ts", file.ts, "--log",
                  dir.file("seek_send.log")},
                 dir.file("seek_sender.log"));
    if (sender.wait_exit(std::max(60, file.seconds) * 1000) != 0) {
        sender.stop();
        return file;
    }
    file.made_s = (double)(monotonic_ns() - t0) / 1e9;
    file.bytes = file_bytes(file.ts);
    FileScan scan = scan_file(file.ts, false);
    file.ok = scan.ok && write_index(dir.file("seek.sdx"), scan, &file);
    return file;
}

// Plays the file in bench_receiver with the extra arguments; its report, or false.
bool play_file(const Options &o, const SeekFile &file, const TempDir &dir, const std::string &name,
               std::vector<std::string> extra, int bound_s, Report *report) {
    std::vector<std::string> argv = {program_dir() + "/bench_receiver",
                                     "--play",
                                     file.ts,
                                     "--fps",
                                     std::to_string(kFileFps),
                                     "--report",
                                     dir.file(name + ".report")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!o.lib.empty()) {
        argv.push_back("--lib");
        argv.push_back(o.lib);
    }
    Child receiver;
    receiver.start(argv, dir.file(name + ".log"));
    if (receiver.wait_exit(bound_s * 1000) < 0)
        receiver.stop(10000); // it writes its report on the way out
    return report->load(dir.file(name + ".report"));
}

// ---------------------------------------------------------------------------------------------
// Seeks

void print_seek_table(const Report &report) {
    std::vector<double> latency, error, abs_error;
    size_t seeks = 0;
    std::string missed; // their targets
    for (const std::vector<int64_t> &s : report.rows("seek")) {
        if (s.size() < 4)
            continue;
        seeks++;
        if (s[2] < 0) {
            missed += (missed.empty() ? " (target " : ", ") + num(s[0]);
            continue;
        }
        latency.push_back(ms(s[2] - s[1]));
        error.push_back((double)(s[3] / kFileFps - s[0]));
        abs_error.push_back(std::abs(error.back()));
    }
    Summary l = summarize(latency), a = summarize(abs_error);
    auto range = std::minmax_element(error.begin(), error.end());
    print_table({
        {"figure", "value", "target"},
        {"seeks / with a picture within 5 s of the target",
         num((int64_t)seeks) + " / " + num((int64_t)latency.size()), ""},
        {"latency, seek call to that picture, p50 / p99 / max (ms)",
         fmt(l.p50) + " / " + fmt(l.p99) + " / " + fmt(l.max),
         "p50 <= 300, p99 <= 1000 " +
             verdict(l.count > 0 && l.p50 <= kTargetSeekP50Ms && l.p99 <= kTargetSeekP99Ms)},
        {"size of the error (picture's second - target), p50 / p99 (s)",
         fmt(a.p50, 0) + " / " + fmt(a.p99, 0), ""},
        {"error min / max (s)",
         error.empty() ? "n/a" : signed_fmt(*range.first, 0) + " / " + signed_fmt(*range.second, 0),
         ""},
        {"seeks without such a picture within 3 s",
         num((int64_t)(seeks - latency.size())) + (missed.empty() ? "" : missed + " s)"), ""},
    });
}

bool run_seek(const Options &o, const SeekFile &file, const TempDir &dir) {
    printf("## 2. Seek: %d seeks to random seconds (seed %u), trick mode, normal speed\n\n",
           o.seeks, o.seed);
    printf("load average %s before", load_average().c_str());
    fflush(stdout);
    Report report;
    // A seek waits at most 3 s for its picture, then the file plays on for 0.5 s.
    int bound = o.seeks * 4 + 30;
    bool ok = play_file(o, file, dir, "seek",
                        {"--seeks", std::to_string(o.seeks), "--seed", std::to_string(o.seed),
                         "--seconds", std::to_string(bound)},
                        bound + 10, &report);
    printf(", %s after\n\n", load_average().c_str());
    if (!ok) {
        printf("the seek run wrote no report (see %s)\n\n", dir.file("seek.log").c_str());
        return false;
    }
    print_seek_table(report);
    printf("\n");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reverse playback

struct Shown {
    int64_t t_ns;
    int second;
};

// The recorded seconds from lo to hi that were not shown: how many, and the first dozen.
size_t not_shown(const std::set<int> &recorded, const std::set<int> &shown, int lo, int hi,
                 std::string *list) {
    size_t n = 0;
    for (auto it = recorded.lower_bound(lo); it != recorded.end() && *it <= hi; ++it)
        if (!shown.count(*it) && n++ < 12)
            *list += (list->empty() ? "" : ",") + std::to_string(*it);
    *list = list->empty() ? "none" : *list + (n > 12 ? ",..." : "");
    return n;
}

void print_reverse_table(const Report &report, const SeekFile &file) {
    std::vector<Shown> shown;
    for (const std::vector<int64_t> &p : report.rows("pic"))
        if (p.size() >= 2 && p[0] >= 0)
            shown.push_back({p[1], (int)p[0] / kFileFps});
    if (shown.size() < 2) {
        printf("fewer than two pictures were shown\n");
        return;
    }
    std::vector<double> gaps;
    std::set<int> seconds;
    size_t steps = 0, one_back = 0;
    for (size_t i = 0; i < shown.size(); i++) {
        seconds.insert(shown[i].second);
        if (i == 0)
            continue;
        gaps.push_back(ms(shown[i].t_ns - shown[i - 1].t_ns));
        if (shown[i].second == shown[i - 1].second)
            continue;
        steps++;
        one_back += shown[i - 1].second - shown[i].second == 1 ? 1 : 0;
    }
    const int lo = *seconds.begin(), hi = *seconds.rbegin();
    size_t recorded = 0;
    for (int s : file.key_seconds)
        recorded += s >= lo && s <= hi ? 1 : 0;
    std::string missing;
    size_t missed = not_shown(file.key_seconds, seconds, lo, hi, &missing);
    double span_s = (double)(shown.back().t_ns - shown.front().t_ns) / 1e9;
    Summary g = summarize(gaps);
    print_table({
        {"figure", "value", "target"},
        {"pictures shown / over (s) / per second",
         num((int64_t)shown.size()) + " / " + fmt(span_s) + " / " +
             fmt((double)(shown.size() - 1) / span_s),
         ""},
        {"first picture after the start (ms)",
         fmt(ms(shown.front().t_ns - report.num("start_ns", 0)), 0), ""},
        {"gap between pictures p50 / p99 (ms)", fmt(g.p50) + " / " + fmt(g.p99), ""},
        {"consecutive distinct pictures exactly 1 s back",
         num((int64_t)one_back) + " of " + num((int64_t)steps) + " (" +
             fmt(steps ? 100.0 * (double)one_back / (double)steps : 0) + " %)",
         ""},
        {"range passed (s)", num(hi) + " down to " + num(lo), ""},
        {"seconds recorded in the range / distinct seconds shown",
         num((int64_t)recorded) + " / " + num((int64_t)seconds.size()),
         "all " + verdict(missed == 0)},
        {"recorded seconds not shown", num((int64_t)missed) + ": " + missing, "0"},
        {"player at the end: state / second",
         num(report.num("player_state")) + " / " + num(report.num("player_second")), ""},
    });
}

bool run_reverse(const Options &o, const SeekFile &file, const TempDir &dir) {
    printf("## 3. Reverse at normal speed from the end, %d s at most\n\n", o.reverse_seconds);
    printf("load average %s before", load_average().c_str());
    fflush(stdout);
    Report report;
    bool ok = play_file(o, file, dir, "reverse",
                        {"--reverse", "--seconds", std::to_string(o.reverse_seconds)},
                        o.reverse_seconds + 30, &report);
    printf(", %s after\n\n", load_average().c_str());
    if (!ok) {
        printf("the reverse run wrote no report (see %s)\n\n", dir.file("reverse.log").c_str());
        return false;
    }
    print_reverse_table(report, file);
    printf("\n");
    return true;
}

bool run_playback(const Options &o) {
    TempDir dir("bench_record");
    if (o.keep)
        dir.keep();
    printf("Making the test recording: %dx%d, %d fps, a key frame a second, %d min (load average "
           "%s)\n",
           kFileWidth, kFileHeight, kFileFps, o.file_minutes, load_average().c_str());
    fflush(stdout);
    SeekFile file = make_seek_file(o, dir);
    if (!file.ok) {
        printf("the test recording could not be made (files in %s)\n", dir.path().c_str());
        dir.keep();
        return false;
    }
    printf("%s MB in %s s; index: %zu entries, duration %d s\n\n",
           fmt((double)file.bytes / 1e6).c_str(), fmt(file.made_s).c_str(), file.key_seconds.size(),
           file.duration);
    bool ok = !wanted(o, "seek") || run_seek(o, file, dir);
    ok = (!wanted(o, "reverse") || run_reverse(o, file, dir)) && ok;
    if (o.keep)
        printf("(files kept in %s)\n\n", dir.path().c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: bench_record [--runs record,seek,reverse] [--seconds N (6-500)]"
                " [--crf N] [--file-minutes N (1-%d)] [--seeks N] [--seed N]"
                " [--reverse-seconds N] [--lib PATH] [--keep]\n",
                kMaxFileMinutes);
        return 2;
    }
    // Pictures before a recording's first key frame cannot be decoded; that is expected.
    av_log_set_level(AV_LOG_QUIET);
    printf("# bench_record\n\nCPU %%: 100 = one core busy. Targets are printed, not asserted.\n\n");
    bool ok = !wanted(o, "record") || run_record(o);
    if (wanted(o, "seek") || wanted(o, "reverse"))
        ok = run_playback(o) && ok;
    return ok ? 0 : 1;
}
