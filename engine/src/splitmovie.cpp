#include "splitmovie.h"

namespace {

int32_t le32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

bool side_ok(int v) {
    return v > 0 && v <= kMaxSplitSide;
}

// A box must show something, lie inside the frame and inside the rectangle its encoder coded.
bool box_ok(const vbox_t &b, int pict_w, int pict_h) {
    if (!side_ok(b.w) || !side_ok(b.h) || !side_ok(b.virt_w) || !side_ok(b.virt_h))
        return false;
    if (b.x < 0 || b.y < 0 || (int64_t)b.x + b.w > pict_w || (int64_t)b.y + b.h > pict_h)
        return false;
    return b.x >= b.virt_x && b.y >= b.virt_y &&
           (int64_t)b.x + b.w <= (int64_t)b.virt_x + b.virt_w &&
           (int64_t)b.y + b.h <= (int64_t)b.virt_y + b.virt_h;
}

// The position of the NAL unit after the start code found at or after `at` (00 00 01, or
// 00 00 00 01 whose first zero is then the code's start); -1 when there is none. *code gets the
// start code's first byte.
int next_nal(const uint8_t *p, int size, int at, int *code) {
    for (int i = at; i + 3 <= size; i++) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        *code = (i > 0 && p[i - 1] == 0 && i - 1 >= at) ? i - 1 : i;
        return i + 3;
    }
    return -1;
}

} // namespace

bool combine_init(const uint8_t *payload, int size, split_layout_t *out) {
    constexpr int kHead = 12, kBox = 32;
    if (!payload || size < kHead)
        return false;
    out->pict_w = le32(payload);
    out->pict_h = le32(payload + 4);
    out->n_encoders = le32(payload + 8);
    const int n = out->n_encoders;
    if (n < 1 || n > kMaxSlices || size < kHead + kBox * n || !side_ok(out->pict_w) ||
        !side_ok(out->pict_h))
        return false;
    for (int i = 0; i < n; i++) {
        const uint8_t *b = payload + kHead + kBox * i;
        vbox_t &v = out->box[i];
        v = {le32(b),      le32(b + 4),  le32(b + 8),  le32(b + 12),
             le32(b + 16), le32(b + 20), le32(b + 24), le32(b + 28)};
        if (!box_ok(v, out->pict_w, out->pict_h))
            return false;
    }
    return true;
}

bool get_iframe_info(const uint8_t *pic, int size, int *header_at, int *header_len) {
    if (!pic || size <= 0)
        return false;
    int code = 0, at = 0, start = -1;
    for (int nal; (nal = next_nal(pic, size, at, &code)) >= 0 && nal < size; at = nal) {
        const int type = pic[nal] & 0x1F;
        if (start < 0) {
            if (type == 7)
                start = code;
            continue;
        }
        if (type != 7 && type != 8) {
            *header_at = start;
            *header_len = code - start;
            return true;
        }
    }
    if (start < 0)
        return false;
    *header_at = start;
    *header_len = size - start;
    return true;
}

// --- the split engine at run time ---

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <SDL2/SDL.h>

#include "block.h"
#include "oslite.h"
#include "quorvex_display.h"
#include "quorvex_video.h"
#include "splitnet.h"
#include "syslog.h"

