// The transport-stream inputs that let the demuxer hand a PES on as soon as its last packet has
// been read: the end-of-PES test on single packets, the watch over a stream of them, and the
// demuxer reading a real stream through them, which must give exactly the packets it gives
// without early hand-on, only sooner.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <map>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "quorvex.h"
#include "quorvex_rx.h"
#include "qvtest.h"
#include "ts_input.h"

namespace {

constexpr int kTs = 188;

// A transport packet of `pid`: `afc` is the adaptation-field control, `af` the adaptation field
// after its length byte (its length is af.size()), the rest payload.
std::vector<uint8_t> ts_packet(int pid, bool start, int afc, const std::vector<uint8_t> &af = {}) {
    std::vector<uint8_t> p(kTs, 0xAB);
    p[0] = 0x47;
    p[1] = (uint8_t)((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = (uint8_t)(pid & 0xFF);
    p[3] = (uint8_t)(afc << 4);
    if (afc & 2) {
        p[4] = (uint8_t)af.size(); // may claim more than the packet holds
        std::copy(af.begin(), af.begin() + (long)std::min(af.size(), (size_t)kTs - 5),
                  p.begin() + 5);
    }
    return p;
}

std::vector<uint8_t> with_stuffing(std::vector<uint8_t> fields, int stuffing) {
    fields.insert(fields.end(), (size_t)stuffing, 0xFF);
    return fields;
}

TEST(TsPacketEndsPes, StuffingBeyondTheDeclaredFieldsEndsThePes) {
    const std::vector<uint8_t> pcr = {0x10, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        bool ends;
    } cases[] = {
        {"payload only", ts_packet(0x100, false, 1), false},
        {"adaptation field only", ts_packet(0x100, false, 2, with_stuffing({0x00}, 20)), false},
        {"length 0: one stuffing byte", ts_packet(0x100, false, 3, {}), true},
        {"flags only, no stuffing", ts_packet(0x100, false, 3, {0x40}), false},
        {"PCR exactly", ts_packet(0x100, true, 3, pcr), false},
        {"PCR and stuffing", ts_packet(0x100, false, 3, with_stuffing(pcr, 30)), true},
        {"stuffing only", ts_packet(0x100, false, 3, with_stuffing({0x00}, 100)), true},
        {"private data exactly", ts_packet(0x100, false, 3, {0x02, 3, 9, 9, 9}), false},
        {"private data and stuffing", ts_packet(0x100, false, 3, {0x02, 1, 9, 0xFF}), true},
        {"OPCR, splice and extension exactly",
         ts_packet(0x100, false, 3, {0x0D, 1, 2, 3, 4, 5, 6, 7, 2, 0, 0}), false},
        {"length past the packet", ts_packet(0x100, false, 3, with_stuffing({0x00}, 183)), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ts_packet_ends_pes(c.packet.data()), c.ends) << c.name;
}

// Key pictures told from the picture itself, as the parser would: IDR slices and recovery
// points (H.264), IRAP pictures (H.265), behind 3- or 4-byte start codes.
TEST(TsPictureIsKey, IdrRecoveryPointAndIrapPictures) {
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    struct Case {
        const char *name;
        int codec;
        std::vector<uint8_t> nals;
        bool key;
    } cases[] = {
        {"H.264 IDR after SPS and PPS",
         AV_CODEC_ID_H264,
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80},
         true},
        {"H.264 non-IDR slice", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0x9A, 0x02}, false},
        {"H.264 recovery point after another SEI",
         AV_CODEC_ID_H264,
         {0, 0, 1, 0x06, 0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0x84, 0x80, 0, 0, 1, 0x41, 0x9A},
         true},
        {"H.264 SEI without a recovery point",
         AV_CODEC_ID_H264,
         {0, 0, 1, 0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80, 0, 0, 1, 0x41, 0x9A},
         false},
        {"H.264 SEI cut short", AV_CODEC_ID_H264, {0, 0, 1, 0x06, 0xFF, 0xFF}, false},
        {"H.265 IDR_W_RADL", AV_CODEC_ID_HEVC, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
        {"H.265 CRA", AV_CODEC_ID_HEVC, {0, 0, 1, 0x2A, 0x01, 0xAF}, true},
        {"H.265 TRAIL_R", AV_CODEC_ID_HEVC, {0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {"MPEG-2 is not read", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0x00, 0x00, 0x0F}, false},
        {"no start code", AV_CODEC_ID_H264, {0x65, 0x88, 0x80}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data = c.nals;
        EXPECT_EQ(ts_picture_is_key(c.codec, data.data(), (int)data.size()), c.key) << c.name;
        data.insert(data.begin(), aud.begin(), aud.end());
        EXPECT_EQ(ts_picture_is_key(c.codec, data.data(), (int)data.size()), c.key)
            << c.name << " behind an access unit delimiter";
    }
}

// Feeds packets to the watch one read at a time.
void feed(pes_end_watch_t &w, std::initializer_list<std::vector<uint8_t>> packets) {
    std::vector<uint8_t> bytes;
    for (const auto &p : packets)
        bytes.insert(bytes.end(), p.begin(), p.end());
    w.feed(bytes.data(), bytes.size());
}

// The first packet of a PES on `pid`: its start code, stream id and length (0: none), a
// payload filling the packet.
std::vector<uint8_t> pes_start(int pid, int length = 0) {
    std::vector<uint8_t> p = ts_packet(pid, true, 1);
    const uint8_t header[] = {0, 0, 1, 0xE0, (uint8_t)(length >> 8), (uint8_t)length};
    std::copy(header, header + 6, p.begin() + 4);
    return p;
}

TEST(PesEndWatch, ReportsEachEndedPesOnceAndNeverWhileAnotherIsPartWay) {
    const auto video_start = pes_start(0x100), video_end = ts_packet(0x100, false, 3, {});
    const auto audio_start = pes_start(0x101), audio_end = ts_packet(0x101, false, 3, {});
    const auto section_start = ts_packet(0x1000, true, 1),
               section_end = ts_packet(0x1000, false, 3);
    pes_end_watch_t w;
    feed(w, {video_start, video_end});
    EXPECT_FALSE(w.take_idle()) << "not enabled yet";
    w.enable();
    EXPECT_TRUE(w.take_idle()) << "what was fed before counts";
    feed(w, {video_start});
    EXPECT_FALSE(w.take_idle()) << "video part-way";
    feed(w, {video_end, section_start});
    EXPECT_TRUE(w.take_idle()) << "tables are not PES";
    EXPECT_FALSE(w.take_idle()) << "reported once";
    feed(w, {video_start, video_end, audio_start});
    EXPECT_FALSE(w.take_idle()) << "audio part-way";
    feed(w, {audio_end, section_end});
    EXPECT_TRUE(w.take_idle());
    EXPECT_TRUE(w.take_idle()) << "both ended: two PES to hand on";
    EXPECT_FALSE(w.take_idle());
    // A continuation on a PID never seen starting a PES is not a PES the demuxer holds.
    feed(w, {ts_packet(0x300, false, 1), video_start, video_end});
    EXPECT_TRUE(w.take_idle());
}

// A PES with a length leaves the demuxer when complete: its end needs no report, but while it
// is part-way a report would have the demuxer hand it on cut short.
TEST(PesEndWatch, PesWithALengthHoldsReportsBackButNeedsNone) {
    const auto video_start = pes_start(0x100), video_end = ts_packet(0x100, false, 3, {});
    const auto audio_start = pes_start(0x101, 1000), audio_end = ts_packet(0x101, false, 3, {});
    pes_end_watch_t w;
    w.enable();
    feed(w, {audio_start, audio_end});
    EXPECT_FALSE(w.take_idle());
    feed(w, {video_start, video_end, audio_start});
    EXPECT_FALSE(w.take_idle());
    feed(w, {audio_end});
    EXPECT_TRUE(w.take_idle());
    EXPECT_FALSE(w.take_idle());
}

TEST(PesEndWatch, GivesUpForGoodOnBytesThatAreNotWholeTransportPackets) {
    const auto video_start = pes_start(0x100), video_end = ts_packet(0x100, false, 3, {});
    for (int fault = 0; fault < 2; fault++) {
        pes_end_watch_t w;
        w.enable();
        std::vector<uint8_t> bad(video_start);
        if (fault == 0)
            bad.push_back(0x47); // length not a multiple of 188
        else
            bad[0] = 0x46; // no sync byte
        w.feed(bad.data(), bad.size());
        feed(w, {video_start, video_end});
        EXPECT_FALSE(w.take_idle()) << "fault " << fault;
    }
}

TEST(PesEndWatch, AStreamThatStoppedPartWayNoLongerHoldsReportsBack) {
    const auto video_start = pes_start(0x100), video_end = ts_packet(0x100, false, 3, {});
    const auto audio_start = pes_start(0x101);
    pes_end_watch_t w;
    w.enable();
    feed(w, {audio_start}); // and no more audio
    feed(w, {video_start, video_end});
    EXPECT_FALSE(w.take_idle());
    int reads = 0;
    for (; reads < 5000 && !w.take_idle(); reads++)
        feed(w, {video_start, video_end});
    EXPECT_GT(reads, 100);
    EXPECT_LT(reads, 5000);
}

// Datagram i: `size` bytes that tell their datagram and place.
std::vector<uint8_t> datagram(int i, size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; k++)
        d[k] = (uint8_t)(i * 31 + k);
    return d;
}

// The ring keeps datagrams in order through many wraps, refuses what does not fit without
// harm to what it holds, and hands a datagram longer than the read on in whole packets.
TEST(DatagramRing, KeepsOrderThroughWrapsAndRefusesWhatDoesNotFit) {
    datagram_ring_t ring(10000);
    const size_t sizes[] = {1316, 188, 3000, 7, 2400, 1};
    std::vector<uint8_t> sent, got;
    int next = 0, refused = 0;
    std::vector<uint8_t> out(4096);
    for (int round = 0; round < 200; round++) {
        // A burst of a few datagrams, then a read of part of what waits.
        for (int k = 0; k < 1 + round % 4; k++, next++) {
            const std::vector<uint8_t> d = datagram(next, sizes[next % 6]);
            if (ring.put(d.data(), (uint32_t)d.size()))
                sent.insert(sent.end(), d.begin(), d.end());
            else
                refused++;
        }
        const size_t n = ring.take(out.data(), round % 3 == 0 ? 188 * 5 : out.size());
        got.insert(got.end(), out.begin(), out.begin() + (long)n);
    }
    for (size_t n; (n = ring.take(out.data(), out.size())) > 0;)
        got.insert(got.end(), out.begin(), out.begin() + (long)n);
    EXPECT_TRUE(ring.empty());
    EXPECT_GT(refused, 0);
    EXPECT_EQ(got, sent);
    // A datagram of transport packets longer than the read: whole packets at a time.
    const std::vector<uint8_t> big = datagram(1, 188 * 30);
    ASSERT_TRUE(ring.put(big.data(), (uint32_t)big.size()));
    EXPECT_EQ(ring.take(out.data(), 1000), 188u * 5);
    EXPECT_EQ(ring.take(out.data(), out.size()), 188u * 21); // 4096 bytes hold 21 packets
    EXPECT_EQ(ring.take(out.data(), out.size()), 188u * 4);
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.put(datagram(2, 20000).data(), 20000)) << "larger than the ring";
}

// Over loopback: what is sent is read in order; a read with nothing to read waits until the
// interrupt callback says stop.
TEST(UdpInput, ReadsWhatIsSentAndStopsWhenInterrupted) {
    const int port = qvtest::free_udp_port();
    udp_input_t *in = udp_input_open(0, port);
    ASSERT_NE(in, nullptr);
    static std::atomic<int> stop;
    stop = 0;
    udp_input_set_interrupt(
        in, [](void *) { return stop.load(); }, nullptr);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> sent, got;
    for (int i = 0; i < 20; i++) {
        const std::vector<uint8_t> d = datagram(i, i == 7 ? 60000 : 1316);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, (sockaddr *)&to, sizeof(to)),
                  (ssize_t)d.size());
        sent.insert(sent.end(), d.begin(), d.end());
    }
    got.resize(sent.size() + 32768);
    size_t have = 0;
    for (int reads = 0; have < sent.size() && reads < 100; reads++) {
        const int n = udp_input_read(in, got.data() + have, 32768);
        ASSERT_GT(n, 0);
        have += (size_t)n;
    }
    got.resize(have);
    EXPECT_EQ(got, sent);
    stop = 1;
    EXPECT_EQ(udp_input_read(in, got.data(), 32768), AVERROR_EXIT);
    EXPECT_EQ(udp_input_overruns(in), 0);
    close(fd);
    udp_input_close(in);
}

// One packet as the demuxer hands it on, and how far the input had been read by then.
struct Got {
    int stream;
    int64_t pts, dts;
    int flags;
    int size;
    std::string md5;
    std::string data; // audio: compared as one byte stream, framing aside
    size_t read_to;
};

std::string md5_of(const AVPacket *pkt) {
    uint8_t d[16];
    av_md5_sum(d, pkt->data, pkt->size);
    return std::string(reinterpret_cast<char *>(d), 16);
}

Got got_of(const AVPacket *pkt, size_t read_to) {
    Got g = {pkt->stream_index, pkt->pts,
             pkt->dts,          pkt->flags & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT),
             pkt->size,         md5_of(pkt),
             std::string(),     read_to};
    if (pkt->stream_index != 0)
        g.data.assign(reinterpret_cast<const char *>(pkt->data), (size_t)pkt->size);
    return g;
}

