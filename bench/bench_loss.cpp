// Loss the picture survives: live 720p30 H.264 in MPEG-TS over UDP from bench_sender, through a
// lossy relay (the impair library, in this process) into the engine (in a receiving process of
// its own, this program started with --receive). Every shown picture is reduced to 8x8-pixel
// cells of luma and compared with the sender's own picture of the same frame number, decoded
// from the stream as sent; a picture with cells that differ clearly is damaged.
//
//   bench_loss [--scenarios clean,0.1,1,5,burst10] [--warmup S] [--loss-seconds S]
//              [--recovery S] [--burst-len N] [--crf N] [--seed N] [--slices N] [--lib PATH]
//              [--keep]
//   bench_loss --receive PORT --out FILE [--seconds N] [--lib PATH]   (the receiving process)
//
// A scenario: the stream runs clean for --warmup seconds (default 4), lossy for --loss-seconds
// (default 12), then clean again for --recovery seconds (default 5). "0.1", "1", "5": that
// percentage of independent loss; "burstN": N % in Gilbert-Elliott bursts of --burst-len
// datagrams on average (default 16); "clean": no loss, the yardstick of the comparison.
// bench_sender codes a picture as one slice, so a lost datagram spoils the rest of its picture;
// with --slices N the same source is re-encoded beforehand with N slices a picture (as an encoder
// for a lossy link would) and sent from the file in real time, in the same datagrams.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "bench_support.h"
#include "frame_marker.h"
#include "impair.h"
#include "live_run.h"
#include "quorvexapi.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kGop = 30;
constexpr int kCell = 8; // thumbnail cell: 8x8 pixels
constexpr int kCellsW = kWidth / kCell, kCellsH = kHeight / kCell;
constexpr size_t kCells = (size_t)kCellsW * kCellsH;
// A cell is wrong when its mean luma is this far from the sender's; a picture is damaged when at
// least one macroblock's worth of cells is wrong. Coding is the same on both sides (the
// reference is the stream as sent, decoded cleanly), so a clean picture differs by rounding only.
constexpr int kCellDiff = 24;
constexpr int kDamagedCells = 4;
constexpr unsigned kFormatRgba = 26, kFormatAbgr = 27;
constexpr int kSwsBicubic = 4; // the engine's scaler flags

std::atomic<int> g_stop{0};

void on_signal(int) {
    g_stop = 1;
}

// Mean luma of every 8x8 cell of a picture of packed 4-byte pixels.
void thumbnail(const uint8_t *px, int pitch, int r_off, int g_off, int b_off, uint8_t *out) {
    std::vector<unsigned> sum(kCellsW);
    for (int cy = 0; cy < kCellsH; cy++) {
        std::fill(sum.begin(), sum.end(), 0u);
        for (int y = cy * kCell; y < (cy + 1) * kCell; y++) {
            const uint8_t *row = px + (size_t)y * pitch;
            for (int x = 0; x < kCellsW * kCell; x++) {
                const uint8_t *p = row + (size_t)x * 4;
                sum[x / kCell] += (77u * p[r_off] + 150u * p[g_off] + 29u * p[b_off]) >> 8;
            }
        }
        for (int cx = 0; cx < kCellsW; cx++)
            out[(size_t)cy * kCellsW + cx] = (uint8_t)(sum[cx] / (kCell * kCell));
    }
}

// ---------------------------------------------------------------------------------------------
// The receiving process: the engine behind the function table, headless, every picture's frame
// number, time and thumbnail written to a file.

struct PictureHeader {
    int32_t frame; // -1: no marker read
    int32_t ok;    // the picture had the expected size
    int64_t t_ns;
};

struct Receiver {
    FILE *out = nullptr;
    std::vector<uint8_t> cells = std::vector<uint8_t>(kCells);
};