namespace {

constexpr int kPoolFrames = 8; // a delivered frame stays whole while the next seven are built
constexpr int kRgba = 26;      // the callback's pixel format code (RGBA)
constexpr int kWaitMs = 100;

struct decoder_slice_t {
    int index = 0;
    AVCodecContext *p_context = nullptr;
    AVFrame *p_frame = nullptr;
    vbox_t vbox = {};
    SwsContext *img_convert_ctx = nullptr;
    uint8_t *rgba = nullptr; // the whole decoded picture in RGBA
    int rgba_w = 0, rgba_h = 0;
};

struct split_stats_t {
    std::atomic<int> inp_dec_error{0}, inp_dec_frame{0}, inp_disp_frames{0};
};

// One layout's pipeline.
struct split_handle_t {
    int n_encoders = 0, pict_w = 0, pict_h = 0;
    decoder_slice_t slice_dec[kMaxSlices];
    uint8_t *m_disppool[kPoolFrames] = {};
};

struct splitmovie_imp_t {
    splitmovie_setup_t setup = {};
    uint8_t *m_md[256] = {};
    int md_len[256] = {};
    split_handle_t *p_splite = nullptr;
    splitmovie_bmp_callback_t bmp_callback = nullptr;
    void *bmp_callback_param = nullptr;
    void *ctl_sys = nullptr;
    tx_analyzer_t *video_analyzer = nullptr, *vframe_analyzer = nullptr;
    video_event_callback_t vid_event_callback = nullptr;
    void *vid_evant_callback_param = nullptr;
    int last_w = 0, last_h = 0; // the size last reported to the video event callback
    split_stats_t stats;
    // Frame building, under decode_loc; decode_sig tells the router the last busy slice ended.
    std::mutex decode_loc;
    std::condition_variable decode_sig;
    uint64_t pict_mask = 0, set_pict_mask = 0, image_err_mask = 0;
    uint64_t pics_in = 0; // slices of the frame being built that arrived
    int frame_number = -1;
    int pic_count = 0;
    block_fifo_t *m_decode_q[kMaxSlices] = {};
    OS_Task_t hDecodeTask[kMaxSlices] = {};
    std::atomic<int> decode_task_active{0};
    // The window display, with a window and no frame callback: frames (by number) one at a time.
    block_fifo_t *m_display_q = nullptr;
    OS_Task_t hDisplay = nullptr;
    std::atomic<int> active_task_display{0};
};

struct slice_task_arg_t {
    splitmovie_imp_t *imp;
    int index;
};

splitmovie_imp_t *imp_of(unsigned int *split) {
    return reinterpret_cast<splitmovie_imp_t *>(split);
}

uint64_t bit(int i) {
    return (uint64_t)1 << i;
}

// The module's hardware device and surface format, process-wide and apart from the play
// handles' own: each slice decoder's open searches again and replaces them, under the lock,
// since the slices' tasks open their decoders at the same time.
std::mutex g_hw_lock;
AVBufferRef *g_hw_device = nullptr;
AVPixelFormat g_hw_fmt = AV_PIX_FMT_NONE;

AVPixelFormat hw_format() {
    std::lock_guard<std::mutex> g(g_hw_lock);
    return g_hw_fmt;
}

enum AVPixelFormat split_get_format(AVCodecContext *, const enum AVPixelFormat *list) {
    return hw_format_or_software(list, hw_format());
}

// Looks for a hardware device as the play handles' decoders do; the decoder stays a software
// one when none can be made.
void select_hw(AVCodecContext *ctx, const AVCodec *codec) {
    std::lock_guard<std::mutex> g(g_hw_lock);
    int fmt = AV_PIX_FMT_NONE;
    AVBufferRef *dev = hw_device_find(codec, &fmt);
    if (!dev)
        return;
    av_buffer_unref(&g_hw_device);
    g_hw_device = dev;
    g_hw_fmt = (AVPixelFormat)fmt;
    ctx->hw_device_ctx = av_buffer_ref(dev);
    ctx->get_format = split_get_format;
}

// A picture in a hardware surface, copied to system memory; the picture itself otherwise.
// Null when the copy fails.
AVFrame *system_frame(AVFrame *f, AVFrame **copy) {
    if (!f->hw_frames_ctx)
        return f;
    *copy = av_frame_alloc();
    if (!*copy || av_hwframe_transfer_data(*copy, f, 0) < 0) {
        av_frame_free(copy);
        return nullptr;
    }
    return *copy;
}

// Opens a slice's H.264 decoder with the parameter sets found at the head of its picture.
bool decode_init(decoder_slice_t *s, const uint8_t *header, int header_len) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return false;
    ctx->extradata =
        static_cast<uint8_t *>(av_mallocz((size_t)header_len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
        memcpy(ctx->extradata, header, (size_t)header_len);
        ctx->extradata_size = header_len;
    }
    ctx->width = s->vbox.virt_w;
    ctx->height = s->vbox.virt_h;
    ctx->thread_count = 1; // the slices are the parallelism: one task each
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    select_hw(ctx, codec);
    const int r = avcodec_open2(ctx, codec, nullptr);
    QV_DEBUG("%s.%d %d open codec\n\r", __func__, __LINE__, r);
    if (r < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    s->p_context = ctx;
    if (!s->p_frame)
        s->p_frame = av_frame_alloc();
    return s->p_frame != nullptr;
}

void decode_term(decoder_slice_t *s) {
    avcodec_free_context(&s->p_context);
    av_frame_free(&s->p_frame);
    sws_freeContext(s->img_convert_ctx);
    s->img_convert_ctx = nullptr;
    free(s->rgba);
    s->rgba = nullptr;
}

// Converts the decoded picture to RGBA and copies the slice's visible rectangle into the frame
// (only what lies inside the decoded picture: it may not have the coded size announced).
void combine_slice(decoder_slice_t *s, const AVFrame *f, uint8_t *dst, int pict_w, int pict_h) {
    const vbox_t &b = s->vbox;
    if (f->width != b.virt_w)
        QV_DEBUG("%s.%d worng width(%d != %d) ", __func__, __LINE__, f->width, b.virt_w);
    if (f->height != b.virt_h)
        QV_DEBUG("%s.%d worng height(%d != %d) ", __func__, __LINE__, f->height, b.virt_h);
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_NV12 &&
        f->format != AV_PIX_FMT_YUVJ420P)
        return;
    if (!s->rgba || s->rgba_w != f->width || s->rgba_h != f->height) {
        free(s->rgba);
        s->rgba = static_cast<uint8_t *>(malloc((size_t)f->width * f->height * 4));
        s->rgba_w = f->width;
        s->rgba_h = f->height;
    }
    s->img_convert_ctx = sws_getCachedContext(
        s->img_convert_ctx, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
        AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s->rgba || !s->img_convert_ctx)
        return;
    uint8_t *planes[4] = {s->rgba, nullptr, nullptr, nullptr};
    int pitches[4] = {f->width * 4, 0, 0, 0};
    sws_scale(s->img_convert_ctx, f->data, f->linesize, 0, f->height, planes, pitches);
    const int sx = b.x - b.virt_x, sy = b.y - b.virt_y;
    const int w = std::min(b.w, f->width - sx), h = std::min(b.h, f->height - sy);
    if (w <= 0 || h <= 0 || b.x + w > pict_w || b.y + h > pict_h)
        return;
    for (int row = 0; row < h; row++)
        memcpy(dst + ((size_t)(b.y + row) * pict_w + b.x) * 4,
               s->rgba + ((size_t)(sy + row) * f->width + sx) * 4, (size_t)w * 4);
}

// Decodes one picture of a slice into the frame buffer. False when it did not decode.
bool decode_frame(splitmovie_imp_t *imp, decoder_slice_t *s, const uint8_t *data, int size,
                  uint8_t *dst, int pict_w, int pict_h) {
    if (!s->p_context) {
        int at = 0, len = 0;
        if (!get_iframe_info(data, size, &at, &len) || !decode_init(s, data + at, len))
            return false; // no parameter sets yet: wait for a picture that has them
    }
    AVPacket *pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, size) < 0) {
        av_packet_free(&pkt);
        return false;
    }
    memcpy(pkt->data, data, (size_t)size);
    int r = avcodec_send_packet(s->p_context, pkt);
    av_packet_free(&pkt);
    if (r < 0) {
        imp->stats.inp_dec_error++;
        QV_DEBUG("%s.%d %d decode send packet ", __func__, __LINE__, r);
        return false;
    }
    // With low delay and one thread a picture comes out of its own packet.
    if (avcodec_receive_frame(s->p_context, s->p_frame) < 0)
        return false;
    AVFrame *copy = nullptr;
    const AVFrame *f = system_frame(s->p_frame, &copy);
    if (f)
        combine_slice(s, f, dst, pict_w, pict_h);
    av_frame_free(&copy);
    av_frame_unref(s->p_frame);
    return f != nullptr;
}

