// klv_ts_sender: sends an MPEG-TS with an H.264 video stream and a KLV data stream of known units
// over UDP in real time. The video is remuxed from an input transport stream (its first video
// stream; other streams are left out), played in a loop; the data stream (SMPTE KLV, carried as
// asynchronous private data with the "KLVA" registration) gets one unit, or a pair of units, at
// every interval. It is the test peer for the receiver's metadata channel.
//
//   klv_ts_sender [options] INPUT OUTPUT_URL
//
//   --interval-ms N   time between units (pairs in --pair mode); default 200
//   --units N         stop sending units after N of them (the video goes on); 0: no limit
//   --value-bytes N   base length B of a unit's value, at least 4; default 64
//   --pair            send two units back to back, with the same time stamp, every interval
//   --duration-s S    end the run after S seconds; 0 (default): run until SIGTERM or SIGINT
//   --hold            send no unit before SIGUSR1 arrives (the video flows from the start)
//   --start-ms N      the first unit goes N ms after the start (or after SIGUSR1); default 0
//   --count-file F    also write the number of units sent to F at the end
//   --local-set       send UAS Datalink Local Sets carrying the send time (below) instead of
//                     the numbered units; --value-bytes is not used then
//   --telemetry       send full Local Sets of a simulated flight (below) instead of the
//                     numbered units; --value-bytes is not used then
//   --bad-checksum-every K
//                     in --telemetry mode, unit n with n % K == K - 1 carries a wrong checksum
//                     (the true sum with its lowest bit flipped); default 0: none
//   --audio           keep the input's first audio stream too (after the data stream)
//
// OUTPUT_URL is e.g. udp://127.0.0.1:PORT?pkt_size=1316. At the end the tool prints
// "units_sent N" on stdout. The output is flushed after every unit (or pair), so a unit leaves
// at once rather than waiting in a partly filled datagram.
//
// Unit n (n = 0, 1, 2, ...) is one KLV triplet:
//   key    16 bytes 06 0E 2B 34 02 0B 01 01 0E 01 03 01 01 00 00 00
//   length BER: V < 128 one byte; else 0x81, 0x82 or 0x83 followed by V in 1, 2 or 3 bytes,
//          most significant first
//   value  V = B + (n % 16) bytes: n as 32 bits, most significant byte first, then byte i
//          (i = 4 .. V - 1, counted from the start of the value) = (i * 7 + n * 31 + 0x5A) & 0xFF
// so a receiver can recompute any unit from the n in its value and compare it byte for byte.
//
// In --local-set mode unit n is a Local Set: the same key, the BER length of the items, then
// the items, each tag (one byte), BER length, value:
//   3   mission id, text "QV-MISSION-<n>"
//   5   platform heading, u16 = (n * 1000) & 0xFFFF
//   2   precision time stamp, u64: the wall clock when the unit is made, in microseconds since
//       1970-01-01 00:00 UTC
//   13  sensor latitude, i32 = 0x12345678 - n
//   14  sensor longitude, i32 = -0x12345678 + n
//   10  platform designation, text "QV-PLATFORM-" padded with '*' to 130 + n % 16 bytes for
//       even n (length form 0x81 L), 300 + n % 16 bytes for odd n (0x82 L L)
//   65  version number, u8 = 17
//   1   checksum, u16: the running sum over every byte from the key's first byte through this
//       item's length byte, a byte at an even position being the high byte of its pair
// Integers are big-endian. The set's length uses the shortest BER form. For every unit the tool
// prints "sent frame_time=<microseconds>" on stdout (flushed) once the unit was written.
//
// In --telemetry mode unit n is the Local Set of point n of the flight track in klv_encode.h
// (klv_encode::track): a platform circling 47 N 8 E, 2 degrees of the circle a unit. Its items,
// each tag one byte with the shortest BER length, values mapped from degrees and metres to the
// standard's integers (rounded to the nearest):
//   2 precision time stamp (the wall clock when the unit is made, microseconds since 1970),
//   3 mission id "QV-TRACK-<n>", 10 platform designation "QV-UAV-7", 5 heading, 6 pitch ("out of
//   range", 0x8000, for n % 8 == 7), 7 roll, 13 / 14 / 15 sensor latitude, longitude and
//   altitude, 16 / 17 horizontal and vertical field of view, 18 / 19 / 20 sensor relative
//   azimuth, elevation and roll, 21 slant range, 23 / 24 / 25 frame centre latitude, longitude
//   and elevation, 65 version 19, then the checksum item 1.
// For every unit written the tool prints one line on stdout (flushed), the values as sent before
// their mapping to integers, angles in degrees and lengths in metres:
//   sent telemetry n=<n> time_us=<us> checksum=<ok|bad> mission_id=QV-TRACK-<n>
//     platform_heading=<v> platform_pitch=<v|out_of_range> platform_roll=<v> sensor_lat=<v>
//     sensor_lon=<v> sensor_alt=<v> sensor_hfov=<v> sensor_vfov=<v> sensor_rel_azimuth=<v>
//     sensor_rel_elevation=<v> sensor_rel_roll=<v> slant_range=<v> frame_center_lat=<v>
//     frame_center_lon=<v> frame_center_elevation=<v>
// (one line; numbers with 9 decimals).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "klv_encode.h"
#include "ts_replay.h"

