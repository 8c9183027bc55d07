#include "quorvex_rx.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/aes.h>
#include <libavutil/md5.h>
}

#include "quorvex_audio.h"
#include "quorvex_data.h"
#include "quorvex_rtp.h"
#include "quorvex_video.h"
#include "record.h"
#include "socket.h"
#include "syslog.h"
#include "ts_input.h"
#include "user_stream.h"

namespace {

constexpr int kKeepBufferSize = 4194304;
constexpr int kResetAfterErrors = 19; // a reset follows the 20th failed read in a row
constexpr unsigned kOpenRetryMs = 200;
constexpr unsigned kStalledStreamMs = 10000;
constexpr unsigned kRtpStalledMs = 1000;
constexpr int kSdpBufferSize = 8192;
// The demuxer's I/O buffer over our UDP input: FFmpeg asks for this much per read (see
// alloc_custom_input), a few dozen datagrams.
constexpr int kUdpIoSize = 32768;
// The MPEG-TS demuxer hands on a PES longer than its packet limit in pieces (200 KiB by
// default). Key frames of high-rate streams are longer: the limit is raised well above them.
constexpr int kMaxPesPacket = 8 * 1024 * 1024;
// Bytes per transport packet payload at most: a piece cut at the limit is within this of it.
constexpr int kTsPayload = 184;
constexpr unsigned kFailedReadPauseMs = 10;
// How much of a live transport stream the stream analysis reads at most (stream time, µs).
constexpr int64_t kLiveAnalyzeUs = 1500000;
// An SRT connection that cannot be made is tried again after a pause that doubles from
// kOpenRetryMs up to this: a peer that refuses every try (a passphrase that does not match) costs
// a handshake every two seconds, not five a second.
constexpr unsigned kSrtRetryMaxMs = 2000;
constexpr unsigned kRetrySliceMs = 50;

// What one run of the task keeps besides the play handle.
struct rx_state_t {
    int protocol;
    AVFormatContext *ctx;
    AVDictionary *options;
    int error_count;
    bool encrypted;
    rx_crypt_t crypt;
    std::vector<int> audio_map;
    int saved_flags;
    stream_h_t stream_out;
    record_handle_t recorder;
    // After a reconnect each decode slot checks, at its stream's first packet, whether the new
    // connection's stream is the one its decoder was made for.
    bool refresh[DECODE_STREAM_COUNT];
    // A transport stream held in memory instead of the network (rx_run_memory): it ends at its
    // end instead of being opened again.
    ts_memory_input_t *mem;
    // Pictures a video parser still held when it was switched to whole frames, each handed on
    // just before the first later packet of its stream (see trust_whole_frames).
    std::vector<AVPacket *> held;
    // Per stream index: its parser was switched to whole frames (it is not switched twice:
    // note_cut_piece may switch it back). Parsers are made at a stream's first packet read.
    std::vector<char> switched;
    unsigned streams_switched; // nb_streams when every video parser was switched
    bool key_seen;             // a key picture came since the input was opened
    // MPEG-TS over UDP arrives through our own socket; null for the other inputs.
    udp_input_t *udp;
    // Datagrams that socket's ring dropped, as far as they are in the handle's error count.
    long overruns_counted;
    // The watch of a transport-stream input (UDP or memory) that tells the demuxer when a PES
    // has ended (ts_input.h); null for other inputs and until the stream analysis is done.
    pes_end_watch_t *watch;
    // SRT: the URL opened, the caller's without its passphrase (which goes in as an option).
    std::string srt_url;
};

bool rx_active(playhandle_t *p) {
    return OS_AtomicGet(&p->active_task_video_rx) != 0;
}

void kick_watchdog(playhandle_t *p) {
    OS_AtomicSet(&p->monitor_start_timeout_ms, OS_GetKHClock());
}

// UDP and HTTP have no watchdog: a failed read returns at once, so they pause between tries.
bool has_watchdog(int protocol) {
    return protocol >= Protocol_RTPUDP && protocol <= Protocol_RTMP;
}

// The address in host byte order as dotted text in `buf` (INET_ADDRSTRLEN bytes).
const char *dotted(unsigned int addr, char *buf) {
    struct in_addr a;
    a.s_addr = htonl(addr);
    return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN) ? buf : "";
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits the passphrase out of an SRT URL: *url_out gets the URL without it, *passphrase its
// value with %XX sequences decoded (FFmpeg would take the value as it stands, and would end it
// at a "&" or turn a "+" into a space). False when the URL has no passphrase.
bool split_srt_passphrase(const char *url, std::string *url_out, std::string *passphrase) {
    static const char kKey[] = "passphrase=";
    std::string text = url ? url : "";
    *url_out = text;
    const size_t query = text.find('?');
    for (size_t at = query; at != std::string::npos && at < text.size();
         at = text.find('&', at + 1)) {
        if (text.compare(at + 1, sizeof(kKey) - 1, kKey) != 0)
            continue;
        const size_t value = at + sizeof(kKey);
        const size_t end = text.find('&', value);
        const std::string raw =
            text.substr(value, end == std::string::npos ? std::string::npos : end - value);
        passphrase->clear();
        for (size_t i = 0; i < raw.size(); i++) {
            const int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
            const int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
            if (raw[i] == '%' && hi >= 0 && lo >= 0) {
                passphrase->push_back((char)(hi * 16 + lo));
                i += 2;
            } else {
                passphrase->push_back(raw[i]);
            }
        }
        // The parameter leaves with the separator before it; a first one takes the next one's.
        if (at == query)
            text.erase(at + 1, end == std::string::npos ? std::string::npos : end - at);
        else
            text.erase(at, end == std::string::npos ? std::string::npos : end - at);
        if (!text.empty() && (text.back() == '?' || text.back() == '&'))
            text.pop_back();
        *url_out = text;
        return true;
    }
    return false;
}

// The URL as it may be logged: the value of a passphrase in its query is left out.
std::string loggable_url(const char *url) {
    std::string text = url ? url : "";
    const size_t query = text.find('?');
    for (size_t at = query; at != std::string::npos && at < text.size();
         at = text.find('&', at + 1)) {
        static const char kKey[] = "passphrase=";
        if (text.compare(at + 1, sizeof(kKey) - 1, kKey) != 0)
            continue;
        const size_t value = at + sizeof(kKey);
        const size_t end = text.find('&', value);
        text.replace(value, end == std::string::npos ? std::string::npos : end - value, "***");
    }
    return text;
}

// Input format, URL, options, watchdog limit and interrupt callback of one protocol.
struct input_choice_t {
    const AVInputFormat *format;
    const char *url;
    int (*monitor)(void *);
};

input_choice_t choose_input(playhandle_t *p, rx_state_t *s) {
    input_choice_t c = {nullptr, p->rx.url, mpegts_monitor};
    const char *url = p->rx.url ? p->rx.url : "";
    av_dict_set_int(&s->options, "max_packet_size", kMaxPesPacket, 0);
    switch (s->protocol) {
    case Protocol_UDPTS:
        c.format = av_find_input_format("mpegts");
        c.url = nullptr; // read through udp_input (open_udp_input)
        syslog_message(syslog_id_parser_info, "udp protocol\n");
        break;
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP: {
        bool tcp = s->protocol == Protocol_RTSPTCP;
        av_dict_set(&s->options, "rtsp_transport", tcp ? "tcp" : "udp", 0);
        OS_AtomicSet(&p->monitor_time_out_ms, kStalledStreamMs);
        c.monitor = rtp_monitor;
        syslog_message(syslog_id_parser_info, tcp ? "rtsp tcp(%s)\n" : "rtsp udp(%s)\n", url);
        break;
    }
    case Protocol_RTMP:
        OS_AtomicSet(&p->monitor_time_out_ms, kStalledStreamMs);
        c.monitor = rtp_monitor;
        syslog_message(syslog_id_parser_info, "rtmp(%s)\n", url);
        break;
    case Protocol_HTTP:
        syslog_message(syslog_id_parser_info, "http(%s)\n", url);
        break;
    case Protocol_SRT: {
        // FFmpeg's srt protocol carries the transport stream; its options are in the URL but the
        // passphrase, which is decoded and given as an option.
        c.format = av_find_input_format("mpegts");
        std::string passphrase;
        if (split_srt_passphrase(url, &s->srt_url, &passphrase))
            av_dict_set(&s->options, "passphrase", passphrase.c_str(), 0);
        c.url = s->srt_url.c_str();
        syslog_message(syslog_id_parser_info, "srt(%s)\n", loggable_url(url).c_str());
        break;
    }
    case Protocol_RAW_H264:
        // How a raw H.264 stream reaches us is not settled: the open fails and is retried.
        c.format = av_find_input_format("h264");
        c.url = nullptr;
        break;
    default:
        break;
    }
    return c;
}

// Empties a demuxer's parser the way the demuxer does at the end of a stream, and returns what it
// still held as a packet with the parser's time stamps, position and key flag; null when it held
// nothing. The parser reports into its codec context: a scratch one takes that here.
AVPacket *flush_parser(AVStream *st, AVCodecParserContext *parser) {
    AVCodecContext *scratch = avcodec_alloc_context3(nullptr);
    if (!scratch)
        return nullptr;
    scratch->codec_type = st->codecpar->codec_type;
    scratch->codec_id = st->codecpar->codec_id;
    uint8_t *data = nullptr;
    int size = 0;
    av_parser_parse2(parser, scratch, &data, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
    avcodec_free_context(&scratch);
    AVPacket *pkt = size > 0 ? av_packet_alloc() : nullptr;
    if (!pkt)
        return nullptr;
    if (av_new_packet(pkt, size) < 0) {
        av_packet_free(&pkt);
        return nullptr;
    }
    memcpy(pkt->data, data, (size_t)size);
    pkt->stream_index = st->index;
    pkt->pts = parser->pts;
    pkt->dts = parser->dts != AV_NOPTS_VALUE ? parser->dts : parser->pts;
    pkt->pos = parser->pos;
    if (parser->key_frame == 1 ||
        (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_I))
        pkt->flags |= AV_PKT_FLAG_KEY;
    return pkt;
}

// True when `pkt` comes after the held packet `held` of the same stream.
bool comes_after(const AVPacket *pkt, const AVPacket *held) {
    if (pkt->stream_index != held->stream_index)
        return false;
    if (pkt->pos >= 0 && held->pos >= 0)
        return pkt->pos > held->pos;
    if (pkt->dts != AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE)
        return pkt->dts > held->dts;
    return true;
}

void free_held(rx_state_t *s) {
    for (AVPacket *&pkt : s->held)
        av_packet_free(&pkt);
    s->held.clear();
}

// Live encoders put one whole picture in each transport-stream packet of elementary stream, so
// the video parser may hand each on as it is complete instead of holding it until the next one
// begins, which would delay every picture by a frame period. The demuxer cuts only PES longer
// than kMaxPesPacket; see note_cut_piece for those.
//
// The parser already holds the last picture it was given, waiting for the next one to begin:
// switched as it is, it would drop that picture and stamp the next with its time. So it is
// flushed first, as at the end of a stream, and the picture is kept in s->held.
void trust_whole_frames(AVFormatContext *ctx, rx_state_t *s) {
    if (!rx_trust_whole_frames(ctx, s->held, s->switched))
        s->streams_switched = ctx->nb_streams;
}

// A demuxer context reading through our own function instead of a URL: an I/O buffer of
// `size` bytes (plus `slack`) with `read` and its `opaque`, the play handle as the context's
// opaque value and `monitor` as its interrupt callback. Null when an allocation fails.
AVFormatContext *alloc_custom_input(playhandle_t *p, int size, int slack, void *opaque,
                                    int (*read)(void *, uint8_t *, int), int (*monitor)(void *)) {
    AVFormatContext *ctx = avformat_alloc_context();
    unsigned char *buf = static_cast<unsigned char *>(av_malloc((size_t)(size + slack)));
    AVIOContext *io =
        buf ? avio_alloc_context(buf, size, 0, opaque, read, nullptr, nullptr) : nullptr;
    if (!ctx || !io) {
        if (io)
            av_freep(&io->buffer);
        else
            av_free(buf);
        avio_context_free(&io);
        avformat_free_context(ctx);
        return nullptr;
    }
    ctx->opaque = p;
    ctx->interrupt_callback.callback = monitor;
    ctx->interrupt_callback.opaque = p;
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    return ctx;
}

// Frees a custom I/O context that a failed avformat_open_input left behind (it frees only the
// format context).
void free_custom_io(AVIOContext *io) {
    if (io)
        av_freep(&io->buffer);
    avio_context_free(&io);
}

// Interrupt callback of a live transport stream's demuxer (param: the play handle), which
// also lets the stream analysis read on after the input's idle reports (ts_input.h).
int live_ts_monitor(void *param) {
    playhandle_t *p = static_cast<playhandle_t *>(param);
    if (AVFormatContext *ctx = OS_AtomicGet(&p->avformat))
        ts_resume_after_idle(ctx->pb);
    return mpegts_monitor(p);
}

// The stream analysis and then the live stream's packets handed on as soon as they are whole,
// the input telling the demuxer when a PES has ended from the analysis on.
void prepare_live_ts(AVFormatContext *ctx, rx_state_t *s, pes_end_watch_t *watch) {
    s->ctx = ctx;
    s->watch = watch;
    watch->enable();
    rx_live_ts_analysis(ctx);
    trust_whole_frames(ctx, s);
}

// One try at the MPEG-TS demuxer over our UDP socket. Null when the port cannot be bound or
// the demuxer does not open (the socket is closed again).
AVFormatContext *try_open_udp(playhandle_t *p, rx_state_t *s, const input_choice_t &c) {
    udp_input_t *udp = udp_input_open(OS_AtomicGet(&p->multicast_addr), OS_AtomicGet(&p->rx_port),
                                      p->rx.mcast_if, p->rx.mcast_source);
    if (!udp)
        return nullptr;
    udp_input_set_interrupt(udp, c.monitor, p);
    AVFormatContext *ctx =
        alloc_custom_input(p, kUdpIoSize, 0, udp, udp_input_read, live_ts_monitor);
    AVIOContext *io = ctx ? ctx->pb : nullptr;
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, s->options, 0);
    int r = ctx ? avformat_open_input(&ctx, nullptr, c.format, &opts) : -1;
    av_dict_free(&opts);
    if (r != 0) {
        free_custom_io(io);
        udp_input_close(udp);
        return nullptr;
    }
    s->udp = udp;
    OS_AtomicSet(&p->avformat, ctx); // p->avformat: written by this task only
    prepare_live_ts(ctx, s, udp_input_watch(udp));
    return ctx;
}

// One try at opening a URL. Null when it fails, with FFmpeg's error in *err.
AVFormatContext *try_open_url(playhandle_t *p, rx_state_t *s, const input_choice_t &c, int *err) {
    AVFormatContext *ctx = avformat_alloc_context();
    *err = AVERROR(ENOMEM);
    if (!ctx)
        return nullptr;
    ctx->opaque = p;
    ctx->interrupt_callback.callback = c.monitor;
    ctx->interrupt_callback.opaque = p;
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, s->options, 0);
    int r = avformat_open_input(&ctx, c.url ? c.url : "", c.format, &opts);
    av_dict_free(&opts);
    *err = r;
    if (r != 0)
        return nullptr;              // avformat_open_input freed the context
    OS_AtomicSet(&p->avformat, ctx); // p->avformat: written by this task only
    find_stream_info(ctx, s->protocol);
    trust_whole_frames(ctx, s);
    return ctx;
}