void *decode_task(void *param) {
    slice_task_arg_t *arg = static_cast<slice_task_arg_t *>(param);
    splitmovie_imp_t *imp = arg->imp;
    const int i = arg->index;
    delete arg;
    split_handle_t *h = imp->p_splite;
    decoder_slice_t *s = &h->slice_dec[i];
    while (imp->decode_task_active.load()) {
        block_t *b = block_FifoGetTimeout(imp->m_decode_q[i], kWaitMs);
        if (!b)
            continue;
        uint8_t *dst = h->m_disppool[b->i_pts % kPoolFrames];
        const bool ok = decode_frame(imp, s, b->p_buffer, b->i_buffer, dst, h->pict_w, h->pict_h) &&
                        b->i_flags == 1;
        {
            std::lock_guard<std::mutex> g(imp->decode_loc);
            if (ok)
                imp->image_err_mask &= ~bit(i);
            imp->pict_mask &= ~bit(i);
        }
        imp->decode_sig.notify_all();
        block_Release(b);
    }
    return nullptr;
}

// A finished frame to hand on once decode_loc is released (the caller's callback may call in).
struct delivery_t {
    splitmovie_bmp_callback_t cb = nullptr;
    void *param = nullptr;
    int w = 0, h = 0;
    uint8_t *pixels = nullptr;
    uint8_t *metadata = nullptr;
    unsigned int mask = 0;
};