// Reads the stream as the receive task does: the MPEG-TS demuxer over the memory input, the
// short live analysis, video parsers told each packet is a whole picture, the input's idle
// reports on when `early`. Empty when the demuxer does not open.
std::vector<Got> demux(const std::vector<uint8_t> &ts, bool early) {
    ts_memory_input_t mem;
    mem.data = ts.data();
    mem.size = ts.size();
    constexpr int kIo = 4096;
    AVFormatContext *ctx = avformat_alloc_context();
    uint8_t *buf = static_cast<uint8_t *>(av_malloc(kIo));
    AVIOContext *io = avio_alloc_context(buf, kIo, 0, &mem, ts_memory_read, nullptr, nullptr);
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // As the receive task's: the analysis reads on after idle reports.
    ctx->interrupt_callback.callback = [](void *opaque) {
        ts_resume_after_idle(static_cast<AVIOContext *>(opaque));
        return 0;
    };
    ctx->interrupt_callback.opaque = io;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "max_packet_size", 8 * 1024 * 1024, 0);
    std::vector<Got> got;
    if (avformat_open_input(&ctx, nullptr, av_find_input_format("mpegts"), &opts) == 0) {
        if (early)
            mem.watch.enable();
        rx_live_ts_analysis(ctx);
        // Parsers are switched to whole pictures as they are made, by the reads after the
        // analysis; what one held then comes next in its stream.
        std::vector<AVPacket *> held;
        std::vector<char> switched;
        AVPacket *pkt = av_packet_alloc();
        while (ts_read_frame(ctx, pkt) >= 0) {
            got.push_back(got_of(pkt, mem.pos));
            av_packet_unref(pkt);
            rx_trust_whole_frames(ctx, held, switched);
            for (AVPacket *h : held) {
                got.push_back(got_of(h, mem.pos));
                av_packet_free(&h);
            }
            held.clear();
        }
        av_packet_free(&pkt);
        avformat_close_input(&ctx);
    }
    av_dict_free(&opts);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return got;
}