// Says once, at the first failed try of a run of them, why an SRT connection is not made. FFmpeg
// reports a connection the peer refused (its passphrase differs, or one side has none) as an
// I/O error, and a caller's try that nobody answered as a timeout.
void log_srt_open_failure(playhandle_t *p, int err) {
    const std::string url = loggable_url(p->rx.url);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    if (err == AVERROR(EIO))
        syslog_message(syslog_id_parser_info,
                       "srt(%s): connection refused by the peer: wrong or missing passphrase? "
                       "(%s); trying again every %u ms\n",
                       url.c_str(), text, kSrtRetryMaxMs);
    else
        syslog_message(syslog_id_parser_info,
                       "srt(%s): no connection (%s); trying again every %u ms\n", url.c_str(), text,
                       kSrtRetryMaxMs);
}

// Waits `ms` in slices; false when the task was stopped meanwhile.
bool retry_pause(playhandle_t *p, unsigned ms) {
    for (unsigned waited = 0; waited < ms && rx_active(p); waited += kRetrySliceMs)
        OS_MSleep(kRetrySliceMs < ms - waited ? kRetrySliceMs : ms - waited);
    return rx_active(p);
}

// Opens the input, retrying every 200 ms until it succeeds or the task is stopped (SRT: after
// pauses that grow to kSrtRetryMaxMs). Null when stopped.
AVFormatContext *open_input_loop(playhandle_t *p, rx_state_t *s) {
    input_choice_t c = choose_input(p, s);
    OS_AtomicSet(&p->active_network_rx, 1);
    unsigned pause = kOpenRetryMs;
    bool failed = false;
    while (rx_active(p)) {
        kick_watchdog(p);
        int err = 0;
        AVFormatContext *ctx =
            s->protocol == Protocol_UDPTS ? try_open_udp(p, s, c) : try_open_url(p, s, c, &err);
        if (ctx)
            return ctx;
        if (s->protocol != Protocol_SRT) {
            OS_MSleep(kOpenRetryMs);
            continue;
        }
        if (!rx_active(p))
            break; // the open was interrupted by the stop
        if (!failed)
            log_srt_open_failure(p, err);
        failed = true;
        if (!retry_pause(p, pause))
            break;
        pause = pause * 2 < kSrtRetryMaxMs ? pause * 2 : kSrtRetryMaxMs;
    }
    return nullptr;
}