namespace {

using namespace ts_replay;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_go = 0;

void on_stop(int) {
    g_stop = 1;
}

void on_go(int) {
    g_go = 1;
}

// Lets blocking FFmpeg I/O give up as soon as we are asked to stop.
int interrupt_cb(void *) {
    return g_stop;
}

struct Args {
    std::string input;
    std::string output;
    long interval_ms = 200;
    long units = 0;
    long value_bytes = 64;
    bool pair = false;
    double duration_s = 0;
    bool hold = false;
    long start_ms = 0;
    std::string count_file;
    bool local_set = false;
    bool telemetry = false;
    long bad_checksum_every = 0;
    bool audio = false;
};

void usage() {
    std::fprintf(stderr, "usage: klv_ts_sender [--interval-ms N] [--units N] [--value-bytes N] "
                         "[--pair] [--duration-s S]\n"
                         "                     [--hold] [--start-ms N] [--count-file F] "
                         "[--local-set | --telemetry [--bad-checksum-every K]]\n"
                         "                     [--audio] INPUT OUTPUT_URL\n");
}

bool parse_long(const char *text, long min, long *out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min)
        return false;
    *out = v;
    return true;
}

bool parse_args(int argc, char **argv, Args &a) {
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool has_value = i + 1 < argc;
        if (opt == "--pair") {
            a.pair = true;
        } else if (opt == "--hold") {
            a.hold = true;
        } else if (opt == "--local-set") {
            a.local_set = true;
        } else if (opt == "--telemetry") {
            a.telemetry = true;
        } else if (opt == "--bad-checksum-every" && has_value) {
            if (!parse_long(argv[++i], 0, &a.bad_checksum_every))
                return false;
        } else if (opt == "--audio") {
            a.audio = true;
        } else if (opt == "--interval-ms" && has_value) {
            if (!parse_long(argv[++i], 1, &a.interval_ms))
                return false;
        } else if (opt == "--units" && has_value) {
            if (!parse_long(argv[++i], 0, &a.units))
                return false;
        } else if (opt == "--value-bytes" && has_value) {
            if (!parse_long(argv[++i], 4, &a.value_bytes) || a.value_bytes > 60000)
                return false;
        } else if (opt == "--start-ms" && has_value) {
            if (!parse_long(argv[++i], 0, &a.start_ms))
                return false;
        } else if (opt == "--duration-s" && has_value) {
            char *end = nullptr;
            a.duration_s = std::strtod(argv[++i], &end);
            if (*end != '\0' || a.duration_s < 0)
                return false;
        } else if (opt == "--count-file" && has_value) {
            a.count_file = argv[++i];
        } else if (opt.rfind("--", 0) == 0) {
            return false;
        } else {
            pos.push_back(opt);
        }
    }
    if (pos.size() != 2 || (a.local_set && a.telemetry))
        return false;
    a.input = pos[0];
    a.output = pos[1];
    return true;
}