// Pads each video PES's last packet with null packets up to a whole datagram, as senders that
// send a picture as soon as it is encoded do.
std::vector<uint8_t> datagrams_per_picture(const std::vector<uint8_t> &ts, int video_pid) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> null_packet = [] {
        std::vector<uint8_t> p(kTs, 0xFF);
        p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
        return p;
    }();
    for (size_t at = 0; at + kTs <= ts.size(); at += kTs) {
        const uint8_t *p = &ts[at];
        out.insert(out.end(), p, p + kTs);
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid == video_pid && ts_packet_ends_pes(p))
            while (out.size() % (7 * kTs) != 0)
                out.insert(out.end(), null_packet.begin(), null_packet.end());
    }
    return out;
}

// Four seconds with B-frames (pictures out of their display order), key frames of several
// hundred kilobytes and two audio streams, every picture ending a datagram.
class DemuxEarly : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qvtest::TempDir dir;
        const std::string file = dir.file("b.ts");
        std::vector<std::string> argv = {"ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=s=1280x720:r=25,noise=alls=12:allf=p",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=48000",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=660:sample_rate=44100",
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "1:a",
                                         "-map",
                                         "2:a",
                                         "-t",
                                         "4",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-qp",
                                         "24",
                                         "-bf",
                                         "2",
                                         "-g",
                                         "25",
                                         "-c:a:0",
                                         "aac",
                                         "-c:a:1",
                                         "mp2",
                                         "-muxdelay",
                                         "0.1",
                                         "-f",
                                         "mpegts",
                                         "-y",
                                         file};
        ASSERT_EQ(qvtest::Process::run(argv, 120000), 0);
        const std::string bytes = qvtest::read_text(file);
        stream_ = new std::vector<uint8_t>(bytes.begin(), bytes.end());
        *stream_ = datagrams_per_picture(*stream_, 0x100);
    }
    static void TearDownTestSuite() {
        delete stream_;
        stream_ = nullptr;
    }
    static std::vector<uint8_t> *stream_;
};
std::vector<uint8_t> *DemuxEarly::stream_ = nullptr;