// Opens FFmpeg's "sdp" demuxer on the text that read_sdp serves. Null when the open fails.
AVFormatContext *open_sdp_input(playhandle_t *p) {
    const AVInputFormat *fmt = av_find_input_format("sdp");
    AVFormatContext *ctx =
        fmt ? alloc_custom_input(p, kSdpBufferSize, 256, p, read_sdp, rtp_monitor) : nullptr;
    if (!ctx)
        return nullptr;
    AVIOContext *io = ctx->pb;
    kick_watchdog(p);
    p->read_sdp_flag = 1;
    // The RTP input's socket is bound to the chosen interface's address; a source is named by
    // the SDP text (read_sdp).
    AVDictionary *opts = nullptr;
    if (p->rx.mcast_if) {
        char addr[INET_ADDRSTRLEN];
        av_dict_set(&opts, "localaddr", dotted(p->rx.mcast_if, addr), 0);
    }
    int r = avformat_open_input(&ctx, nullptr, fmt, &opts);
    av_dict_free(&opts);
    if (r != 0) {
        free_custom_io(io);
        return nullptr;
    }
    OS_AtomicSet(&p->avformat, ctx);
    kick_watchdog(p);
    find_stream_info(ctx, Protocol_RTPUDP);
    kick_watchdog(p);
    return ctx;
}