const uint8_t kKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                          0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

// Appends the BER length v in its shortest form.
void put_ber(std::vector<uint8_t> &u, uint32_t v) {
    if (v < 128) {
        u.push_back((uint8_t)v);
        return;
    }
    const int bytes = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    u.push_back((uint8_t)(0x80 | bytes));
    for (int b = bytes - 1; b >= 0; --b)
        u.push_back((uint8_t)(v >> (8 * b)));
}

// Appends the low `bytes` bytes of v, most significant first.
void put_be(std::vector<uint8_t> &u, uint64_t v, int bytes) {
    for (int b = bytes - 1; b >= 0; --b)
        u.push_back((uint8_t)(v >> (8 * b)));
}

// Unit n as described in the header comment.
std::vector<uint8_t> klv_unit(uint32_t n, long base) {
    const uint32_t v = (uint32_t)base + n % 16;
    std::vector<uint8_t> u(kKey, kKey + 16);
    put_ber(u, v);
    for (int b = 3; b >= 0; --b)
        u.push_back((uint8_t)(n >> (8 * b)));
    for (uint32_t i = 4; i < v; ++i)
        u.push_back((uint8_t)((i * 7 + n * 31 + 0x5A) & 0xFF));
    return u;
}

// Local Set n with the time stamp `time_us`, as described in the header comment.
std::vector<uint8_t> local_set_unit(uint32_t n, uint64_t time_us) {
    std::vector<uint8_t> items;
    auto item = [&items](uint8_t tag, const std::vector<uint8_t> &value) {
        items.push_back(tag);
        put_ber(items, (uint32_t)value.size());
        items.insert(items.end(), value.begin(), value.end());
    };
    auto be = [](uint64_t v, int bytes) {
        std::vector<uint8_t> out;
        put_be(out, v, bytes);
        return out;
    };
    auto text = [](std::string s, size_t len) {
        s.resize(std::max(len, s.size()), '*');
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    item(3, text("QV-MISSION-" + std::to_string(n), 0));
    item(5, be((n * 1000u) & 0xFFFFu, 2));
    item(2, be(time_us, 8));
    item(13, be((uint32_t)(0x12345678 - (int32_t)n), 4));
    item(14, be((uint32_t)(-0x12345678 + (int32_t)n), 4));
    item(10, text("QV-PLATFORM-", (n % 2 == 0 ? 130 : 300) + n % 16));
    item(65, {17});
    const uint8_t checksum_head[2] = {1, 2}; // the checksum item's tag and length

    std::vector<uint8_t> u(kKey, kKey + 16);
    put_ber(u, (uint32_t)(items.size() + 4));
    u.insert(u.end(), items.begin(), items.end());
    u.insert(u.end(), checksum_head, checksum_head + 2);
    uint16_t sum = 0;
    for (size_t i = 0; i < u.size(); ++i)
        sum = (uint16_t)(sum + (u[i] << (8 * ((i + 1) % 2))));
    put_be(u, sum, 2);
    return u;
}

// Telemetry unit n with the time stamp `time_us`, as described in the header comment, and its
// line for stdout.
std::vector<uint8_t> telemetry_unit(uint32_t n, uint64_t time_us, bool bad_checksum,
                                    std::string *line) {
    const klv_encode::TrackPoint p = klv_encode::track(n);
    klv_encode::Options opts;
    opts.checksum_xor = bad_checksum ? 1 : 0;
    char pitch[32] = "out_of_range";
    if (!p.pitch_out_of_range)
        std::snprintf(pitch, sizeof(pitch), "%.9f", p.platform_pitch);
    char buf[1024];
    std::snprintf(buf, sizeof(buf),
                  "sent telemetry n=%u time_us=%llu checksum=%s mission_id=%s "
                  "platform_heading=%.9f platform_pitch=%s platform_roll=%.9f sensor_lat=%.9f "
                  "sensor_lon=%.9f sensor_alt=%.9f sensor_hfov=%.9f sensor_vfov=%.9f "
                  "sensor_rel_azimuth=%.9f sensor_rel_elevation=%.9f sensor_rel_roll=%.9f "
                  "slant_range=%.9f frame_center_lat=%.9f frame_center_lon=%.9f "
                  "frame_center_elevation=%.9f",
                  n, (unsigned long long)time_us, bad_checksum ? "bad" : "ok", p.mission_id.c_str(),
                  p.platform_heading, pitch, p.platform_roll, p.sensor_lat, p.sensor_lon,
                  p.sensor_alt, p.sensor_hfov, p.sensor_vfov, p.sensor_rel_azimuth,
                  p.sensor_rel_elevation, p.sensor_rel_roll, p.slant_range, p.frame_center_lat,
                  p.frame_center_lon, p.frame_center_elevation);
    *line = buf;
    return klv_encode::encode_set(klv_encode::track_items(p, time_us), opts);
}

uint64_t wall_clock_us() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int find_stream(const AVFormatContext *in, AVMediaType type) {
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->codecpar->codec_type == type)
            return (int)i;
    return -1;
}