void on_overlay(void *param, int, unsigned int format, int w, int h, int pitch, void *bitmap,
                void *) {
    Receiver *rx = static_cast<Receiver *>(param);
    PictureHeader hdr = {-1, 0, bench::realtime_ns()};
    const uint8_t *px = static_cast<const uint8_t *>(bitmap);
    const bool abgr = format == kFormatAbgr;
    if (px && w == kWidth && h == kHeight && (format == kFormatRgba || abgr)) {
        const uint8_t *row = px + (size_t)bench::marker_row(h) * pitch;
        hdr.frame = abgr ? bench::marker_decode_row(row, w, 4, 3, 2, 1)
                         : bench::marker_decode_row(row, w, 4, 0, 1, 2);
        hdr.ok = 1;
        thumbnail(px, pitch, abgr ? 3 : 0, abgr ? 2 : 1, abgr ? 1 : 2, rx->cells.data());
    }
    fwrite(&hdr, sizeof(hdr), 1, rx->out);
    fwrite(rx->cells.data(), 1, kCells, rx->out);
}

void *load_engine(const std::string &path) {
    if (!path.empty())
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string dir = bench::program_dir();
    for (const char *rel : {"/libquorvex64.so", "/../engine/libquorvex64.so"})
        if (void *h = dlopen((dir + rel).c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
    return dlopen("libquorvex64.so", RTLD_NOW | RTLD_LOCAL);
}

int receive_main(int port, const std::string &out_path, int seconds, const std::string &lib) {
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    void *so = load_engine(lib);
    auto get =
        so ? reinterpret_cast<quorvex_get_handle_t>(dlsym(so, "quorvex_get_handle")) : nullptr;
    quorvex_t *q = get ? get() : nullptr;
    Receiver rx;
    rx.out = fopen(out_path.c_str(), "wb");
    if (!q || !rx.out) {
        fprintf(stderr, "bench_loss: cannot load the engine (%s) or write %s\n",
                so ? "" : dlerror(), out_path.c_str());
        return 1;
    }
    quorvex_setup_t setup = {};
    quorvex_handle_t h = 0;
    q->Quorvex_open(setup, &h);
    q->Quorvex_register_user_overlay(h, on_overlay, &rx);
    q->Quorvex_set_log_bits(h, 0);
    streaming_setup_t s = {};
    s.port = port;
    s.protocol = Protocol_UDPTS;
    s.src_app = STREAMING_APP;
    q->Quorvex_set_streaming_param(h, s);
    encryption_setup_t e = {};
    q->Quorvex_set_encryption_param(h, e);
    const int started = q->Quorvex_start(h, 1 << STREAMING_BIT);
    printf("started %d\n", started);
    fflush(stdout);
    const int64_t until = bench::monotonic_ns() + (int64_t)seconds * 1000000000;
    while (!g_stop && bench::monotonic_ns() < until)
        bench::sleep_ms(20);
    const int errors = q->Quorvex_get_rtp_err(h);
    quorvex_info_t info = {};
    q->Quorvex_get_info(h, &info, 0);
    q->Quorvex_stop(h, 255);
    q->Quorvex_close(h); // the display task is joined: nothing writes to the file any more
    fclose(rx.out);
    bench::ReportWriter w;
    w.set("errors", errors);
    w.set("decoded", info.get_strm_info.inp_dec_frame);
    w.set("shown", info.get_strm_info.inp_disp_frames);
    w.write(out_path + ".report");
    return started == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The relay: forwards the sender's datagrams to the engine, through the impairment model while
// the loss phase runs. Times given to the model are CLOCK_REALTIME seconds, so its loss episodes
// line up with the sender's log and the pictures' times.

class Relay {
  public:
    Relay(const impair::Config &cfg, int engine_port) : link_(cfg) {
        dest_.sin_family = AF_INET;
        dest_.sin_port = htons((uint16_t)engine_port);
        dest_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Relay() { stop(); }

    // Binds 127.0.0.1:port and starts forwarding; false when the port cannot be bound.
    bool start(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        sockaddr_in a = dest_;
        a.sin_port = htons((uint16_t)port);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void set_lossy(bool on) { lossy_.store(on); }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // After stop().
    const impair::Stats &stats() const { return link_.stats(); }
    long datagrams() const { return forwarded_; }

  private:
    void send(const uint8_t *d, size_t n) {
        sendto(fd_, d, n, 0, reinterpret_cast<const sockaddr *>(&dest_), sizeof(dest_));
        forwarded_++;
    }
    void run() {
        static uint8_t datagram[65536];
        std::vector<uint8_t> out;
        while (!stopping_.load()) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            ssize_t n;
            while ((n = recv(fd_, datagram, sizeof(datagram), MSG_DONTWAIT)) >= 0) {
                const double now = (double)bench::realtime_ns() / 1e9;
                if (!lossy_.load()) {
                    send(datagram, (size_t)n);
                    continue;
                }
                link_.push(datagram, (size_t)n, now);
                while (link_.pop(now, &out))
                    send(out.data(), out.size());
            }
        }
    }

    impair::Link link_;
    sockaddr_in dest_ = {};
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false}, lossy_{false};
    long forwarded_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The driver.

struct Options {
    std::vector<std::string> scenarios = {"clean", "0.1", "1", "5", "burst10"};
    int warmup = 4, loss_seconds = 12, recovery = 5;
    double burst_len = 16;
    int crf = 28;
    uint64_t seed = 1;
    std::string lib;
    bool keep = false;
    int slices = 0;        // > 0: the stream re-encoded with that many slices a picture
    std::string sliced_ts; // that stream, made once for all scenarios
};

struct Shown {
    int frame;
    int64_t t_ns;
    int bad_cells; // -1: no reference for it (no marker, or a frame not in the copy)
    double psnr;
};

struct Figures {
    std::string name;
    bool ok = false;
    std::string error;
    double kbit_s = 0;
    long sent_loss = 0, shown_loss = 0; // frames sent and pictures shown during the loss phase
    long pictures = 0, damaged = 0;     // pictures shown from the loss phase on, damaged of them
    long unread = 0;                    // of those, pictures whose frame number could not be read
    double psnr_mean = 0;
    std::vector<double> recover_ms; // episode end -> first clean picture
    long never_recovered = 0;       // episodes with no clean picture before the end
    double after_loss_ms = -1;      // end of the loss phase -> first clean picture
    double freeze_ms = 0;           // longest interval between pictures, loss on
    double longest_episode_ms = 0;  // longest loss episode (first to last datagram lost)
    uint64_t longest_episode_datagrams = 0;
    impair::Stats stats;
    long rss_start_kb = -1, rss_end_kb = -1, hwm_kb = -1;
    int64_t errors = -1;
};

// Sends a prepared MPEG-TS file to 127.0.0.1:port in real time, the way bench_sender sends its
// live stream: 1316-byte datagrams, a picture's last datagram filled with null packets and sent
// at once, picture k at k frame periods from the start. Picture k is the one with frame number k
// (the file starts at frame 0). Notes when each picture's last datagram left.
class Replayer {
  public:
    ~Replayer() { stop(); }
    bool start(const std::string &path, int port) {
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return false;
        uint8_t buf[1 << 16];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            data_.insert(data_.end(), buf, buf + n);
        fclose(f);
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        dest_.sin_family = AF_INET;
        dest_.sin_port = htons((uint16_t)port);
        dest_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || data_.size() < kTs)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // After stop().
    const std::map<int, int64_t> &sent() const { return sent_; }
    double kbit_s() const {
        return wall_ns_ > 0 ? (double)bytes_ * 8 / ((double)wall_ns_ / 1e9) / 1000 : 0;
    }

  private:
    static constexpr size_t kTs = 188, kDatagram = 7 * kTs;

    // The PID whose packets start PES packets of a video stream (stream id 0xE0..0xEF).
    int video_pid() const {
        for (size_t at = 0; at + kTs <= data_.size(); at += kTs) {
            const uint8_t *p = &data_[at];
            if (p[0] != 0x47 || !(p[1] & 0x40))
                continue;
            size_t off = 4;
            if (p[3] & 0x20)
                off += 1 + p[4];
            if ((p[3] & 0x10) && off + 4 <= kTs && p[off] == 0 && p[off + 1] == 0 &&
                p[off + 2] == 1 && (p[off + 3] & 0xF0) == 0xE0)
                return ((p[1] & 0x1F) << 8) | p[2];
        }
        return -1;
    }
    void flush(std::vector<uint8_t> *pending, bool pad) {
        static const uint8_t null_header[4] = {0x47, 0x1F, 0xFF, 0x10};
        while (pad && !pending->empty() && pending->size() < kDatagram) {
            pending->insert(pending->end(), null_header, null_header + 4);
            pending->insert(pending->end(), kTs - 4, 0xFF);
        }
        if (pending->size() == kDatagram || (pad && !pending->empty())) {
            sendto(fd_, pending->data(), pending->size(), 0,
                   reinterpret_cast<const sockaddr *>(&dest_), sizeof(dest_));
            bytes_ += (long)pending->size();
            pending->clear();
        }
    }
    void run() {
        const int pid = video_pid();
        const int64_t period = 1000000000LL / kFps, t0 = bench::monotonic_ns();
        std::vector<uint8_t> pending;
        int frame = -1;
        for (size_t at = 0; at + kTs <= data_.size() && !stopping_.load(); at += kTs) {
            const uint8_t *p = &data_[at];
            if ((((p[1] & 0x1F) << 8) | p[2]) == pid && (p[1] & 0x40)) {
                if (frame >= 0) { // the previous picture is complete
                    flush(&pending, true);
                    sent_[frame] = bench::realtime_ns();
                }
                frame++;
                const int64_t due = t0 + frame * period;
                while (!stopping_.load() && bench::monotonic_ns() < due)
                    bench::sleep_ms(std::max<int>(
                        1, (int)std::min<int64_t>(5, (due - bench::monotonic_ns()) / 1000000)));
            }
            pending.insert(pending.end(), p, p + kTs);
            flush(&pending, false);
        }
        flush(&pending, true);
        if (frame >= 0)
            sent_[frame] = bench::realtime_ns();
        wall_ns_ = bench::monotonic_ns() - t0;
    }

    std::vector<uint8_t> data_;
    int fd_ = -1;
    sockaddr_in dest_ = {};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::map<int, int64_t> sent_;
    long bytes_ = 0;
    int64_t wall_ns_ = 0;
};

// The stream with `slices` slices a picture: bench_sender's source written without pacing, then
// re-encoded by ffmpeg (libx264, same GOP and CRF) as an encoder for a lossy link would: a lost
// datagram then spoils one slice, not the rest of the picture. Its path, or "" on failure.
std::string make_sliced_stream(const Options &o, int seconds, const bench::TempDir &dir) {
    bench::Child base, encode;
    std::vector<std::string> argv =
        bench::bench_sender_argv(kWidth, kHeight, kFps, kGop, "ultrafast", seconds, dir.path(), {});
    for (const std::string &a : {std::string("--ts"), dir.file("base.ts"), std::string("--crf"),
                                 std::to_string(o.crf), std::string("--no-pace")})
        argv.push_back(a);
    if (!base.start(argv, dir.file("base.log")) || base.wait_exit(300000) != 0)
        return "";
    const std::string out = dir.file("sliced.ts");
    const std::string params = "slices=" + std::to_string(o.slices) +
                               ":scenecut=0:keyint=" + std::to_string(kGop) +
                               ":min-keyint=" + std::to_string(kGop);
    if (!encode.start(
            {"ffmpeg", "-hide_banner",        "-loglevel",    "error",   "-nostdin", "-y",
             "-i",     dir.file("base.ts"),   "-c:v",         "libx264", "-preset",  "ultrafast",
             "-tune",  "zerolatency",         "-threads",     "1",       "-bf",      "0",
             "-crf",   std::to_string(o.crf), "-x264-params", params,    "-f",       "mpegts",
             out},
            dir.file("encode.log")) ||
        encode.wait_exit(600000) != 0)
        return "";
    return out;
}

bool make_config(const std::string &name, const Options &o, impair::Config *c) {
    c->seed = o.seed;
    if (name == "clean")
        return true;
    if (name.rfind("burst", 0) == 0)
        return impair::set_burst(c, atof(name.c_str() + 5) / 100.0, o.burst_len);
    c->loss = atof(name.c_str()) / 100.0;
    return c->loss > 0 && c->loss < 1;
}

std::string scenario_title(const std::string &name, const Options &o) {
    if (name == "clean")
        return "no loss";
    if (name.rfind("burst", 0) == 0)
        return name.substr(5) + " % in bursts of " + bench::fmt(o.burst_len, 0);
    return name + " %";
}

// The stream as sent, decoded cleanly: frame number -> thumbnail.
bool reference_thumbnails(const std::string &ts, std::map<int, std::vector<uint8_t>> *refs) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, ts.c_str(), nullptr, nullptr) < 0)
        return false;
    avformat_find_stream_info(fmt, nullptr);
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *dec = vs >= 0 && codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec || avcodec_parameters_to_context(dec, fmt->streams[vs]->codecpar) < 0 ||
        avcodec_open2(dec, codec, nullptr) < 0) {
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        return false;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    SwsContext *sws = nullptr;
    std::vector<uint8_t> rgba((size_t)kWidth * kHeight * 4);
    auto take = [&]() {
        while (avcodec_receive_frame(dec, f) == 0) {
            if (f->width != kWidth || f->height != kHeight)
                continue;
            sws = sws_getCachedContext(sws, kWidth, kHeight, (AVPixelFormat)f->format, kWidth,
                                       kHeight, AV_PIX_FMT_RGBA, kSwsBicubic, nullptr, nullptr,
                                       nullptr);
            uint8_t *dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
            int stride[4] = {kWidth * 4, 0, 0, 0};
            sws_scale(sws, f->data, f->linesize, 0, kHeight, dst, stride);
            const int n = bench::marker_decode_row(
                rgba.data() + (size_t)bench::marker_row(kHeight) * kWidth * 4, kWidth, 4, 0, 1, 2);
            if (n < 0)
                continue;
            std::vector<uint8_t> &cells = (*refs)[n];
            cells.resize(kCells);
            thumbnail(rgba.data(), kWidth * 4, 0, 1, 2, cells.data());
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vs && avcodec_send_packet(dec, pkt) >= 0)
            take();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return !refs->empty();
}

std::vector<Shown> read_pictures(const std::string &path,
                                 const std::map<int, std::vector<uint8_t>> &refs) {
    std::vector<Shown> shown;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return shown;
    PictureHeader hdr;
    std::vector<uint8_t> cells(kCells);
    while (fread(&hdr, sizeof(hdr), 1, f) == 1 && fread(cells.data(), 1, kCells, f) == kCells) {
        Shown s = {hdr.frame, hdr.t_ns, -1, 0};
        auto ref = refs.find(hdr.frame);
        if (hdr.ok && ref != refs.end()) {
            double sq = 0;
            s.bad_cells = 0;
            for (size_t i = 0; i < kCells; i++) {
                const int d = (int)cells[i] - (int)ref->second[i];
                sq += (double)d * d;
                s.bad_cells += abs(d) > kCellDiff ? 1 : 0;
            }
            const double mse = sq / (double)kCells;
            s.psnr = mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : 99;
        }
        shown.push_back(s);
    }
    fclose(f);
    return shown;
}

bool clean(const Shown &s) {
    return s.bad_cells >= 0 && s.bad_cells < kDamagedCells;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)v.size() + 0.999999);
    return v[std::min(v.size(), std::max<size_t>(i, 1)) - 1];
}