// The MPEG-TS demuxer over the memory input, opened as for UDP. Null when it cannot be opened.
AVFormatContext *open_memory_input(playhandle_t *p, rx_state_t *s) {
    constexpr int kIoSize = 4096;
    AVFormatContext *ctx =
        alloc_custom_input(p, kIoSize, 0, s->mem, ts_memory_read, live_ts_monitor);
    if (!ctx)
        return nullptr;
    AVIOContext *io = ctx->pb;
    av_dict_set_int(&s->options, "max_packet_size", kMaxPesPacket, 0);
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, s->options, 0);
    int r = avformat_open_input(&ctx, nullptr, av_find_input_format("mpegts"), &opts);
    av_dict_free(&opts);
    if (r != 0) {
        free_custom_io(io);
        return nullptr;
    }
    OS_AtomicSet(&p->avformat, ctx);
    prepare_live_ts(ctx, s, &s->mem->watch);
    return ctx;
}

AVFormatContext *open_input(playhandle_t *p, rx_state_t *s) {
    if (s->mem) {
        OS_AtomicSet(&p->active_network_rx, 1);
        return open_memory_input(p, s);
    }
    if (s->protocol == Protocol_RTPUDP) {
        OS_AtomicSet(&p->active_network_rx, 1);
        return open_sdp_input(p);
    }
    return open_input_loop(p, s);
}

// A failed read that is an error of the input: not "nothing yet" (EAGAIN) nor its end (EOF).
bool is_read_error(int r) {
    return r != AVERROR(EAGAIN) && r != AVERROR_EOF;
}

// Adds to the handle's error count (get_rtp_err) what the input went through since the last
// call: `bad` (a packet the demuxer marked corrupt, or a failed read), the RTP packets the RTP
// demuxer found missing meanwhile (it reports them on this thread) and the datagrams the UDP
// input's ring had no room for.
void count_input_errors(playhandle_t *p, rx_state_t *s, int bad) {
    int n = bad + quorvex_take_rtp_missed();
    if (s->udp) {
        const long dropped = udp_input_overruns(s->udp);
        n += (int)(dropped - s->overruns_counted);
        s->overruns_counted = dropped;
    }
    if (n > 0)
        OS_AtomicAdd(&p->stream_errors, n);
}

void close_input(playhandle_t *p, rx_state_t *s) {
    count_input_errors(p, s, 0); // what the closing input dropped since the last read
    free_held(s);
    s->switched.clear();
    s->streams_switched = 0;
    s->key_seen = false;
    OS_AtomicSet(&p->avformat, (AVFormatContext *)nullptr);
    if (!s->ctx)
        return;
    AVIOContext *custom = (s->ctx->flags & AVFMT_FLAG_CUSTOM_IO) ? s->ctx->pb : nullptr;
    avformat_close_input(&s->ctx);
    free_custom_io(custom);
    s->watch = nullptr;
    udp_input_close(s->udp); // after the demuxer that reads from it
    s->udp = nullptr;
    s->overruns_counted = 0;
}

bool open_slot(playhandle_t *p, int kind, const AVStream *st, OS_TaskFunc_t task, int priority) {
    return decode_slot_open(p, kind, st->codecpar, st->index, task, priority, STREAMING_APP);
}

void stop_slot(playhandle_t *p, task_decode_t *slot) {
    decode_slot_stop(p, slot);
}

// The slot of a kind is this task's (true), free (true, *free set), or another producer's.
bool slot_is_ours(playhandle_t *p, int kind, bool *free) {
    return decode_slot_claim(p, kind, STREAMING_APP, free);
}

// True when a decoder made for `a` can go on decoding a stream described by `b`.
bool same_config(const AVCodecParameters *a, const AVCodecParameters *b) {
    if (!a || a->codec_type != b->codec_type || a->codec_id != b->codec_id ||
        a->extradata_size != b->extradata_size ||
        (a->extradata_size > 0 &&
         memcmp(a->extradata, b->extradata, (size_t)a->extradata_size) != 0))
        return false;
    if (a->codec_type == AVMEDIA_TYPE_VIDEO)
        return a->width == b->width && a->height == b->height;
    if (a->codec_type == AVMEDIA_TYPE_AUDIO)
        return a->sample_rate == b->sample_rate &&
               av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0;
    return true;
}

// True when the slot's decoder was made for another stream than `st`: another track, or after
// a reconnect a stream with another configuration. The refresh request is used up.
bool slot_is_stale(rx_state_t *s, int kind, const task_decode_t *slot, const AVStream *st) {
    bool refresh = s->refresh[kind];
    s->refresh[kind] = false;
    if (slot->i_stream != st->index)
        return true;
    return refresh && !same_config(slot->p_par, st->codecpar);
}