// The MPEG-TS muxer with the video (stream 0), the KLV data stream (stream 1) and, when asked
// for, the audio (stream 2), header written.
class Output {
  public:
    static constexpr int kVideo = 0, kData = 1, kAudio = 2;

    ~Output() { close(); }

    bool open(const std::string &url, const AVStream *video_in, const AVStream *audio_in) {
        int err = avformat_alloc_output_context2(&ctx_, nullptr, "mpegts", url.c_str());
        if (err < 0)
            return fail("cannot create the muxer", err);
        ctx_->interrupt_callback.callback = interrupt_cb;
        AVStream *video = avformat_new_stream(ctx_, nullptr);
        if (!video)
            return fail("cannot add a stream", AVERROR(ENOMEM));
        err = avcodec_parameters_copy(video->codecpar, video_in->codecpar);
        if (err < 0)
            return fail("cannot copy codec parameters", err);
        video->codecpar->codec_tag = 0;
        video->time_base = video_in->time_base;
        AVStream *data = avformat_new_stream(ctx_, nullptr);
        if (!data)
            return fail("cannot add a stream", AVERROR(ENOMEM));
        data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        data->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
        data->codecpar->profile = FF_PROFILE_KLVA_ASYNC; // private data, "KLVA" registration
        data->time_base = AVRational{1, 90000};
        if (audio_in) {
            AVStream *audio = avformat_new_stream(ctx_, nullptr);
            if (!audio)
                return fail("cannot add a stream", AVERROR(ENOMEM));
            err = avcodec_parameters_copy(audio->codecpar, audio_in->codecpar);
            if (err < 0)
                return fail("cannot copy codec parameters", err);
            audio->codecpar->codec_tag = 0;
            audio->time_base = audio_in->time_base;
            has_audio_ = true;
        }
        err =
            avio_open2(&ctx_->pb, url.c_str(), AVIO_FLAG_WRITE, &ctx_->interrupt_callback, nullptr);
        if (err < 0)
            return fail("cannot open the output", err);
        err = avformat_write_header(ctx_, nullptr);
        if (err < 0)
            return fail("cannot write the header", err);
        header_written_ = true;
        return true;
    }

    AVFormatContext *ctx() const { return ctx_; }
    bool has_audio() const { return has_audio_; }

    // Writes one packet; write errors are reported once and otherwise ignored: a live sender
    // keeps going whether or not anybody listens. True when the packet was written.
    bool write(AVPacket *pkt) {
        const int err = av_write_frame(ctx_, pkt);
        if (err < 0 && !write_error_reported_) {
            std::fprintf(stderr, "klv_ts_sender: write failed: %s\n", av_err(err).c_str());
            write_error_reported_ = true;
        }
        return err >= 0;
    }

    void flush() { avio_flush(ctx_->pb); }