// Takes a finished frame (under decode_loc, no slice of it decoding): its error mask is handed
// on and every bit set again for the next frame.
delivery_t take_frame(splitmovie_imp_t *imp, int frame) {
    split_handle_t *h = imp->p_splite;
    delivery_t d;
    d.cb = imp->bmp_callback;
    d.param = imp->bmp_callback_param;
    d.w = h->pict_w;
    d.h = h->pict_h;
    d.pixels = h->m_disppool[frame % kPoolFrames];
    d.metadata = imp->m_md[frame & 0xFF];
    d.mask = (unsigned int)imp->image_err_mask;
    imp->image_err_mask = imp->set_pict_mask;
    return d;
}

// The metadata buffer stays valid: set_meta_data runs on the same task as the deliveries.
// Without a callback the frame goes to the window display when it is idle (a busy display
// skips frames rather than queueing them), as a copy: the display may draw it later than the
// eight frames its buffer in the pool is kept for.
void deliver(splitmovie_imp_t *imp, const delivery_t &d) {
    if (!d.pixels)
        return;
    if (d.cb) {
        d.cb(d.param, 0, kRgba, d.w, d.h, d.w * 4, d.pixels, d.metadata, d.mask);
        return;
    }
    if (!imp->m_display_q || block_FifoCount(imp->m_display_q) > 0)
        return;
    if (block_t *b = block_Alloc(d.w * d.h * 4)) {
        memcpy(b->p_buffer, d.pixels, (size_t)d.w * d.h * 4);
        block_FifoPut(imp->m_display_q, b);
    }
}

// The window display ("disptask"): each frame into a texture of the frame's size (RGBA bytes),
// which the renderer stretches over the window.
void *split_display_task(void *param) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(param);
    split_handle_t *h = imp->p_splite;
    SDL_Window *w = display_window_from(imp->setup.hWnd);
    SDL_Renderer *r = w ? display_renderer(w) : nullptr;
    SDL_Texture *t = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                           h->pict_w, h->pict_h)
                       : nullptr;
    if (t)
        SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
    while (imp->active_task_display.load()) {
        block_t *b = block_FifoGetTimeout(imp->m_display_q, kWaitMs);
        display_drain_events();
        if (!b)
            continue;
        if (t) {
            SDL_UpdateTexture(t, nullptr, b->p_buffer, h->pict_w * 4);
            SDL_RenderClear(r);
            SDL_RenderCopy(r, t, nullptr, nullptr);
            SDL_RenderPresent(r);
            imp->stats.inp_disp_frames++;
        }
        block_Release(b);
    }
    if (t)
        SDL_DestroyTexture(t);
    if (r)
        SDL_DestroyRenderer(r);
    if (w)
        SDL_DestroyWindow(w); // the caller's window stays: SDL did not make it
    return nullptr;
}