// The figures of one run from the sender's log, the pictures and the relay's episodes.
void analyse(const std::vector<Shown> &shown, const std::map<int, int64_t> &sent_ns,
             int64_t loss_start, int64_t loss_end, int64_t run_end, Figures *r) {
    auto sent_at = [&](int frame) {
        auto it = sent_ns.find(frame);
        return it == sent_ns.end() ? (int64_t)-1 : it->second;
    };
    // Every picture counts, also one whose marker cannot be read: it was shown, and it is
    // damaged (the marker band is part of the picture).
    double psnr_sum = 0;
    long psnr_n = 0;
    int64_t previous = 0;
    for (const Shown &s : shown) {
        if (s.t_ns < loss_start) {
            previous = s.t_ns;
            continue;
        }
        if (s.t_ns > run_end)
            break;
        if (previous > 0)
            r->freeze_ms = std::max(r->freeze_ms, bench::ms(s.t_ns - previous));
        previous = s.t_ns;
        r->shown_loss += s.t_ns <= loss_end ? 1 : 0;
        r->pictures++;
        r->damaged += clean(s) ? 0 : 1;
        if (s.bad_cells >= 0) {
            psnr_sum += std::min(s.psnr, 60.0);
            psnr_n++;
        }
        r->unread += s.bad_cells < 0 ? 1 : 0;
    }
    r->psnr_mean = psnr_n > 0 ? psnr_sum / (double)psnr_n : -1;
    for (const auto &f : sent_ns)
        r->sent_loss += f.second >= loss_start && f.second <= loss_end ? 1 : 0;
    // The first clean picture shown after `t` that was sent after it; -1 when none came.
    auto clean_after = [&](int64_t t) {
        for (const Shown &s : shown)
            if (s.t_ns > t && sent_at(s.frame) >= t && clean(s))
                return bench::ms(s.t_ns - t);
        return -1.0;
    };
    for (const impair::Episode &e : r->stats.episodes) {
        const int64_t end = (int64_t)(e.end * 1e9);
        const double ms = clean_after(end);
        if (ms < 0)
            r->never_recovered++;
        else
            r->recover_ms.push_back(ms);
        r->longest_episode_ms = std::max(r->longest_episode_ms, (e.end - e.start) * 1000);
    }
    r->longest_episode_datagrams = r->stats.longest_episode();
    r->after_loss_ms = clean_after(loss_end);
}