// Each stream's packets in the order the demuxer hands them on.
std::map<int, std::vector<Got>> by_stream(const std::vector<Got> &all) {
    std::map<int, std::vector<Got>> m;
    for (const Got &g : all)
        m[g.stream].push_back(g);
    return m;
}

// Streams interleave differently once pictures leave sooner; within a stream nothing changes.
TEST_F(DemuxEarly, SamePacketsAsWithoutEarlyHandOnOnlySooner) {
    ASSERT_TRUE(stream_);
    const auto late = by_stream(demux(*stream_, false)), early = by_stream(demux(*stream_, true));
    ASSERT_EQ(late.size(), 3u);
    ASSERT_EQ(early.size(), late.size());
    // Audio read during the analysis leaves in whole PES, afterwards frame by frame, and the
    // analysis ends sooner with early hand-on: the same bytes in the same order.
    for (int stream : {1, 2}) {
        std::string a, b;
        for (const Got &g : late.at(stream))
            a += g.data;
        for (const Got &g : early.at(stream))
            b += g.data;
        EXPECT_GT(a.size(), 10000u);
        EXPECT_TRUE(a == b) << "stream " << stream;
    }
    const std::vector<Got> &late_video = late.at(0), &early_video = early.at(0);
    ASSERT_EQ(early_video.size(), late_video.size());
    for (size_t i = 0; i < late_video.size(); i++) {
        const Got &a = late_video[i], &b = early_video[i];
        ASSERT_EQ(std::make_tuple(a.pts, a.dts, a.flags, a.md5),
                  std::make_tuple(b.pts, b.dts, b.flags, b.md5))
            << "picture " << i;
    }
    const std::vector<Got> &video = late.at(0), &video_early = early.at(0);
    ASSERT_GT(video.size(), 90u);
    // Pictures read during the analysis leave together when it ends; each one after that
    // leaves the demuxer before the next one's data has been read.
    const size_t analysis_end = video[0].read_to;
    int after_analysis = 0, sooner = 0, biggest_key = 0;
    for (size_t i = 0; i < video.size(); i++) {
        if (video[i].read_to > analysis_end) {
            after_analysis++;
            sooner += video_early[i].read_to < video[i].read_to;
        }
        if (video[i].flags & AV_PKT_FLAG_KEY)
            biggest_key = std::max(biggest_key, video[i].size);
    }
    EXPECT_GT(biggest_key, 200 * 1024);
    EXPECT_GT(after_analysis, 80);
    EXPECT_GE(sooner, after_analysis - 1) << sooner << " of " << after_analysis;
}