void start_display(splitmovie_imp_t *imp) {
    if (!imp->setup.hWnd)
        return;
    imp->m_display_q = block_FifoNew();
    if (!imp->m_display_q)
        return;
    imp->active_task_display.store(1);
    imp->hDisplay = OS_TaskCreate(4096, "disptask", split_display_task, 1, imp);
}

void stop_display(splitmovie_imp_t *imp) {
    imp->active_task_display.store(0);
    if (imp->m_display_q)
        block_FifoWake(imp->m_display_q);
    OS_TaskDelete(imp->hDisplay);
    imp->hDisplay = nullptr;
    block_FifoRelease(imp->m_display_q);
    imp->m_display_q = nullptr;
}

void wait_idle(splitmovie_imp_t *imp, std::unique_lock<std::mutex> &g) {
    imp->decode_sig.wait(g, [imp] { return imp->pict_mask == 0; });
}

void stop_decode_tasks(splitmovie_imp_t *imp) {
    imp->decode_task_active.store(0);
    for (int i = 0; i < kMaxSlices; i++) {
        if (imp->m_decode_q[i])
            block_FifoWake(imp->m_decode_q[i]);
        OS_TaskDelete(imp->hDecodeTask[i]);
        imp->hDecodeTask[i] = nullptr;
        block_FifoRelease(imp->m_decode_q[i]);
        imp->m_decode_q[i] = nullptr;
    }
}

void free_handle(split_handle_t *h) {
    if (!h)
        return;
    for (decoder_slice_t &s : h->slice_dec)
        decode_term(&s);
    for (uint8_t *&f : h->m_disppool) {
        free(f);
        f = nullptr;
    }
    delete h;
}

split_handle_t *make_handle(const split_layout_t &l) {
    split_handle_t *h = new split_handle_t;
    h->n_encoders = l.n_encoders;
    h->pict_w = l.pict_w;
    h->pict_h = l.pict_h;
    for (int i = 0; i < l.n_encoders; i++) {
        h->slice_dec[i].index = i;
        h->slice_dec[i].vbox = l.box[i];
    }
    const size_t bytes = (size_t)l.pict_w * l.pict_h * 4;
    for (uint8_t *&f : h->m_disppool) {
        f = static_cast<uint8_t *>(calloc(1, bytes));
        if (!f) {
            free_handle(h);
            return nullptr;
        }
    }
    return h;
}

// decode_picture under decode_loc: frames finished by this picture go to `out`.
void route_picture(splitmovie_imp_t *imp, split_handle_t *h, const unsigned char *buffer,
                   int pic_index, int size, int frame_number, bool complete, delivery_t out[2]) {
    std::unique_lock<std::mutex> g(imp->decode_loc);
    if (imp->frame_number < 0)
        imp->frame_number = frame_number;
    if (frame_number != imp->frame_number) {
        // The frame being built did not get all its pictures: what came of it goes on.
        wait_idle(imp, g);
        if (imp->pics_in)
            out[0] = take_frame(imp, imp->frame_number);
        imp->frame_number = frame_number;
        imp->pic_count = 0;
        imp->pics_in = 0;
    }
    if (imp->pics_in & bit(pic_index))
        return; // a second picture for the same slice of the frame
    block_t *b = block_Alloc(size);
    if (!b)
        return;
    memcpy(b->p_buffer, buffer, (size_t)size);
    b->i_pts = (uint64_t)frame_number;
    b->i_stream = (unsigned)pic_index;
    b->i_flags = complete ? 1 : 0;
    imp->pict_mask |= bit(pic_index);
    imp->pics_in |= bit(pic_index);
    block_FifoPut(imp->m_decode_q[pic_index], b);
    if (imp->video_analyzer)
        imp->video_analyzer->send(imp->video_analyzer, size);
    if (++imp->pic_count < h->n_encoders)
        return;
    wait_idle(imp, g);
    out[1] = take_frame(imp, imp->frame_number);
    imp->stats.inp_dec_frame++;
    imp->pic_count = 0;
    imp->pics_in = 0;
    imp->frame_number = (imp->frame_number + 1) % 256;
    if (imp->vframe_analyzer)
        imp->vframe_analyzer->event(imp->vframe_analyzer);
}

} // namespace