// Packets of one video stream reach the video decoder: the first one seen, or after a
// reconnect the first one of the new connection. False to leave the packet out.
bool route_video(playhandle_t *p, rx_state_t *s, const AVStream *st) {
    task_decode_t *slot = &p->task_decode[DECODE_STREAM_VIDEO];
    bool free = false;
    if (!slot_is_ours(p, DECODE_STREAM_VIDEO, &free))
        return false; // the file player's decoder
    if (free) {
        s->refresh[DECODE_STREAM_VIDEO] = false;
        return open_slot(p, DECODE_STREAM_VIDEO, st, video_task_decode, 0);
    }
    if (s->refresh[DECODE_STREAM_VIDEO] && slot_is_stale(s, DECODE_STREAM_VIDEO, slot, st)) {
        stop_slot(p, slot);
        return open_slot(p, DECODE_STREAM_VIDEO, st, video_task_decode, 0);
    }
    return slot->i_stream == st->index; // another program's video
}

// Audio packets of the selected track go to the audio decoder, which is (re)created for the
// track. False to drop the packet.
bool route_audio(playhandle_t *p, rx_state_t *s, const AVStream *st) {
    if (st->codecpar->codec_id == AV_CODEC_ID_NONE)
        return false; // nothing to decode it with yet
    int count = map_audio_stream(s->ctx, s->audio_map);
    OS_AtomicSet(&p->audio_ch_count, count);
    if (count <= 1)
        OS_AtomicSet(&p->active_audio_ch, 0);
    if (count == 0 || s->audio_map[st->index] != OS_AtomicGet(&p->active_audio_ch))
        return false;
    task_decode_t *slot = &p->task_decode[DECODE_STREAM_AUDIO];
    bool free = false;
    if (!slot_is_ours(p, DECODE_STREAM_AUDIO, &free))
        return false;
    if (free) {
        s->refresh[DECODE_STREAM_AUDIO] = false;
        return open_slot(p, DECODE_STREAM_AUDIO, st, audio_task_decode, 1);
    }
    if (slot_is_stale(s, DECODE_STREAM_AUDIO, slot, st)) {
        stop_slot(p, slot); // the next packet starts a decoder for the new track
        return false;
    }
    return true;
}

// Hands a data packet to the data task unless one still waits there.
void route_data(playhandle_t *p, const AVStream *st, const AVPacket *pkt) {
    task_decode_t *slot = &p->task_decode[DECODE_STREAM_DATA];
    bool free = false;
    if (!slot_is_ours(p, DECODE_STREAM_DATA, &free) ||
        (free && !open_slot(p, DECODE_STREAM_DATA, st, data_task_decode, 1)))
        return;
    if (block_FifoCount(slot->p_qdecode) > 0)
        return;
    block_t *b = block_Alloc(pkt->size);
    if (!b)
        return;
    memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
    block_FifoPut(slot->p_qdecode, b);
}

// Writes a data packet to the file and UDP outputs that are switched on.
void output_data(playhandle_t *p, const AVPacket *pkt) {
    if (OS_AtomicGet(&p->is_save_data_by_file) == 1 && p->rx.data_file_name) {
        if (!p->data_file)
            p->data_file = fopen(p->rx.data_file_name, "wb");
        if (p->data_file) {
            fwrite(pkt->data, 1, (size_t)pkt->size, p->data_file);
            fflush(p->data_file);
        }
    }
    if (OS_AtomicGet(&p->is_send_data_by_eth)) {
        unsigned ip = OS_AtomicGet(&p->data_ip);
        if (p->data_socket <= 0) {
            p->data_socket = (int)Socket_UDPSocket();
            unsigned top = ip >> 24;
            if (top >= 224 && top <= 239)
                Socket_SetMulticast(p->data_socket, 10, 0, 0, nullptr);
        }
        if (p->data_socket > 0)
            Socket_SendTo((unsigned)p->data_socket, pkt->data, pkt->size, ip,
                          (unsigned short)OS_AtomicGet(&p->data_port));
    }
}

// Stream-out follows the callback registration packet by packet; a callback registered anew
// (another function or parameter) gets a stream-out of its own, starting with a new header.
void feed_stream_out(playhandle_t *p, rx_state_t *s, AVPacket *pkt) {
    stream_callback_t cb = OS_AtomicGet(&p->stream_callback);
    void *param = OS_AtomicGet(&p->stream_callback_param);
    if (s->stream_out && (s->stream_out->callback != cb || s->stream_out->p_params != param))
        stream_close(s->stream_out);
    if (cb) {
        if (!s->stream_out)
            s->stream_out = stream_open(s->ctx, cb, param);
        if (s->stream_out) {
            int flags = pkt->flags;
            pkt->flags = s->saved_flags;
            stream_puts(s->stream_out, pkt);
            pkt->flags = flags;
        }
    } else if (s->stream_out) {
        stream_close(s->stream_out);
    }
}

// A video or audio block for the dispatcher. It carries the key-frame flag, the duration and
// the stream's time base besides the time stamp: the dispatcher paces by time, the video queue
// restarts at key frames and the audio queue is bounded by time.
// Opens a recorder with the settings start copied last. A recorder that cannot start ends the
// recording (the record bit leaves the mask; record_open logged why): no retry per packet.
void open_recorder(playhandle_t *p, rx_state_t *s) {
    OS_WaitSemaphore(p->rec_lock);
    s->recorder =
        record_open(p->rec.path, p->rec.file_name, nullptr, s->ctx, p->rec.is_sdx, p->sdx_handle);
    free(p->record_file);
    p->record_file = nullptr;
    if (s->recorder) {
        const char *name = static_cast<recmux_t *>(s->recorder)->ts_file_name;
        p->record_file = name ? strdup(name) : nullptr;
    }
    OS_SetSemaphore(p->rec_lock);
    if (!s->recorder)
        quorvex_record_ended(p);
}

// Closes the recorder (if any) and forgets the recording's name.
void close_recorder(playhandle_t *p, rx_state_t *s) {
    record_close(s->recorder);
    OS_WaitSemaphore(p->rec_lock);
    free(p->record_file);
    p->record_file = nullptr;
    OS_SetSemaphore(p->rec_lock);
}