// With datagrams lost, handing pictures on early spoils none: each picture the demuxer does
// not mark corrupt is the picture the whole stream has at that time, or the one the demuxer
// hands on from the same lossy stream without early hand-on; and it keeps at least as many
// pictures unmarked. (Audio PES carry their length and leave the demuxer when complete either
// way.)
TEST_F(DemuxEarly, WithLossNoPictureIsSpoiledThatWasNotBefore) {
    ASSERT_TRUE(stream_);
    // Loss begins after the stream analysis: while the analysis' parser joins the pictures, the
    // demuxer's corrupt mark lands on the picture after the damaged one, early hand-on or not.
    constexpr size_t kWholeStart = 1024 * 1024;
    const auto reference = by_stream(demux(*stream_, false));
    std::map<int64_t, std::string> whole;
    for (const Got &g : reference.at(0))
        whole[g.pts] = g.md5;
    for (int every : {20, 50, 200}) {
        std::vector<uint8_t> lossy;
        const size_t dg = 7 * kTs;
        for (size_t at = 0, n = 0; at < stream_->size(); at += dg, n++)
            if (n % (size_t)every != (size_t)every / 2 || at < kWholeStart)
                lossy.insert(lossy.end(), stream_->begin() + (long)at,
                             stream_->begin() + (long)std::min(at + dg, stream_->size()));
        const std::vector<Got> early = by_stream(demux(lossy, true))[0];
        const std::vector<Got> late = by_stream(demux(lossy, false))[0];
        ASSERT_GT(early.size(), whole.size() / 2) << "one datagram in " << every << " lost";
        std::map<int64_t, std::string> late_unmarked;
        for (const Got &g : late)
            if (!(g.flags & AV_PKT_FLAG_CORRUPT))
                late_unmarked[g.pts] = g.md5;
        size_t unmarked = 0;
        for (const Got &g : early) {
            if (g.flags & AV_PKT_FLAG_CORRUPT)
                continue;
            unmarked++;
            const bool as_whole = whole.count(g.pts) && whole[g.pts] == g.md5;
            const bool as_late = late_unmarked.count(g.pts) && late_unmarked[g.pts] == g.md5;
            EXPECT_TRUE(as_whole || as_late)
                << "pts " << g.pts << ", one datagram in " << every << " lost";
        }
        EXPECT_GE(unmarked, late_unmarked.size()) << "one datagram in " << every << " lost";
    }
}

} // namespace