Figures run_scenario(const std::string &name, const Options &o) {
    Figures r;
    r.name = name;
    impair::Config cfg;
    if (!make_config(name, o, &cfg)) {
        r.error = "unknown scenario";
        return r;
    }
    bench::TempDir dir("bench_loss");
    if (o.keep)
        dir.keep();
    const int engine_port = bench::free_udp_port();
    int relay_port;
    do
        relay_port = bench::free_udp_port();
    while (relay_port == engine_port || relay_port == engine_port + 1);
    const int total = o.warmup + o.loss_seconds + o.recovery;

    bench::Child rx, sender;
    std::vector<std::string> rx_argv = {bench::program_dir() + "/bench_loss",
                                        "--receive",
                                        std::to_string(engine_port),
                                        "--out",
                                        dir.file("pictures.bin"),
                                        "--seconds",
                                        std::to_string(total + 30)};
    if (!o.lib.empty()) {
        rx_argv.push_back("--lib");
        rx_argv.push_back(o.lib);
    }
    std::string line;
    if (!rx.start(rx_argv, dir.file("receiver.log"), true) || !rx.read_line(&line, 10000) ||
        line != "started 0") {
        r.error = "the receiver did not start (see receiver.log)";
        return r;
    }
    Relay relay(cfg, engine_port);
    if (!relay.start(relay_port)) {
        r.error = "the relay's port could not be bound";
        return r;
    }
    std::vector<std::string> tx_argv = bench::bench_sender_argv(
        kWidth, kHeight, kFps, kGop, "ultrafast", total + 10, dir.path(), {relay_port});
    for (const std::string &a :
         {std::string("--ts"), dir.file("stream.ts"), std::string("--crf"), std::to_string(o.crf)})
        tx_argv.push_back(a);
    Replayer replay;
    const bool sliced = !o.sliced_ts.empty();
    if (sliced ? !replay.start(o.sliced_ts, relay_port)
               : !sender.start(tx_argv, dir.file("sender.log"))) {
        r.error = "the sender did not start";
        return r;
    }
    bench::sleep_ms(o.warmup * 1000);
    r.rss_start_kb = bench::proc_vmrss_kb(rx.pid());
    const int64_t loss_start = bench::realtime_ns();
    relay.set_lossy(true);
    // Half a GOP more: whole seconds would end the loss just before a key frame every time.
    bench::sleep_ms(o.loss_seconds * 1000 + 500 * kGop / kFps);
    relay.set_lossy(false);
    const int64_t loss_end = bench::realtime_ns();
    bench::sleep_ms(o.recovery * 1000);
    const int64_t run_end = bench::realtime_ns();
    r.rss_end_kb = bench::proc_vmrss_kb(rx.pid());
    r.hwm_kb = bench::proc_vmhwm_kb(rx.pid());
    sender.stop(5000);
    replay.stop();
    bench::sleep_ms(300);
    rx.stop(20000);
    relay.stop();
    r.stats = relay.stats();

    bench::Report send_log, rx_report;
    std::map<int, int64_t> sent_ns;
    if (send_log.load(dir.file("send.log")))
        for (const std::vector<int64_t> &row : send_log.rows("frame"))
            if (row.size() >= 4)
                sent_ns[(int)row[0]] = row[1];
    if (rx_report.load(dir.file("pictures.bin.report")))
        r.errors = rx_report.num("errors");
    const int64_t wall = send_log.num("wall_ns", 0);
    if (wall > 0)
        r.kbit_s = (double)send_log.num("bytes", 0) * 8 / ((double)wall / 1e9) / 1000;
    if (sliced) {
        sent_ns = replay.sent();
        r.kbit_s = replay.kbit_s();
    }
    std::map<int, std::vector<uint8_t>> refs;
    if (sent_ns.empty() ||
        !reference_thumbnails(sliced ? o.sliced_ts : dir.file("stream.ts"), &refs)) {
        r.error = "no sender log or no stream copy";
        return r;
    }
    const std::vector<Shown> shown = read_pictures(dir.file("pictures.bin"), refs);
    if (shown.empty()) {
        r.error = "no pictures (see receiver.log)";
        return r;
    }
    analyse(shown, sent_ns, loss_start, loss_end, run_end, &r);
    if (o.keep) { // the figures' raw material, one line a picture
        FILE *f = fopen(dir.file("pictures.txt").c_str(), "w");
        for (const Shown &s : shown)
            if (f)
                fprintf(f, "%d %.3f %d %.1f\n", s.frame, bench::ms(s.t_ns - loss_start),
                        s.bad_cells, s.psnr);
        for (const impair::Episode &e : r.stats.episodes)
            if (f)
                fprintf(f, "episode %.3f %.3f %llu\n", (e.start * 1e9 - (double)loss_start) / 1e6,
                        (e.end * 1e9 - (double)loss_start) / 1e6, (unsigned long long)e.count);
        if (f)
            fprintf(f, "loss_end %.3f\n", bench::ms(loss_end - loss_start));
        if (f)
            fclose(f);
    }
    r.ok = true;
    return r;
}