// The recorder follows the record bit packet by packet; it gets video, audio and data packets,
// the audio and data ones with their flags cleared so that only video key frames make index
// entries.
void feed_recorder(playhandle_t *p, rx_state_t *s, AVPacket *pkt) {
    bool wanted = (OS_AtomicGet(&p->active_action) & ACTION_RECORD) != 0;
    if (s->recorder && (!wanted || record_failed(s->recorder))) {
        bool failed = record_failed(s->recorder) != 0;
        close_recorder(p, s);
        if (failed)
            quorvex_record_ended(p);
        return;
    }
    if (!wanted)
        return;
    if (!s->recorder)
        open_recorder(p, s);
    if (!s->recorder)
        return;
    int flags = pkt->flags;
    pkt->flags = s->saved_flags;
    record_puts(s->recorder, pkt);
    pkt->flags = flags;
}

block_t *make_media_block(const AVPacket *pkt, const AVStream *st, int codec_type) {
    block_t *b = block_Alloc(pkt->size);
    if (!b)
        return nullptr;
    memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
    b->i_stream = (unsigned)pkt->stream_index;
    b->i_codec_type = codec_type;
    b->i_pts = (uint64_t)pkt->pts;
    b->i_length = pkt->duration > 0 ? pkt->duration : 0;
    b->i_flags = (pkt->flags & AV_PKT_FLAG_KEY) ? MEDIA_BLOCK_KEY : 0;
    media_block_set_time_base(b, st->time_base.num, st->time_base.den);
    b->src_app = STREAMING_APP;
    return b;
}

// A PES longer than the demuxer's packet limit still arrives in pieces; the parser must then
// join them again, as it does without the whole-frame hint.
void note_cut_piece(AVStream *st, const AVPacket *pkt) {
    AVCodecParserContext *parser = av_stream_get_parser(st);
    if (!parser || !(parser->flags & PARSER_FLAG_COMPLETE_FRAMES) ||
        pkt->size < kMaxPesPacket - kTsPayload)
        return;
    parser->flags &= ~PARSER_FLAG_COMPLETE_FRAMES;
    syslog_message(syslog_id_parser_info, "picture cut by the demuxer, parser joins pieces\n");
}

// Routes one packet that was read; the packet stays the caller's.
void handle_packet(playhandle_t *p, rx_state_t *s, AVPacket *pkt) {
    if (s->encrypted && pkt->size > RX_CRYPT_CLEAR_BYTES)
        rx_crypt_packet(&s->crypt, pkt->data, pkt->size);
    if (pkt->stream_index < 0 || (unsigned)pkt->stream_index >= s->ctx->nb_streams)
        return;
    kick_watchdog(p);
    s->error_count = 0;
    AVStream *st = s->ctx->streams[pkt->stream_index];
    block_t *b = nullptr;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        s->saved_flags = pkt->flags;
        note_cut_piece(st, pkt);
        decode_claim_t claim(p);
        if (!route_video(p, s, st))
            break;
        b = make_media_block(pkt, st, CODEC_TYPE_VIDEO);
        count_video_packet(p, STREAMING_APP, pkt->size);
        break;
    }
    case AVMEDIA_TYPE_AUDIO: {
        s->saved_flags = 0;
        decode_claim_t claim(p);
        if (route_audio(p, s, st))
            b = make_media_block(pkt, st, CODEC_TYPE_AUDIO);
        break;
    }
    case AVMEDIA_TYPE_DATA: {
        output_data(p, pkt);
        {
            decode_claim_t claim(p);
            route_data(p, st, pkt);
        }
        // Recorded (telemetry belongs with the flight's video), without index entries; not
        // streamed out.
        s->saved_flags = 0;
        feed_recorder(p, s, pkt);
        return;
    }
    default:
        return;
    }
    feed_recorder(p, s, pkt);
    feed_stream_out(p, s, pkt);
    if (b)
        block_FifoPut(p->q_dispacher, b);
}

// Hands on the held pictures that come before `pkt`, in their order.
void hand_on_held(playhandle_t *p, rx_state_t *s, const AVPacket *pkt) {
    for (size_t i = 0; i < s->held.size();) {
        if (!comes_after(pkt, s->held[i])) {
            i++;
            continue;
        }
        handle_packet(p, s, s->held[i]);
        av_packet_free(&s->held[i]);
        s->held.erase(s->held.begin() + (long)i);
    }
}

// Codecs whose key pictures ts_picture_is_key tells.
bool key_readable(int codec_id) {
    return codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC;
}

// Pictures kept by the live transport stream's analysis, which runs without parsers, come out
// without the parser's key flag (the demuxer sets it only from the sender's random-access
// mark): the recorder's index, the dispatcher and stream-out need it, so it is read from the
// picture itself (Annex B: the transport stream's own format). Those before the first key
// picture (the analysis read from wherever the stream was joined) cannot be decoded: decoding
// them only holds the key picture back. False for such a picture, to leave it out.
bool mark_unparsed_key(rx_state_t *s, AVPacket *pkt) {
    if (!s->watch || pkt->stream_index < 0 || (unsigned)pkt->stream_index >= s->ctx->nb_streams ||
        ((size_t)pkt->stream_index < s->switched.size() && s->switched[pkt->stream_index]))
        return true;
    const AVCodecParameters *par = s->ctx->streams[pkt->stream_index]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO)
        return true;
    if (ts_picture_is_key(par->codec_id, pkt->data, pkt->size) || (pkt->flags & AV_PKT_FLAG_KEY)) {
        pkt->flags |= AV_PKT_FLAG_KEY;
        s->key_seen = true;
    }
    return s->key_seen || !key_readable(par->codec_id);
}

// Switches the parsers that the last read made (the first reads after a stream analysis without
// parsers, or a stream the program table added). Every earlier packet of their streams has
// been handed on (a parser is made only once the packets kept by the analysis are used up), so
// what a parser held goes on at once.
void trust_new_parsers(playhandle_t *p, rx_state_t *s) {
    if (s->streams_switched == s->ctx->nb_streams)
        return;
    std::vector<AVPacket *> fresh;
    if (!rx_trust_whole_frames(s->ctx, fresh, s->switched))
        s->streams_switched = s->ctx->nb_streams;
    for (AVPacket *&pkt : fresh) {
        handle_packet(p, s, pkt);
        av_packet_free(&pkt);
    }
}