int setup_data(const char *payload, int size, unsigned int *split) {
    splitmovie_imp_t *imp = imp_of(split);
    split_layout_t layout;
    if (!imp || !combine_init(reinterpret_cast<const uint8_t *>(payload), size, &layout))
        return -1;
    split_handle_t *h = make_handle(layout);
    if (!h)
        return -1;
    if (layout.pict_w != imp->last_w || layout.pict_h != imp->last_h) {
        imp->last_w = layout.pict_w;
        imp->last_h = layout.pict_h;
        video_event_callback_t cb;
        void *param;
        {
            std::lock_guard<std::mutex> g(imp->decode_loc);
            cb = imp->vid_event_callback;
            param = imp->vid_evant_callback_param;
        }
        if (cb)
            cb(param, layout.pict_w, layout.pict_h);
    }
    {
        std::lock_guard<std::mutex> g(imp->decode_loc);
        imp->p_splite = h;
        imp->frame_number = -1;
        imp->pic_count = 0;
        imp->pics_in = 0;
        imp->pict_mask = 0;
        imp->set_pict_mask = layout.n_encoders == 64 ? ~(uint64_t)0 : bit(layout.n_encoders) - 1;
        imp->image_err_mask = imp->set_pict_mask;
    }
    start_display(imp);
    imp->decode_task_active.store(1);
    for (int i = 0; i < layout.n_encoders; i++) {
        imp->m_decode_q[i] = block_FifoNew();
        slice_task_arg_t *arg = new slice_task_arg_t{imp, i};
        imp->hDecodeTask[i] =
            imp->m_decode_q[i] ? OS_TaskCreate(4096, "decodetask", decode_task, 0, arg) : nullptr;
        if (!imp->hDecodeTask[i])
            delete arg;
    }
    return 0;
}

void term_data(unsigned int *split) {
    splitmovie_imp_t *imp = imp_of(split);
    if (!imp || !imp->p_splite)
        return;
    stop_decode_tasks(imp);
    stop_display(imp);
    std::lock_guard<std::mutex> g(imp->decode_loc);
    free_handle(imp->p_splite);
    imp->p_splite = nullptr;
    imp->pict_mask = 0;
}

void decode_picture(unsigned int *split, unsigned char *buffer, int pic_index, int size,
                    int frame_number, int complete) {
    splitmovie_imp_t *imp = imp_of(split);
    split_handle_t *h = imp ? imp->p_splite : nullptr;
    if (!h || pic_index < 0 || pic_index >= h->n_encoders || size <= 0 ||
        !imp->m_decode_q[pic_index])
        return;
    delivery_t out[2];
    route_picture(imp, h, buffer, pic_index, size, frame_number, complete != 0, out);
    deliver(imp, out[0]);
    deliver(imp, out[1]);
}

void set_meta_data(unsigned int *split, unsigned char *data, int size, int frame_number) {
    splitmovie_imp_t *imp = imp_of(split);
    if (!imp || size < 0)
        return;
    const int f = frame_number & 0xFF;
    uint8_t *copy = static_cast<uint8_t *>(malloc(size > 0 ? (size_t)size : 1));
    if (!copy)
        return;
    if (size > 0)
        memcpy(copy, data, (size_t)size);
    std::lock_guard<std::mutex> g(imp->decode_loc);
    free(imp->m_md[f]);
    imp->m_md[f] = copy;
    imp->md_len[f] = size;
}