    void close() {
        if (!ctx_)
            return;
        if (header_written_)
            av_write_trailer(ctx_);
        avio_closep(&ctx_->pb);
        avformat_free_context(ctx_);
        ctx_ = nullptr;
    }

  private:
    bool fail(const char *what, int err) {
        std::fprintf(stderr, "klv_ts_sender: %s: %s\n", what, av_err(err).c_str());
        return false;
    }

    AVFormatContext *ctx_ = nullptr;
    bool header_written_ = false;
    bool write_error_reported_ = false;
    bool has_audio_ = false;
};

// Wall-clock time since the start in microseconds, and sleeps in short slices so that stop and
// go requests are seen quickly.
class Clock {
  public:
    int64_t now_us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }
    // Sleeps until `due_us`, or until a stop (or, when `wake_on_go`, a go request) arrives.
    void wait_until(int64_t due_us, bool wake_on_go) const {
        while (!g_stop && !(wake_on_go && g_go)) {
            const int64_t left = due_us - now_us();
            if (left <= 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(left, 20000)));
        }
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Sender {
  public:
    explicit Sender(const Args &args) : args_(args) {
        if (!args_.hold)
            units_start_us_ = args_.start_ms * 1000;
    }

    // Plays the input in a loop until the duration is over or a stop request. Returns the
    // process exit code.
    int run() {
        while (!g_stop && !over()) {
            if (!play_once())
                return g_stop ? 0 : 1;
            timeline_.next_loop();
        }
        return 0;
    }

    long units_sent() const { return units_sent_; }

  private:
    bool over() const {
        return args_.duration_s > 0 && clock_.now_us() >= (int64_t)(args_.duration_s * 1e6);
    }

    bool units_left() const { return args_.units == 0 || units_sent_ < args_.units; }

    bool play_once() {
        InputPtr in = open_input(args_.input, interrupt_cb, "klv_ts_sender");
        if (!in)
            return false;
        const int video = find_stream(in.get(), AVMEDIA_TYPE_VIDEO);
        const int audio = args_.audio ? find_stream(in.get(), AVMEDIA_TYPE_AUDIO) : -1;
        if (video < 0) {
            std::fprintf(stderr, "klv_ts_sender: no video stream in %s\n", args_.input.c_str());
            return false;
        }
        if (!output_.ctx() && !output_.open(args_.output, in->streams[video],
                                            audio >= 0 ? in->streams[audio] : nullptr))
            return false;
        PacketPtr pkt(av_packet_alloc());
        if (!pkt)
            return false;
        while (!g_stop && !over() && av_read_frame(in.get(), pkt.get()) >= 0) {
            if (pkt->stream_index == video)
                send_video(in->streams[video], pkt.get());
            else if (pkt->stream_index == audio && output_.has_audio())
                send_audio(in->streams[audio], pkt.get());
            av_packet_unref(pkt.get());
        }
        return true;
    }

    // Sends the units that are due up to `until_us` (wall clock), pacing each one.
    void send_units_until(int64_t until_us) {
        for (;;) {
            if (g_stop || !units_left())
                return;
            if (units_start_us_ < 0) {
                if (!g_go)
                    return;
                units_start_us_ = clock_.now_us() + args_.start_ms * 1000;
            }
            const int64_t due = units_start_us_ + next_slot_ * args_.interval_ms * 1000;
            if (due > until_us)
                return;
            clock_.wait_until(due, false);
            if (g_stop)
                return;
            send_slot(due);
            ++next_slot_;
        }
    }

    // One unit, or a pair of them with the same time stamp, then a flush.
    void send_slot(int64_t due_us) {
        const int64_t pts = av_rescale_q(timeline_.origin_us + due_us, AV_TIME_BASE_Q,
                                         output_.ctx()->streams[Output::kData]->time_base);
        const int count = args_.pair ? 2 : 1;
        for (int i = 0; i < count && units_left(); ++i) {
            const uint64_t time_us = wall_clock_us();
            const uint32_t n = (uint32_t)units_sent_;
            std::string line;
            const long every = args_.bad_checksum_every;
            const bool bad = every > 0 && (long)(n % every) == every - 1;
            std::vector<uint8_t> unit;
            if (args_.telemetry)
                unit = telemetry_unit(n, time_us, bad, &line);
            else if (args_.local_set)
                unit = local_set_unit(n, time_us);
            else
                unit = klv_unit(n, args_.value_bytes);
            PacketPtr pkt(av_packet_alloc());
            if (!pkt || av_new_packet(pkt.get(), (int)unit.size()) < 0)
                return;
            std::memcpy(pkt->data, unit.data(), unit.size());
            pkt->stream_index = Output::kData;
            pkt->pts = pkt->dts = pts;
            if (output_.write(pkt.get())) {
                ++units_sent_;
                if (args_.local_set)
                    std::printf("sent frame_time=%llu\n", (unsigned long long)time_us);
                else if (args_.telemetry)
                    std::printf("%s\n", line.c_str());
            }
        }
        output_.flush();
        if (args_.local_set || args_.telemetry)
            std::fflush(stdout);
    }

    // Audio goes as it is read, between the paced video packets around it, on the same shifted
    // timeline.
    void send_audio(const AVStream *st, AVPacket *pkt) {
        const int64_t shift = av_rescale_q(timeline_.shift_us, AV_TIME_BASE_Q, st->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += shift;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += shift;
        av_packet_rescale_ts(pkt, st->time_base, output_.ctx()->streams[Output::kAudio]->time_base);
        // The input's audio runs a little past its last picture: at a loop's seam the first
        // packets of the next pass would go back in time. They are left out.
        if (pkt->dts != AV_NOPTS_VALUE && last_audio_dts_ != AV_NOPTS_VALUE &&
            pkt->dts <= last_audio_dts_)
            return;
        pkt->stream_index = Output::kAudio;
        pkt->pos = -1;
        if (output_.write(pkt) && pkt->dts != AV_NOPTS_VALUE)
            last_audio_dts_ = pkt->dts;
    }

    // Sends the units due before this video packet, then paces and writes the packet.
    void send_video(const AVStream *st, AVPacket *pkt) {
        const int64_t t_us = packet_time_us(pkt, st->time_base);
        if (t_us == AV_NOPTS_VALUE)
            return;
        timeline_.note(t_us, duration_us(pkt, st->time_base));
        const int64_t due = t_us + timeline_.shift_us - timeline_.origin_us;
        // In hold mode the go request may come while we wait for this packet.
        send_units_until(due);
        while (!g_stop && clock_.now_us() < due) {
            clock_.wait_until(due, units_start_us_ < 0 && units_left());
            send_units_until(due);
        }
        if (g_stop)
            return;
        const AVStream *out = output_.ctx()->streams[Output::kVideo];
        const int64_t shift = av_rescale_q(timeline_.shift_us, AV_TIME_BASE_Q, st->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += shift;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += shift;
        av_packet_rescale_ts(pkt, st->time_base, out->time_base);
        pkt->stream_index = Output::kVideo;
        pkt->pos = -1;
        output_.write(pkt);
    }

    const Args &args_;
    Output output_;
    Clock clock_;
    Timeline timeline_;
    int64_t last_audio_dts_ = AV_NOPTS_VALUE;
    int64_t units_start_us_ = -1; // wall-clock time of the first unit; -1 until known
    int64_t next_slot_ = 0;
    long units_sent_ = 0;
};

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_go;
    sigaction(SIGUSR1, &sa, nullptr);
}

void report(const Args &args, long sent) {
    std::printf("units_sent %ld\n", sent);
    std::fflush(stdout);
    if (args.count_file.empty())
        return;
    if (FILE *f = std::fopen(args.count_file.c_str(), "w")) {
        std::fprintf(f, "%ld\n", sent);
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char **argv) {
    Args args;
    if (!parse_args(argc, argv, args)) {
        usage();
        return 2;
    }
    install_signal_handlers();
    avformat_network_init();
    int rc = 0;
    {
        Sender sender(args);
        rc = sender.run();
        report(args, sender.units_sent());
    }
    avformat_network_deinit();
    return rc;
}