// Closes the input and opens it again; the decoders stay and check their streams at the first
// packet of the new connection. False when the task ends (stopped, or no SDP).
bool reconnect(playhandle_t *p, rx_state_t *s) {
    if (s->mem)
        return false;            // a stream in memory has ended at its end
    stream_close(s->stream_out); // its stream list was the old connection's
    close_input(p, s);
    for (bool &r : s->refresh)
        r = true;
    s->ctx = open_input(p, s);
    if (!s->ctx)
        return false;
    kick_watchdog(p);
    return true;
}

// What a failed read leads to. An input that ended (HTTP, a finished sender) is opened again at
// once; any input is opened again after a run of failures.
bool read_failed(playhandle_t *p, rx_state_t *s, int r) {
    syslog_message(syslog_id_parser_info, "read bad packet \n");
    // A broken SRT connection does not come back: it is made anew at once.
    bool ended = (r == AVERROR_EOF && !has_watchdog(s->protocol)) ||
                 (s->protocol == Protocol_SRT && r != AVERROR(EAGAIN));
    if (!ended && ++s->error_count <= kResetAfterErrors) {
        if (!has_watchdog(s->protocol) && !s->mem)
            OS_MSleep(kFailedReadPauseMs);
        return true;
    }
    return reconnect(p, s);
}

// Reads until the task is stopped, reconnecting after a run of failed reads.
void read_loop(playhandle_t *p, rx_state_t *s) {
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return;
    while (rx_active(p)) {
        int r = s->watch ? ts_read_frame(s->ctx, pkt) : av_read_frame(s->ctx, pkt);
        if (r < 0) {
            if (!rx_active(p))
                break; // stopped: the read was interrupted, no fault of the input
            count_input_errors(p, s, is_read_error(r) ? 1 : 0);
            if (!read_failed(p, s, r))
                break;
            continue;
        }
        count_input_errors(p, s, (pkt->flags & AV_PKT_FLAG_CORRUPT) ? 1 : 0);
        if (!mark_unparsed_key(s, pkt)) {
            av_packet_unref(pkt); // a picture before the first key picture: it cannot be shown
            continue;
        }
        hand_on_held(p, s, pkt);
        handle_packet(p, s, pkt);
        av_packet_unref(pkt);
        trust_new_parsers(p, s);
    }
    av_packet_free(&pkt);
}

void task_exit(playhandle_t *p, rx_state_t *s) {
    OS_AtomicSet(&p->active_network_rx, 0);
    close_recorder(p, s);
    stream_close(s->stream_out);
    decode_slots_stop(p, STREAMING_APP); // the file player's stay
    close_input(p, s);
    rx_close_data_outputs(p);
    av_dict_free(&s->options);
    if (s->encrypted)
        rx_crypt_free(&s->crypt);
    free(p->p_keep_buffer);
    p->p_keep_buffer = nullptr;
}

} // namespace

bool rx_trust_whole_frames(AVFormatContext *ctx, std::vector<AVPacket *> &held,
                           std::vector<char> &switched) {
    if (!ctx->iformat || strcmp(ctx->iformat->name, "mpegts") != 0)
        return false;
    switched.resize(ctx->nb_streams, 0);
    bool waiting = false;
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        AVStream *st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || switched[i])
            continue;
        AVCodecParserContext *parser = av_stream_get_parser(st);
        if (!parser) {
            waiting = true;
            continue;
        }
        if (AVPacket *pkt = flush_parser(st, parser))
            held.push_back(pkt);
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        switched[i] = 1;
    }
    return waiting;
}

void rx_live_ts_analysis(AVFormatContext *ctx) {
    // Without parsers: a picture leaves the demuxer whole at its last datagram, and a parser
    // would hold it until the next one begins, a frame period at the key frame that every
    // start waits for. The read after the analysis makes the parsers.
    ctx->flags |= AVFMT_FLAG_NOPARSE;
    find_stream_info(ctx, Protocol_UDPTS);
    ctx->flags &= ~AVFMT_FLAG_NOPARSE;
    ts_resume_after_idle(ctx->pb);
}

bool decode_slot_open(playhandle_t *p, int kind, const AVCodecParameters *par, int stream_index,
                      OS_TaskFunc_t task, int priority, int creator) {
    task_decode_t *slot = &p->task_decode[kind];
    block_fifo_t *q = block_FifoNew();
    AVCodecParameters *copy = avcodec_parameters_alloc();
    if (!q || !copy || avcodec_parameters_copy(copy, par) < 0) {
        block_FifoRelease(q);
        avcodec_parameters_free(&copy);
        return false;
    }
    OS_WaitSemaphore(p->slot_lock);
    bool taken = slot->p_qdecode != nullptr;
    if (!taken) {
        slot->p_qdecode = q;
        slot->creator = creator;
    }
    OS_SetSemaphore(p->slot_lock);
    if (taken) {
        block_FifoRelease(q);
        avcodec_parameters_free(&copy);
        return false;
    }
    slot->decode_type = kind;
    slot->i_stream = stream_index;
    slot->p_par = copy;
    OS_AtomicSet(&slot->active_task_decode, 1);
    slot->h_task_decode = OS_TaskCreate(4096, "decode", task, priority, p);
    return true;
}

decode_claim_t::decode_claim_t(playhandle_t *p) : p_(p) {
    OS_WaitSemaphore(p_->slot_claim_lock);
}

decode_claim_t::~decode_claim_t() {
    OS_SetSemaphore(p_->slot_claim_lock);
}

bool decode_slot_claim(playhandle_t *p, int kind, int creator, bool *free) {
    int owner = decode_slot_owner(p, kind);
    *free = owner < 0;
    if (owner < 0 || owner == creator)
        return true;
    if (OS_AtomicGet(&p->active_app) != creator)
        return false; // the other producer's, and its picture is the one shown
    decode_slot_stop(p, &p->task_decode[kind]);
    *free = true;
    return true;
}

int decode_slot_owner(playhandle_t *p, int kind) {
    OS_WaitSemaphore(p->slot_lock);
    const task_decode_t *slot = &p->task_decode[kind];
    int owner = slot->p_qdecode ? slot->creator : -1;
    OS_SetSemaphore(p->slot_lock);
    return owner;
}