int splitmovie_open(splitmovie_setup_t *setup, splitmovie_handle_t *out,
                    tx_analyzer_t *video_analyzer, tx_analyzer_t *vframe_analyzer) {
    if (!setup || !out)
        return -1;
    splitmovie_imp_t *imp = new splitmovie_imp_t;
    imp->setup = *setup;
    imp->video_analyzer = video_analyzer;
    imp->vframe_analyzer = vframe_analyzer;
    *out = imp;
    return 0;
}

void splitmovie_register_bmp_callback(splitmovie_handle_t h, splitmovie_bmp_callback_t cb,
                                      void *param) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(h);
    if (!imp)
        return;
    std::lock_guard<std::mutex> g(imp->decode_loc);
    imp->bmp_callback = cb;
    imp->bmp_callback_param = param;
}

void splitmovie_set_video_event_callback(splitmovie_handle_t h, video_event_callback_t cb,
                                         void *param) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(h);
    if (!imp)
        return;
    std::lock_guard<std::mutex> g(imp->decode_loc);
    imp->vid_event_callback = cb;
    imp->vid_evant_callback_param = param;
}

int splitmovie_start(splitmovie_handle_t h) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(h);
    if (!imp || imp->ctl_sys)
        return imp ? 0 : -1;
    stream_rx_setup_t rx = {};
    rx.s_port = imp->setup.rx_port;
    rx.multicast_ip = (int)imp->setup.multicast_ip;
    rx.split_handle = imp;
    rx.mode = imp->setup.mode;
    rx.route_enable = imp->setup.route_enable;
    rx.route_ip = imp->setup.route_ip;
    rx.route_port = imp->setup.route_port;
    rx.stream_callback = imp->setup.stream_callback;
    rx.stream_callback_param = imp->setup.stream_callback_param;
    imp->ctl_sys = big_packet_rx_init(&rx);
    return imp->ctl_sys ? 0 : -1;
}

void splitmovie_stop(splitmovie_handle_t h) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(h);
    if (!imp)
        return;
    big_packet_rx_term(static_cast<unsigned int *>(imp->ctl_sys));
    term_data(reinterpret_cast<unsigned int *>(imp)); // when the receiver never started one
    for (uint8_t *&m : imp->m_md) {
        free(m);
        m = nullptr;
    }
    delete imp;
}

void splitmovie_close(splitmovie_handle_t) {}

int splitmovie_control(splitmovie_handle_t) {
    return 0;
}

void splitmovie_get_info(splitmovie_handle_t h, quorvex_info_t *info, int reset_info) {
    splitmovie_imp_t *imp = static_cast<splitmovie_imp_t *>(h);
    if (!imp || !info)
        return;
    std::lock_guard<std::mutex> g(imp->decode_loc);
    if (!imp->p_splite)
        return;
    info->inp_width = imp->p_splite->pict_w;
    info->inp_height = imp->p_splite->pict_h;
    get_stream_info *s = &info->get_strm_info;
    s->inp_dec_error = imp->stats.inp_dec_error.load();
    s->inp_dec_frame = imp->stats.inp_dec_frame.load();
    s->inp_disp_frames = imp->stats.inp_disp_frames.load();
    s->transcode_tx_frames = 0;
    s->protocol = Protocol_Split;
    unsigned int avr = 0;
    if (imp->video_analyzer)
        imp->video_analyzer->i_get_info(imp->video_analyzer, nullptr, &avr, nullptr);
    s->imp_bitrate = (int)avr;
    avr = 0;
    if (imp->vframe_analyzer)
        imp->vframe_analyzer->i_get_info(imp->vframe_analyzer, nullptr, &avr, nullptr);
    s->inp_fps = avr ? (int)(1000000.0 / avr + 0.5) : 0;
    if (reset_info) {
        imp->stats.inp_dec_error = 0;
        imp->stats.inp_dec_frame = 0;
        imp->stats.inp_disp_frames = 0;
    }
}