std::string pct(long part, long whole) {
    return whole > 0 ? bench::fmt(100.0 * (double)part / (double)whole, 1) : "n/a";
}

void print(const std::vector<Figures> &runs, const Options &o) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"figure"};
    for (const Figures &r : runs)
        head.push_back(scenario_title(r.name, o));
    head.push_back("target");
    rows.push_back(head);
    auto add = [&](const std::string &label, const std::string &target, auto cell) {
        std::vector<std::string> row = {label};
        for (const Figures &r : runs)
            row.push_back(r.ok ? cell(r) : "failed: " + r.error);
        row.push_back(target);
        rows.push_back(row);
    };
    const std::string gop_ms = bench::fmt(1000.0 * kGop / kFps, 0);
    add("datagrams lost / in (%)", "", [](const Figures &r) {
        return std::to_string(r.stats.dropped) + " / " + std::to_string(r.stats.in) + " (" +
               pct((long)r.stats.dropped, (long)r.stats.in) + ")";
    });
    add("loss episodes, mean / longest (datagrams)", "", [](const Figures &r) {
        return std::to_string(r.stats.episodes.size()) + ", " +
               bench::fmt(r.stats.mean_episode(), 2) + " / " +
               std::to_string(r.stats.longest_episode());
    });
    add("pictures shown / frames sent during the loss (%)", "", [](const Figures &r) {
        return std::to_string(r.shown_loss) + " / " + std::to_string(r.sent_loss) + " (" +
               pct(r.shown_loss, r.sent_loss) + ")";
    });
    add("pictures with visible damage, loss on (%)", "", [](const Figures &r) {
        return std::to_string(r.damaged) + " / " + std::to_string(r.pictures) + " (" +
               pct(r.damaged, r.pictures) + ")";
    });
    add("of those, marker unreadable", "",
        [](const Figures &r) { return std::to_string(r.unread); });
    add("mean PSNR of the cells, marker read (dB, max 60)", "",
        [](const Figures &r) { return bench::fmt(r.psnr_mean, 1); });
    add("episode end to clean picture p50 / p95 / max (ms)", "<= " + gop_ms, [](const Figures &r) {
        if (r.recover_ms.empty())
            return std::string("-");
        return bench::fmt(percentile(r.recover_ms, 0.5), 0) + " / " +
               bench::fmt(percentile(r.recover_ms, 0.95), 0) + " / " +
               bench::fmt(percentile(r.recover_ms, 1.0), 0) +
               (r.never_recovered ? " (" + std::to_string(r.never_recovered) + " never)" : "");
    });
    add("loss phase end to clean picture (ms)", "<= " + gop_ms,
        [](const Figures &r) { return bench::fmt(r.after_loss_ms, 0); });
    add("longest freeze / longest loss episode (ms)",
        "<= episode + " + bench::fmt(1000.0 / kFps, 0), [](const Figures &r) {
            return bench::fmt(r.freeze_ms, 0) + " / " + bench::fmt(r.longest_episode_ms, 0) + " (" +
                   std::to_string(r.longest_episode_datagrams) + " dgr)";
        });
    add("engine error count", "", [](const Figures &r) { return std::to_string(r.errors); });
    add("RSS at loss start / end, peak (MiB)", "no growth", [](const Figures &r) {
        return bench::fmt((double)r.rss_start_kb / 1024, 1) + " / " +
               bench::fmt((double)r.rss_end_kb / 1024, 1) + ", " +
               bench::fmt((double)r.hwm_kb / 1024, 1);
    });
    add("stream (kbit/s)", "~4000", [](const Figures &r) { return bench::fmt(r.kbit_s, 0); });
    bench::print_table(rows);
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--keep") {
            o->keep = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "--scenarios")
            o->scenarios = bench::split_list(v);
        else if (a == "--warmup")
            o->warmup = atoi(v);
        else if (a == "--loss-seconds")
            o->loss_seconds = atoi(v);
        else if (a == "--recovery")
            o->recovery = atoi(v);
        else if (a == "--burst-len")
            o->burst_len = atof(v);
        else if (a == "--crf")
            o->crf = atoi(v);
        else if (a == "--seed")
            o->seed = strtoull(v, nullptr, 10);
        else if (a == "--lib")
            o->lib = v;
        else if (a == "--slices")
            o->slices = atoi(v);
        else
            return false;
    }
    return o->warmup >= 2 && o->loss_seconds >= 1 && o->recovery >= 2 && o->burst_len >= 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--receive") == 0) {
        std::string out, lib;
        int seconds = 120;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (strcmp(argv[i], "--out") == 0)
                out = argv[i + 1];
            else if (strcmp(argv[i], "--seconds") == 0)
                seconds = atoi(argv[i + 1]);
            else if (strcmp(argv[i], "--lib") == 0)
                lib = argv[i + 1];
        }
        return out.empty() ? 2 : receive_main(atoi(argv[2]), out, seconds, lib);
    }
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: bench_loss [--scenarios clean,0.1,1,5,burst10] [--warmup S]"
                        " [--loss-seconds S] [--recovery S] [--burst-len N] [--crf N]"
                        " [--seed N] [--slices N] [--lib PATH] [--keep]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    printf("bench_loss: 720p30 H.264, GOP %d, CRF %d; warm-up %d s, loss %d s, recovery %d s; "
           "seed %llu; load average %s\n",
           kGop, o.crf, o.warmup, o.loss_seconds, o.recovery, (unsigned long long)o.seed,
           bench::load_average().c_str());
    fflush(stdout);
    bench::TempDir work("bench_loss_stream");
    if (o.slices > 0) {
        o.sliced_ts = make_sliced_stream(o, o.warmup + o.loss_seconds + o.recovery + 5, work);
        if (o.sliced_ts.empty()) {
            fprintf(stderr, "bench_loss: cannot make the stream with slices (see %s)\n",
                    work.path().c_str());
            work.keep();
            return 1;
        }
        printf("stream: re-encoded with %d slices a picture, replayed in real time\n", o.slices);
    }
    std::vector<Figures> runs;
    for (const std::string &name : o.scenarios) {
        runs.push_back(run_scenario(name, o));
        printf("  %s done (load average %s)%s%s\n", name.c_str(), bench::load_average().c_str(),
               runs.back().ok ? "" : ": ", runs.back().error.c_str());
        fflush(stdout);
    }
    print(runs, o);
    return 0;
}