void decode_slot_stop(playhandle_t *p, task_decode_t *slot) {
    OS_AtomicSet(&slot->active_task_decode, 0);
    OS_WaitSemaphore(p->slot_lock);
    block_fifo_t *q = slot->p_qdecode;
    OS_SetSemaphore(p->slot_lock);
    if (q)
        block_FifoWake(q); // a decoder waiting for a block sees the stop at once
    OS_TaskDelete(slot->h_task_decode);
    slot->h_task_decode = nullptr;
    OS_WaitSemaphore(p->slot_lock);
    slot->p_qdecode = nullptr;
    OS_SetSemaphore(p->slot_lock);
    block_FifoRelease(q);
    avcodec_parameters_free(&slot->p_par);
}

void decode_slots_stop(playhandle_t *p, int creator) {
    decode_claim_t claim(p);
    for (int i = 0; i < DECODE_STREAM_COUNT; i++)
        if (decode_slot_owner(p, i) == creator)
            decode_slot_stop(p, &p->task_decode[i]);
}

void rx_close_data_outputs(playhandle_t *p) {
    if (p->data_file)
        fclose(p->data_file);
    p->data_file = nullptr;
    if (p->data_socket > 0)
        Socket_Close((unsigned)p->data_socket);
    p->data_socket = 0;
}

int rx_crypt_init(rx_crypt_t *c, const unsigned char *key, int key_len) {
    uint8_t digest[16];
    av_md5_sum(digest, key, key_len > 0 ? key_len : 0);
    for (int i = 0; i < 16; i++)
        c->iv[i] = digest[15 - i];
    c->aes = av_aes_alloc();
    if (!c->aes)
        return -1;
    av_aes_init(c->aes, digest, 128, 1);
    return 0;
}

void rx_crypt_packet(rx_crypt_t *c, uint8_t *data, int size) {
    if (size <= RX_CRYPT_CLEAR_BYTES)
        return;
    uint8_t iv[16];
    memcpy(iv, c->iv, sizeof(iv)); // every packet starts from the initial IV
    int blocks = (size - RX_CRYPT_CLEAR_BYTES) / 16;
    uint8_t *start = data + RX_CRYPT_CLEAR_BYTES;
    av_aes_crypt(c->aes, start, start, blocks, iv, 1);
}

void rx_crypt_free(rx_crypt_t *c) {
    av_freep(&c->aes);
}

int find_stream_info(AVFormatContext *ctx, int protocol) {
    if (protocol == Protocol_UDPTS || protocol == Protocol_SRT) {
        // A live transport stream names its streams in the PMT, and the decoders read the picture
        // size from the parameter sets: measuring the frame rate over the first pictures only
        // holds the first key frame back (by about 400 ms), and a stream listed but silent need
        // not be waited for long.
        ctx->fps_probe_size = 0;
        ctx->max_analyze_duration = kLiveAnalyzeUs;
    }
    return avformat_find_stream_info(ctx, nullptr);
}

int map_audio_stream(AVFormatContext *ctx, std::vector<int> &map) {
    map.assign(ctx->nb_streams, -1);
    int count = 0;
    for (unsigned i = 0; i < ctx->nb_streams; i++)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            map[i] = count++;
    return count;
}

int rtp_monitor(void *param) {
    playhandle_t *p = static_cast<playhandle_t *>(param);
    if (!rx_active(p))
        return 1;
    unsigned elapsed = OS_GetKHClock() - OS_AtomicGet(&p->monitor_start_timeout_ms);
    return elapsed > OS_AtomicGet(&p->monitor_time_out_ms) ? 1 : 0;
}

int mpegts_monitor(void *param) {
    return rx_active(static_cast<playhandle_t *>(param)) ? 0 : 1;
}

namespace {

// The start of one run: the handle's per-run resources and the run's decryption.
void task_begin(playhandle_t *p, rx_state_t *s) {
    p->p_keep_buffer = static_cast<unsigned char *>(malloc(kKeepBufferSize));
    p->keep_buffer_ofs = 0;
    OS_AtomicSet(&p->active_audio_ch, 0);
    OS_AtomicSet(&p->audio_ch_count, 0);
    s->protocol = p->rx.protocol;
    quorvex_take_rtp_missed(); // nothing this thread saw before belongs to this run
    s->encrypted =
        p->rx.is_encryption == 1 && rx_crypt_init(&s->crypt, p->rx.key, p->rx.key_len) == 0;
    OS_AtomicSet(&p->monitor_time_out_ms, kRtpStalledMs);
}

// Waits (bounded) until the dispatcher and the decoders have taken what was handed on.
void wait_handed_on(playhandle_t *p) {
    for (int i = 0; i < 200; i++) {
        bool empty = block_FifoCount(p->q_dispacher) == 0;
        OS_WaitSemaphore(p->slot_lock);
        for (const task_decode_t &slot : p->task_decode)
            empty = empty && (!slot.p_qdecode || block_FifoCount(slot.p_qdecode) == 0);
        OS_SetSemaphore(p->slot_lock);
        if (empty)
            return;
        OS_MSleep(1);
    }
}

} // namespace

int rx_run_memory(playhandle_t *p, const uint8_t *data, size_t size) {
    if (p->h_task_video_rx || OS_AtomicGet(&p->active_task_video_rx))
        return -1;
    rx_state_t s = {};
    ts_memory_input_t mem;
    mem.data = data;
    mem.size = size;
    s.mem = &mem;
    OS_AtomicSet(&p->active_task_video_rx, 1);
    task_begin(p, &s);
    s.protocol = Protocol_UDPTS;
    s.ctx = open_input(p, &s);
    if (s.ctx)
        read_loop(p, &s);
    wait_handed_on(p);
    task_exit(p, &s);
    OS_AtomicSet(&p->active_task_video_rx, 0);
    return 0;
}

void *task_gen_rx(void *pParam) {
    playhandle_t *p = static_cast<playhandle_t *>(pParam);
    rx_state_t s = {};
    task_begin(p, &s);
    s.ctx = open_input(p, &s);
    if (s.ctx) {
        kick_watchdog(p);
        read_loop(p, &s);
    }
    task_exit(p, &s);
    if (rx_active(p))
        quorvex_live_ended(p); // ended by itself (the SDP input could not be opened)
    return nullptr;
}
